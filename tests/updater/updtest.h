// Helpers shared by the updater's QtTest suites: capturing what the code under
// test prints, and starting real servers that report their ephemeral port.
#ifndef TESTS_UPDATER_UPDTEST_H
#define TESTS_UPDATER_UPDTEST_H

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include <unistd.h>

#include <cstdio>

// Redirects this process's standard output into a temporary file for its
// lifetime; text() returns what was printed so far.
class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    m_file.open();
    m_saved = dup(STDOUT_FILENO);
    dup2(m_file.handle(), STDOUT_FILENO);
  }
  ~StdoutCapture() { restore(); }

  QString text() {
    restore();
    QFile in(m_file.fileName());
    in.open(QIODevice::ReadOnly);
    return QString::fromLatin1(in.readAll());
  }

 private:
  void restore() {
    if (m_saved < 0) return;
    fflush(stdout);
    dup2(m_saved, STDOUT_FILENO);
    close(m_saved);
    m_saved = -1;
  }

  QTemporaryFile m_file;
  int m_saved = -1;
};

// Starts program with args and waits (bounded) for an output line matching
// "port (\d+)" or ":(\d+)$"; returns the port, 0 when the server never said.
inline int startServer(QProcess &proc, const QString &program, const QStringList &args) {
  proc.setProcessChannelMode(QProcess::MergedChannels);
  proc.start(program, args);
  if (!proc.waitForStarted(10000)) return 0;
  const QRegularExpression re(QStringLiteral("(?:port |127\\.0\\.0\\.1:)(\\d+)"));
  QByteArray seen;
  QDeadlineTimer deadline(20000);
  while (!deadline.hasExpired()) {
    proc.waitForReadyRead(static_cast<int>(qMax<qint64>(1, deadline.remainingTime())));
    seen += proc.readAll();
    const QRegularExpressionMatch m = re.match(QString::fromLatin1(seen));
    if (m.hasMatch()) return m.captured(1).toInt();
    if (proc.state() == QProcess::NotRunning) break;
  }
  return 0;
}

inline void stopServer(QProcess &proc) {
  if (proc.state() == QProcess::NotRunning) return;
  proc.kill();
  proc.waitForFinished(10000);
}

inline QByteArray readAll(const QString &path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeAll(const QString &path, const QByteArray &data) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// The bytes odd_http_server.py sends as its large bodies.
inline QByteArray patternBytes(int n) {
  QByteArray out(n, '\0');
  for (int i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + 3) & 0xff);
  return out;
}

// Fake `cat`, `uname`, `dpkg` and `rpm` placed first on PATH while the object
// lives. Each logs its command line to calls() and prints the canned text set
// for it: set("proc_version"), set("etc_issue"), set("uname"), set("dpkg"),
// set("rpm"); set("dpkg-NAME") answers `dpkg -s NAME` alone; dpkg and rpm
// without a text act as "not installed". The fakes
// reach real programs by absolute path only, never through PATH.
class FakeCommands {
 public:
  bool install() {
    if (!m_dir.isValid()) return false;
    const QString d = m_dir.path();
    const QString log =
        QStringLiteral("echo \"$(/usr/bin/basename \"$0\") $*\" >> '%1/calls.log'\n").arg(d);
    const QString cat = QStringLiteral(
                            "case \"$1\" in\n"
                            "  /proc/version) exec /bin/cat '%1/proc_version.out' ;;\n"
                            "  /etc/issue) exec /bin/cat '%1/etc_issue.out' ;;\n"
                            "  *) exec /bin/cat \"$@\" ;;\n"
                            "esac\n")
                            .arg(d);
    const QString uname = QStringLiteral("exec /bin/cat '%1/uname.out'\n").arg(d);
    const QString dpkg = QStringLiteral(
                             "[ -f \"%1/dpkg-$2.out\" ] && exec /bin/cat \"%1/dpkg-$2.out\"\n"
                             "[ -f '%1/dpkg.out' ] && exec /bin/cat '%1/dpkg.out'\n"
                             "echo \"dpkg-query: package '$2' is not installed\" >&2\nexit 1\n")
                             .arg(d);
    const QString rpm = QStringLiteral(
                            "[ -f '%1/rpm.out' ] && exec /bin/cat '%1/rpm.out'\n"
                            "echo \"package $2 is not installed\"\nexit 1\n")
                            .arg(d);
    const QString bodies[] = {cat, uname, dpkg, rpm};
    const char *names[] = {"cat", "uname", "dpkg", "rpm"};
    for (int i = 0; i < 4; ++i) {
      const QString path = m_dir.filePath(QLatin1String(names[i]));
      if (!writeAll(path, ("#!/bin/sh\n" + log + bodies[i]).toLatin1())) return false;
      if (!QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        return false;
      }
    }
    m_savedPath = qgetenv("PATH");
    m_installed = true;
    qputenv("PATH", QFile::encodeName(d) + ":" + m_savedPath);
    return true;
  }

