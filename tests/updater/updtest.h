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

#endif  // TESTS_UPDATER_UPDTEST_H
