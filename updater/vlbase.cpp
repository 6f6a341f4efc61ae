// Platform tag and installed plug-in version, read from the output of fixed
// shell commands. The command texts are constants: nothing from the network or
// the manifest is ever placed in them.
#include "vlbase.h"

#include <cstdio>
#include <cstring>

QString CustomOSFlag = QStringLiteral("kylin+amd64");

namespace {

constexpr int kOutputBufferSize = 1000;  // one fgets piece of command output
constexpr int kVersionBufferSize = 100;  // one fgets piece of package-manager output

const char kRpmQuery[] = "rpm -qi itessadocchina";
const char kDpkgQuery[] = "dpkg -s itessadocchina";

// Whole standard output of a fixed command, echoed to our standard output.
QString readCommandOutput(const char *command) {
  QString result;
  FILE *fp = popen(command, "r");
  if (fp == nullptr) {
    puts("failed to open version");
    return result;
  }
  char buffer[kOutputBufferSize];
  while (!feof(fp)) {
    memset(buffer, 0, sizeof(buffer));
    if (fgets(buffer, kOutputBufferSize - 1, fp) == nullptr) break;
    printf("%s", buffer);
    result += QString::fromLatin1(buffer);
  }
  pclose(fp);
  return result;
}

// The text after the first ':' of a line, blanks and line end removed.
QString valueAfterColon(const QString &line) {
  return line.mid(line.indexOf(QLatin1Char(':')) + 1).trimmed();
}

QString rpmVersion() {
  QString result;
  FILE *fp = popen(kRpmQuery, "r");
  if (fp == nullptr) {
    puts("popen error222222222!");
    return result;
  }
  char buffer[kVersionBufferSize];
  while (fgets(buffer, sizeof(buffer), fp) != nullptr) {
    const QString line = QString::fromUtf8(buffer);
    if (!line.contains(QLatin1Char(':'))) continue;
    if (line.contains(QLatin1String("Version"))) result = valueAfterColon(line);
    if (line.contains(QLatin1String("Release"))) {
      result += QLatin1Char('.') + valueAfterColon(line);
      break;
    }
  }
  pclose(fp);
  return result;
}

QString dpkgVersion() {
  QString result;
  FILE *fp = popen(kDpkgQuery, "r");
  if (fp == nullptr) return result;
  char buffer[kVersionBufferSize];
  while (fgets(buffer, sizeof(buffer), fp) != nullptr) {
    const QString line = QString::fromUtf8(buffer);
    if (line.contains(QLatin1String("Version:"))) {
      result = valueAfterColon(line);
      break;
    }
  }
  pclose(fp);
  return result;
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
  const QString text = getOsInfo() + getOsInfoEx() + getOsInfoEx1();
  CustomOSFlag = platformTagFromText(text);
  return CustomOSFlag;
}

QString getCtrlVersion(int nType) {
  switch (nType) {
    case 0:
      return rpmVersion();
    case 1:
    case 2:
      return dpkgVersion();
    default:
      return QString();
  }
}