  ~FakeCommands() {
    if (m_installed) qputenv("PATH", m_savedPath);
  }

  // Sets the canned output of one fake; an empty text removes it.
  bool set(const char *what, const QByteArray &text) {
    const QString path = m_dir.filePath(QLatin1String(what) + QLatin1String(".out"));
    if (text.isEmpty()) return !QFile::exists(path) || QFile::remove(path);
    return writeAll(path, text);
  }

  // Sets a whole machine: kernel line, uname line, issue text.
  bool setMachine(const QByteArray &procVersion, const QByteArray &uname, const QByteArray &issue) {
    return set("proc_version", procVersion) && set("uname", uname) && set("etc_issue", issue);
  }

  void reset() {
    for (const char *what : {"proc_version", "uname", "etc_issue", "dpkg", "rpm",
                             "dpkg-itessadocchina", "dpkg-com.velmora.zudodidovivazu"}) {
      set(what, {});
    }
    QFile::remove(m_dir.filePath(QStringLiteral("calls.log")));
  }

  QString calls() const {
    return QString::fromLatin1(readAll(m_dir.filePath(QStringLiteral("calls.log"))));
  }

 private:
  QTemporaryDir m_dir;
  QByteArray m_savedPath;
  bool m_installed = false;
};

// Keys and signatures made by the real minisign program in a private folder:
// make("a") writes a.pub and a.sec (no password); sign() writes a .minisig.
class MinisignTool {
 public:
  bool valid() const { return m_dir.isValid(); }

  bool make(const QString &name) {
    return run({QStringLiteral("-G"), QStringLiteral("-W"), QStringLiteral("-p"),
                m_dir.filePath(name + QStringLiteral(".pub")), QStringLiteral("-s"),
                m_dir.filePath(name + QStringLiteral(".sec"))});
  }

  // The base64 public-key line, as [updater] public_keys takes it.
  QByteArray publicKey(const QString &name) const {
    return readAll(m_dir.filePath(name + QStringLiteral(".pub"))).split('\n').value(1);
  }

  // Signs file with name's key into out (default file + ".minisig").
  bool sign(const QString &name, const QString &file, QString out = QString(),
            bool legacy = false) {
    if (out.isEmpty()) out = file + QStringLiteral(".minisig");
    QStringList args = {QStringLiteral("-S"),
                        QStringLiteral("-s"),
                        m_dir.filePath(name + QStringLiteral(".sec")),
                        QStringLiteral("-m"),
                        file,
                        QStringLiteral("-x"),
                        out,
                        QStringLiteral("-t"),
                        QStringLiteral("release 1.3.0")};
    if (legacy) args << QStringLiteral("-l");
    return run(args);
  }

 private:
  static bool run(const QStringList &args) {
    QProcess proc;
    proc.setProcessChannelMode(QProcess::ForwardedChannels);
    proc.start(QStringLiteral("minisign"), args);
    proc.closeWriteChannel();
    return proc.waitForFinished(60000) && proc.exitStatus() == QProcess::NormalExit &&
           proc.exitCode() == 0;
  }

  QTemporaryDir m_dir;
};

#endif  // TESTS_UPDATER_UPDTEST_H
