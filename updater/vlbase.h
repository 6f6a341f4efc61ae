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

// --- manifest and package -------------------------------------------------

// True when offered is newer than installed. Dot-separated numbers compared
// part by part over the parts both texts have; a non-number counts as 0.
bool CheckVersionEx(const QString &installed, const QString &offered);

// True when name can be used as a file name inside DownloadFolder: not empty,
// not "." or "..", no '/', no NUL, no control character and nothing beyond
// Latin-1 (the settings reader gives the manifest's bytes as Latin-1 text).
bool isPlainFileName(const QString &name);

// Downloads base + "UpdatePackages/Update.ini" into DownloadFolder and returns
// its Ver (empty on failure); sets PackageCount from the manifest.
QString getUpdateVersion(const QString &url);

// Detects the platform and installed version, downloads the manifest and
// returns true when the server offers a newer version.
bool checkUpate(const QString &url);

// Picks the manifest's package for CustomOSFlag, downloads it into
// DownloadFolder and returns its local path; empty on any failure (no
// matching package, unsafe file name, download error, sha256 mismatch).
// Relies on what checkUpate left: the manifest, PackageCount, CustomOSFlag.
QString getUpdatePackage(const QString &url);

#endif  // UPDATER_VLBASE_H
