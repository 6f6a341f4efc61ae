// Platform tag and installed plug-in version, read from the output of fixed
// shell commands. The command texts are constants: nothing from the network or
// the manifest is ever placed in them.
#include "vlbase.h"

#include <QList>

#include <cstdio>

QString CustomOSFlag = QStringLiteral("kylin+amd64");
const char kPluginPackage[] = "itessadocchina";
const char kPluginPackageQualified[] = "com.velmora.zudodidovivazu";

namespace {

constexpr int kOutputBufferSize = 1000;  // one fgets piece of command output

const char kRpmQuery[] = "rpm -qi itessadocchina";
const char kDpkgQuery[] = "dpkg -s itessadocchina";
const char kDpkgQueryQualified[] = "dpkg -s com.velmora.zudodidovivazu";

// Appends the whole standard output of a fixed command to output, each fgets
// piece up to its first NUL. False when the command cannot be started.
bool runCommand(const char *command, QByteArray *output) {
  FILE *fp = popen(command, "r");
  if (fp == nullptr) return false;
  char buffer[kOutputBufferSize];
  while (fgets(buffer, sizeof(buffer), fp) != nullptr) output->append(buffer);
  pclose(fp);
  return true;
}

// Whole standard output of a fixed command, echoed to our standard output.
QString readCommandOutput(const char *command) {
  QByteArray output;
  if (!runCommand(command, &output)) {
    puts("failed to open version");
    return QString();
  }
  printf("%s", output.constData());
  return QString::fromLatin1(output);
}

// The text after the first ':' of a line, blanks and line end removed.
QString valueAfterColon(const QByteArray &line) {
  return QString::fromUtf8(line.mid(line.indexOf(':') + 1)).trimmed();
}

}  // namespace

QString getOsInfo() {
  return readCommandOutput("cat /proc/version");
}

QString getOsInfoEx() {
  return readCommandOutput("uname -a");
}

QString getOsInfoEx1() {
  return readCommandOutput("cat /etc/issue");
}

QString platformTagFromText(const QString &text) {
  const QString t = text.toLower();
  auto has = [&t](const char *word) { return t.contains(QLatin1String(word)); };
  const bool x86 = has("x86") || has("amd64");
  const bool arm = has("arm64") || has("aarch64");
  const bool mips = has("mips64");
  const bool loong = has("loongarch64");
  const bool sw = has("sw64");
  const bool kylin = has("kylin");
  const bool neo = has("neokylin");
  const bool uos = has("uos");
  const bool cdos = has("cdos");

  // Order matters: on x86 the Kylin family is tested before UOS, on every
  // other processor family UOS comes first. "neokylin" contains "kylin".
  if (x86 && kylin) return neo ? QStringLiteral("neokylin+amd64") : QStringLiteral("kylin+amd64");
  if (x86 && uos) return QStringLiteral("uos+amd64");
  if (x86 && cdos) return QStringLiteral("zkfd+amd64");
  if (arm && uos) return QStringLiteral("uos+arm64");
  if (arm && kylin) return neo ? QStringLiteral("neokylin+arm64") : QStringLiteral("kylin+arm64");
  if (mips && uos) return QStringLiteral("uos+mips64el");
  if (mips && kylin) {
    return neo ? QStringLiteral("neokylin+mips64el") : QStringLiteral("kylin+mips64el");
  }
  if (loong && uos) return QStringLiteral("uos+loongarch64");
  if (loong && kylin) return QStringLiteral("kylin+loongarch64");
  if (sw && uos) return QStringLiteral("uos+sw64");
  if (sw && kylin) return QStringLiteral("kylin+sw64");
  return QString();
}

QString getOSAndCPUInfo() {
  // Named locals fix the order the commands run in: the operands of one
  // expression are evaluated in an order the compiler chooses.
  const QString version = getOsInfo();
  const QString uname = getOsInfoEx();
  const QString issue = getOsInfoEx1();
  CustomOSFlag = platformTagFromText(version + uname + issue);
  return CustomOSFlag;
}

QString getCtrlVersion(int nType) {
  QByteArray output;
  switch (nType) {
    case 0:
      if (!runCommand(kRpmQuery, &output)) {
        puts("popen error222222222!");
        return QString();
      }
      return rpmVersionFromOutput(output);
    case 1:
    case 2: {
      // A command not started gives no output, hence no version. A plug-in
      // installed under its reverse-domain name is as current as under the
      // short name: missing it would offer the same version again each time.
      runCommand(kDpkgQuery, &output);
      const QString version = dpkgVersionFromOutput(output);
      if (!version.isEmpty()) return version;
      output.clear();
      runCommand(kDpkgQueryQualified, &output);
      return dpkgVersionFromOutput(output);
    }
    default:
      return QString();
  }
}

QString dpkgVersionFromOutput(const QByteArray &output) {
  QString version;
  bool found = false;
  for (const QByteArray &line : output.split('\n')) {
    // A package that was removed but not purged ("deinstall ok config-files")
    // still has its Version field, yet none of its files: it is not installed.
    if (line.startsWith("Status:")) {
      const QByteArray state = line.trimmed().split(' ').last();
      if (state == "config-files" || state == "not-installed") return QString();
    }
    if (!found && line.contains("Version:")) {
      version = valueAfterColon(line);
      found = true;
    }
  }
  return version;
}

QString rpmVersionFromOutput(const QByteArray &output) {
  QString version;
  for (const QByteArray &line : output.split('\n')) {
    if (!line.contains(':')) continue;
    const QString value = valueAfterColon(line);
    if (line.contains("Version")) version = value;
    if (line.contains("Release")) return version + QLatin1Char('.') + value;
  }
  return version;
}
