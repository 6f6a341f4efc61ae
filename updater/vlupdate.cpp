// The update decision and the package download: Update.ini from the update
// server, version comparison, package choice by platform tag, and the
// optional SHA-256 check of the downloaded package.
#include "vlbase.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSettings>
#include <QStringList>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "VWebRequest.h"

int PackageCount = 12;
QString DownloadFolder = QStringLiteral("/tmp/");

namespace {

const char kManifestName[] = "Update.ini";
const char kPackageFolder[] = "UpdatePackages/";
const char kOpenFailed[] = "[DOVIradez::VLOpenWebFile] Eror: webRequest.open fail!";

// Fetches url into DownloadFolder + fileName. The texts travel as Latin-1
// bytes, without percent-encoding.
bool downloadTo(const QString &url, const QString &fileName) {
  QByteArray urlBytes = url.toLatin1();
  QByteArray folderBytes = DownloadFolder.toLatin1();
  QByteArray nameBytes = fileName.toLatin1();
  VWebRequest request;
  const bool ok = request.Open(urlBytes.data(), folderBytes.data(), nameBytes.data(), false);
  if (!ok) puts(kOpenFailed);
  request.Close();
  return ok;
}

// A file we downloaded ourselves: a regular file, not a link, owned by us.
// Anything else at that path was put there by someone else.
bool isOwnRegularFile(const QString &path) {
  struct stat st;
  if (lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

QString sha256OfFile(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QString();
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!hash.addData(&file)) return QString();
  return QString::fromLatin1(hash.result().toHex());
}

// The first section Package_1 .. Package_<count> whose flag equals tag, or 0.
// A missing section reads as an empty flag, so only an empty tag can match
// one. Works from the sections the file has rather than counting up to count:
// a manifest announcing two billion packages must not stall the updater.
int findPackageSection(QSettings &settings, int count, const QString &tag) {
  QList<int> present;
  for (const QString &group : settings.childGroups()) {
    if (!group.startsWith(QLatin1String("Package_"))) continue;
    const QString digits = group.mid(8);
    bool ok = false;
    const int n = digits.toInt(&ok);
    // Plain decimal without sign or leading zeros, as the sections are named.
    if (!ok || n < 1 || n > count || QString::number(n) != digits) continue;
    present.append(n);
  }
  std::sort(present.begin(), present.end());
  int best = 0;
  if (tag.isEmpty()) {
    // The first number in 1..count that has no section at all.
    int expect = 1;
    for (int n : present) {
      if (n != expect) break;
      ++expect;
    }
    if (expect <= count) best = expect;
  }
  for (int n : present) {
    if (best != 0 && n >= best) break;
    if (settings.value(QStringLiteral("/Package_%1/flag").arg(n)).toString() == tag) {
      best = n;
      break;
    }
  }
  return best;
}

}  // namespace

bool CheckVersionEx(const QString &installed, const QString &offered) {
  const QStringList mine = installed.split(QLatin1Char('.'));
  const QStringList theirs = offered.split(QLatin1Char('.'));
  const int n = qMin(mine.size(), theirs.size());
  for (int i = 0; i < n; ++i) {
    // toLongLong() gives 0 for anything that is not a (signed) decimal
    // integer, and is wide enough for date-like parts; trimmed() drops blanks
    // around a part (" 1.2.3" compares as "1.2.3").
    const qlonglong a = mine.at(i).trimmed().toLongLong();
    const qlonglong b = theirs.at(i).trimmed().toLongLong();
    if (a < b) return true;
    if (a > b) return false;
  }
  return false;
}

bool isPlainFileName(const QString &name) {
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
  for (const QChar c : name) {
    // Above 0xff: not a byte of the manifest, and no byte to send or name.
    if (c == QLatin1Char('/') || c.unicode() < 0x20 || c.unicode() == 0x7f || c.unicode() > 0xff) {
      return false;
    }
  }
  return true;
}

QString getUpdateVersion(const QString &url) {
  QString version;
  if (downloadTo(url + QLatin1String(kPackageFolder) + QLatin1String(kManifestName),
                 QLatin1String(kManifestName))) {
    QSettings settings(DownloadFolder + QLatin1String(kManifestName), QSettings::IniFormat);
    version = settings.value(QStringLiteral("/UpdateInfo/Ver")).toString();
    PackageCount = settings.value(QStringLiteral("/UpdateInfo/PackageCount")).toInt();
  }
  return version;
}

bool checkUpate(const QString &url) {
  const QString tag = getOSAndCPUInfo();
  int type = 2;
  if (tag.contains(QLatin1String("neokylin"))) {
    type = 0;
  } else if (tag.contains(QLatin1String("uos"))) {
    type = 1;
  }
  const QString installed = getCtrlVersion(type);
  const QString offered = getUpdateVersion(url);
  return CheckVersionEx(installed, offered);
}

QString getUpdatePackage(const QString &url) {
  const QString manifest = DownloadFolder + QLatin1String(kManifestName);
  if (!isOwnRegularFile(manifest)) {
    printf("[getUpdatePackage] no manifest of our own at %s\n", qPrintable(manifest));
    return QString();
  }
  QSettings settings(manifest, QSettings::IniFormat);
  const int section = findPackageSection(settings, PackageCount, CustomOSFlag);
  if (section == 0) {
    printf("[getUpdatePackage] no package for platform \"%s\" in %s\n", qPrintable(CustomOSFlag),
           kManifestName);
    return QString();
  }
  const QString prefix = QStringLiteral("/Package_%1/").arg(section);
  const QString fileName = settings.value(prefix + QLatin1String("filename")).toString();
  const QString sha256 = settings.value(prefix + QLatin1String("sha256")).toString().trimmed();
  // The name becomes a path under DownloadFolder and later part of an install
  // command: only a plain file name may pass.
  if (!isPlainFileName(fileName)) {
    printf("[getUpdatePackage] refusing package file name \"%s\": not a plain file name\n",
           qPrintable(fileName));
    return QString();
  }

  if (!downloadTo(url + QLatin1String(kPackageFolder) + fileName, fileName)) return QString();
  // The file on disk is named by the manifest's bytes (the settings reader
  // hands them over as Latin-1 text); the path we return names that file in
  // the file system's own encoding, so a UTF-8 name reaches the installer.
  const QString path = QFile::decodeName(DownloadFolder.toLatin1() + fileName.toLatin1());
  if (!isOwnRegularFile(path)) {
    printf("[getUpdatePackage] %s is not a regular file of our own\n", qPrintable(path));
    return QString();
  }

  if (!sha256.isEmpty()) {
    const QString actual = sha256OfFile(path);
    if (actual.isEmpty() || actual.compare(sha256, Qt::CaseInsensitive) != 0) {
      printf("[getUpdatePackage] sha256 mismatch for %s: expected %s, got %s\n", qPrintable(path),
             qPrintable(sha256), actual.isEmpty() ? "(unreadable)" : qPrintable(actual));
      remove(QFile::encodeName(path).constData());
      return QString();
    }
  }
  return path;
}
