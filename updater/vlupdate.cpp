// The update decision and the package download: Update.ini from the update
// server, version comparison, package choice by platform tag, the optional
// SHA-256 check of the downloaded package, and the policy of the [updater]
// settings: allowed hosts, size and time limits, minisign signatures.
#include "vlbase.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSettings>
#include <QStringList>

#include <algorithm>
#include <climits>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "Config.h"
#include "VSignature.h"
#include "VWebRequest.h"

int PackageCount = 12;
QString DownloadFolder = QStringLiteral("/tmp/");
UpdatePolicy UpdateSettings;

namespace {

const char kManifestName[] = "Update.ini";
const char kPackageFolder[] = "UpdatePackages/";
const char kOpenFailed[] = "[DOVIradez::VLOpenWebFile] Eror: webRequest.open fail!";

constexpr int kMsPerSecond = 1000;

// Fetches url into DownloadFolder + fileName, at most maxBytes within
// timeoutSeconds; a failure leaves no file. The texts travel as Latin-1
// bytes, without percent-encoding. A server whose certificate cannot be
// trusted sets offer->refusal.
bool downloadTo(const QString &url, const QString &fileName, qint64 maxBytes, int timeoutSeconds,
                UpdateOffer *offer) {
  QByteArray urlBytes = url.toLatin1();
  QByteArray folderBytes = DownloadFolder.toLatin1();
  QByteArray nameBytes = fileName.toLatin1();
  VWebRequest request;
  const qint64 ms = static_cast<qint64>(timeoutSeconds) * kMsPerSecond;
  request.SetLimits(maxBytes, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
  const bool ok = request.Open(urlBytes.data(), folderBytes.data(), nameBytes.data(), false);
  if (!ok) {
    puts(kOpenFailed);
    if (request.TlsFailed() && offer != nullptr) {
      offer->refusal = QStringLiteral("cannot trust the update server: ") +
                       QString::fromLatin1(request.ErrorText());
    }
  }
  request.Close();
  return ok;
}

QString localPath(const QString &fileName) {
  return QFile::decodeName(DownloadFolder.toLatin1() + fileName.toLatin1());
}

void removeFile(const QString &path) {
  remove(QFile::encodeName(path).constData());
}

// Downloads fileUrl + ".minisig" beside the file and parses it; the
// signature file is removed again either way. False with *why set.
bool fetchSignature(const QString &fileUrl, const QString &fileName, VMinisignSignature *sig,
                    UpdateOffer *offer, QString *why) {
  const QString sigName = fileName + QLatin1String(kSignatureSuffix);
  if (!downloadTo(fileUrl + QLatin1String(kSignatureSuffix), sigName,
                  static_cast<qint64>(kMaxMinisignFileBytes), UpdateSettings.manifestTimeoutSeconds,
                  offer)) {
    *why = QStringLiteral("no signature %1 could be downloaded").arg(sigName);
    return false;
  }
  const QString path = localPath(sigName);
  QFile file(path);
  QByteArray text;
  if (file.open(QIODevice::ReadOnly))
    text = file.read(static_cast<qint64>(kMaxMinisignFileBytes) + 1);
  file.close();
  removeFile(path);
  std::string error;
  if (!minisignParseSignature(text.constData(), static_cast<size_t>(text.size()), sig, &error)) {
    *why = QStringLiteral("malformed signature %1: %2").arg(sigName, QString::fromStdString(error));
    return false;
  }
  return true;
}

// Verifies the downloaded file `fileName` against fileUrl's signature and
// the trusted keys; fills the offer's key. False with *why set.
bool verifyDownload(const QString &fileUrl, const QString &fileName, UpdateOffer *offer,
                    QString *why) {
  VMinisignSignature sig;
  if (!fetchSignature(fileUrl, fileName, &sig, offer, why)) return false;
  std::string error;
  if (!verifyFileSignature(QFile::encodeName(localPath(fileName)).constData(), sig,
                           UpdateSettings.trustedKeys, &error)) {
    *why = QStringLiteral("%1: %2").arg(fileName, QString::fromStdString(error));
    return false;
  }
  if (offer != nullptr) offer->keyId = QString::fromStdString(minisignKeyIdText(sig.keyId));
  printf("[verify] %s: signature by trusted key %s, trusted comment: %s\n", qPrintable(fileName),
         minisignKeyIdText(sig.keyId).c_str(), sig.trustedComment.c_str());
  return true;
}

// Records a refusal for trust: printed, and kept for the user.
void refuse(UpdateOffer *offer, const QString &why) {
  printf("[update refused] %s\n", qPrintable(why));
  if (offer != nullptr) offer->refusal = why;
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

bool updatePolicyFromConfig(const Config &config, UpdatePolicy *policy, QString *error) {
  UpdatePolicy result;
  for (const std::string &text : config.List("updater", "public_keys")) {
    VMinisignKey key;
    std::string why;
    if (!minisignParsePublicKey(text.data(), text.size(), &key, &why)) {
      *error = QStringLiteral("[updater] public_keys: \"%1\": %2")
                   .arg(QString::fromStdString(text), QString::fromStdString(why));
      return false;
    }
    result.trustedKeys.push_back(key);
  }
  for (const std::string &host : config.List("updater", "update_hosts")) {
    result.allowedHosts.append(QString::fromStdString(host));
  }
  const auto seconds = [&config](const char *key) {
    const long long value = config.Integer("updater", key);
    return value > INT_MAX / kMsPerSecond ? INT_MAX / kMsPerSecond : static_cast<int>(value);
  };
  result.manifestTimeoutSeconds = seconds("manifest_timeout_seconds");
  result.packageTimeoutSeconds = seconds("package_timeout_seconds");
  result.maxPackageBytes = config.Integer("updater", "max_package_bytes");
  *policy = result;
  return true;
}

QString updateHost(const QString &url) {
  QByteArray bytes = url.toLatin1();
  char server[1024];
  char object[1024];
  long scheme = kSchemeUnknown;
  short port = 0;
  if (!VWebRequest::ParseURL(bytes.data(), scheme, server, sizeof(server), object, sizeof(object),
                             port)) {
    return QString();
  }
  return QString::fromLatin1(server);
}

QString getUpdateVersion(const QString &url, UpdateOffer *offer) {
  QString version;
  const QString manifestUrl = url + QLatin1String(kPackageFolder) + QLatin1String(kManifestName);
  if (!downloadTo(manifestUrl, QLatin1String(kManifestName), kMaxManifestBytes,
                  UpdateSettings.manifestTimeoutSeconds, offer)) {
    return version;
  }
  if (!UpdateSettings.trustedKeys.empty()) {
    QString why;
    if (!verifyDownload(manifestUrl, QLatin1String(kManifestName), offer, &why)) {
      removeFile(DownloadFolder + QLatin1String(kManifestName));
      refuse(offer, why);
      return version;
    }
  }
  QSettings settings(DownloadFolder + QLatin1String(kManifestName), QSettings::IniFormat);
  version = settings.value(QStringLiteral("/UpdateInfo/Ver")).toString();
  PackageCount = settings.value(QStringLiteral("/UpdateInfo/PackageCount")).toInt();
  return version;
}

bool checkUpate(const QString &url, UpdateOffer *offer) {
  *offer = UpdateOffer();
  offer->host = updateHost(url);
  // Before any request: an address a page made up must not even be asked.
  if (!UpdateSettings.allowedHosts.isEmpty() &&
      !UpdateSettings.allowedHosts.contains(offer->host, Qt::CaseInsensitive)) {
    refuse(offer, QStringLiteral("the update address's host \"%1\" is not in [updater] "
                                 "update_hosts")
                      .arg(offer->host));
    return false;
  }
  const QString tag = getOSAndCPUInfo();
  int type = 2;
  if (tag.contains(QLatin1String("neokylin"))) {
    type = 0;
  } else if (tag.contains(QLatin1String("uos"))) {
    type = 1;
  }
  offer->installed = getCtrlVersion(type);
  offer->offered = getUpdateVersion(url, offer);
  if (!CheckVersionEx(offer->installed, offer->offered)) return false;
  if (UpdateSettings.trustedKeys.empty()) return true;

  // The notice names the key the package is signed by: its signature must
  // be there and be by a trusted key before the user is asked anything.
  QSettings settings(DownloadFolder + QLatin1String(kManifestName), QSettings::IniFormat);
  const int section = findPackageSection(settings, PackageCount, CustomOSFlag);
  const QString fileName =
      section == 0 ? QString()
                   : settings.value(QStringLiteral("/Package_%1/filename").arg(section)).toString();
  if (!isPlainFileName(fileName)) return true;  // getUpdatePackage reports it
  VMinisignSignature sig;
  QString why;
  if (!fetchSignature(url + QLatin1String(kPackageFolder) + fileName, fileName, &sig, offer,
                      &why)) {
    refuse(offer, why);
    return false;
  }
  if (findTrustedKey(sig, UpdateSettings.trustedKeys) == nullptr) {
    refuse(offer, QStringLiteral("%1 is signed by key %2, which is not trusted")
                      .arg(fileName, QString::fromStdString(minisignKeyIdText(sig.keyId))));
    return false;
  }
  offer->signedByTrustedKey = true;
  offer->keyId = QString::fromStdString(minisignKeyIdText(sig.keyId));
  return true;
}

bool checkUpate(const QString &url) {
  UpdateOffer offer;
  return checkUpate(url, &offer);
}

QString getUpdatePackage(const QString &url) {
  UpdateOffer offer;
  return getUpdatePackage(url, &offer);
}

QString getUpdatePackage(const QString &url, UpdateOffer *offer) {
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

  const QString packageUrl = url + QLatin1String(kPackageFolder) + fileName;
  if (!downloadTo(packageUrl, fileName, UpdateSettings.maxPackageBytes,
                  UpdateSettings.packageTimeoutSeconds, offer)) {
    return QString();
  }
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
      removeFile(path);
      return QString();
    }
  }
  if (!UpdateSettings.trustedKeys.empty()) {
    QString why;
    if (!verifyDownload(packageUrl, fileName, offer, &why)) {
      removeFile(path);
      refuse(offer, why);
      return QString();
    }
  }
  return path;
}
