// vlbase: what the updater knows about the machine and the update server.
//
// Platform detection and the installed plug-in version come from the output of
// fixed shell commands ("cat /proc/version", "uname -a", "cat /etc/issue",
// "rpm -qi ...", "dpkg -s ..."); no text from outside ever reaches a shell.
// The update check downloads the manifest Update.ini, compares versions and
// fetches the package named for this machine's platform tag.
//
// Everything here runs on the updater's one thread and blocks. Results are
// returned by value; the globals below are the state the update check leaves
// for the package download. Failures are an empty text or false plus a line
// on standard output.
#ifndef UPDATER_VLBASE_H
#define UPDATER_VLBASE_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

#include "VMinisign.h"

class Config;

// The platform tag of this machine ("uos+amd64", ...); "kylin+amd64" until
// getOSAndCPUInfo runs, empty when no rule matched.
extern QString CustomOSFlag;

// Number of Package_N sections in the last downloaded manifest; 12 until then.
extern int PackageCount;

// Folder the manifest and the package are downloaded into, with its trailing
// '/'. "/tmp/" in the program; tests point it at a private folder.
extern QString DownloadFolder;

// --- platform and installed version ---------------------------------------

// The plug-in package under its short name and under its reverse-domain name
// (newer packages are built under the latter).
extern const char kPluginPackage[];
extern const char kPluginPackageQualified[];

// Whole output of "cat /proc/version", "uname -a" and "cat /etc/issue";
// empty when the command cannot be started.
QString getOsInfo();
QString getOsInfoEx();
QString getOsInfoEx1();

// The platform tag for the concatenated, lower-cased outputs above; pure.
QString platformTagFromText(const QString &text);

// Runs the three commands, stores the tag in CustomOSFlag and returns it.
QString getOSAndCPUInfo();

// Installed plug-in version: nType 0 asks rpm ("Version.Release"), 1 or 2 ask
// dpkg, under the short name and, when that finds nothing, under the
// reverse-domain name; any other value returns empty at once. Empty when not
// installed.
QString getCtrlVersion(int nType);

// Version text out of `dpkg -s` output: what follows the first colon of the
// first line holding "Version:", without surrounding blanks; empty when no
// line holds it or the Status line says the package's files are gone
// (config-files, not-installed). Pure.
QString dpkgVersionFromOutput(const QByteArray &output);

// Version text out of `rpm -qi` output: the Version value, then "." and the
// Release value, each without surrounding blanks (rpm pads the field names);
// empty when rpm printed neither (the package is not installed). Pure.
QString rpmVersionFromOutput(const QByteArray &output);

// --- update policy ---------------------------------------------------------

constexpr qint64 kMaxManifestBytes = 64 * 1024;  // Update.ini
constexpr const char *kSignatureSuffix = ".minisig";

// The [updater] settings the update check enforces.
struct UpdatePolicy {
  std::vector<VMinisignKey> trustedKeys;  // empty: updates are installed unsigned
  QStringList allowedHosts;               // empty: any host
  int manifestTimeoutSeconds = 30;        // manifest and signature downloads
  int packageTimeoutSeconds = 600;        // package download
  qint64 maxPackageBytes = 2147483648LL;
};

// The policy in force; the defaults above until the program sets it.
extern UpdatePolicy UpdateSettings;

// Reads the [updater] keys of `config` into *policy. False with *error set
// when a public key is not a minisign public key (a key that cannot be used
// must not silently leave updates unsigned).
bool updatePolicyFromConfig(const Config &config, UpdatePolicy *policy, QString *error);

// What the user is told about an update, and why it was refused.
struct UpdateOffer {
  QString host;                     // host of the update address
  QString installed;                // installed version, empty when none
  QString offered;                  // Ver of the manifest
  bool signedByTrustedKey = false;  // manifest verified; the package's signature is by that key too
  QString keyId;                    // the trusted key, as minisign prints its id
  QString refusal;                  // not empty: refused for trust; the reason, in English
};

// The host part of an update address as VWebRequest would connect to it;
// empty when the address cannot be split.
QString updateHost(const QString &url);

// --- manifest and package -------------------------------------------------

// True when offered is newer than installed. Dot-separated numbers compared
// part by part over the parts both texts have; a non-number counts as 0.
bool CheckVersionEx(const QString &installed, const QString &offered);

// True when name can be used as a file name inside DownloadFolder: not empty,
// not "." or "..", no '/', no NUL, no control character and nothing beyond
// Latin-1 (the settings reader gives the manifest's bytes as Latin-1 text).
bool isPlainFileName(const QString &name);

// Downloads base + "UpdatePackages/Update.ini" into DownloadFolder and returns
// its Ver (empty on failure); sets PackageCount from the manifest. With
// trusted keys, "Update.ini.minisig" must verify it, or the manifest is
// removed, empty is returned and offer->refusal says why (offer may be null).
QString getUpdateVersion(const QString &url, UpdateOffer *offer = nullptr);

// Detects the platform and installed version, downloads the manifest and
// returns true when the server offers a newer version. An address whose host
// is not in UpdateSettings.allowedHosts is refused before any request. With
// trusted keys, a newer version also needs a package signature by one of
// them (its file is fetched and checked for the key; the package itself is
// verified by getUpdatePackage). Fills *offer for the notice; on a refusal
// returns false with offer->refusal set.
bool checkUpate(const QString &url, UpdateOffer *offer);
bool checkUpate(const QString &url);

// Picks the manifest's package for CustomOSFlag, downloads it into
// DownloadFolder within the package limits and returns its local path;
// empty on any failure (no matching package, unsafe file name, download
// error, sha256 mismatch), the downloaded file then removed. With trusted
// keys the package must verify against "<package>.minisig", else
// offer->refusal says why. Relies on what checkUpate left: the manifest,
// PackageCount, CustomOSFlag.
QString getUpdatePackage(const QString &url, UpdateOffer *offer);
QString getUpdatePackage(const QString &url);

#endif  // UPDATER_VLBASE_H
