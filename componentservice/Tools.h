// Tools: stateless helpers of the component service — time texts, the
// executable's own location, folder creation and GB2312/UTF-8 conversion.
//
// Ownership: every function returns values or writes into a caller's
// std::string; nothing here keeps state or hands out pointers. Paths are byte
// strings of any length (no fixed path buffers). No function reports an error:
// an unreadable /proc/self/exe gives empty texts, a failed mkdir is ignored and
// a failed conversion leaves the destination unchanged.
#ifndef TOOLS_H
#define TOOLS_H

#include <string>

// Current local time as "YYYY-M-DD hh:mm:ss" ("%d-%02d-%02d %02d:%02d:%02d",
// the year printed with its century and no padding).
std::string TimeNowStr();

// Current local date as "%d-%02d-%02d".
std::string DateStr();

// The folder of the running executable, without a trailing "/"; empty for an
// executable directly under "/" or when /proc/self/exe cannot be read.
std::string GetProcessDir();

// The file name of the running executable without its extension
// (/opt/svc/app.bin gives "app", /opt/ver1.2/svc gives "svc"); empty when
// /proc/self/exe cannot be read.
std::string GetProcessName();

// The two rules above applied to a given executable path; GetProcessDir and
// GetProcessName are these functions of the target of /proc/self/exe.
std::string ProcessDirFromPath(const std::string &exePath);
std::string ProcessNameFromPath(const std::string &exePath);

// GetProcessDir() + "/temp", created first if missing.
std::string GetTmpDir();

// True when `path` names an existing file or folder. False for null.
bool PathFileExists(const char *path);

// Creates the folder `path` and every missing folder above it, parents first
// (mode 0755). Does nothing for null or an existing path; failures are ignored.
void MkMulDir(const char *path);
// As MkMulDir, making each missing folder with `mode` (less the umask).
void MkMulDir(const char *path, unsigned int mode);

// Creates the folders of the file path `path`: everything before its last
// "/". Does nothing for null or a path without "/".
void MkMulDir_FilePath(const char *path);

// Converts the NUL-terminated text `in` from character set `from` to `to`
// (iconv names) and assigns the result to `out`. An empty `in` gives "". On any
// failure (unknown character set, invalid or incomplete input, a character
// with no equivalent in `to`) `out` keeps what it held. `in` may point into
// `out` itself: the input is read whole before `out` is assigned.
void code_convert(const char *from, const char *to, const char *in, std::string &out);

// code_convert("utf-8", "gb2312", in, out). "gb2312" is EUC-CN: ASCII
// unchanged, two bytes 0xA1..0xFE per Chinese character.
void UTF8ToGB(const char *in, std::string &out);

// code_convert("gb2312", "utf-8", in, out).
void GBToUTF8(const char *in, std::string &out);

#endif  // TOOLS_H
