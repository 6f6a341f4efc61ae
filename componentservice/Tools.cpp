#include "Tools.h"

#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

const size_t kTimeTextSize = 64;
const size_t kExePathLimit = 1 << 20;  // stop growing the readlink buffer here
const mode_t kDirMode = 0755;

bool LocalNow(struct tm *out) {
  time_t now = time(nullptr);
  return localtime_r(&now, out) != nullptr;
}

// The target of /proc/self/exe, read into a buffer that grows until the whole
// path fits (readlink truncates silently). Empty when it cannot be read.
std::string ReadSelfExe() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", &buf[0], buf.size());
    if (n <= 0) return std::string();
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= kExePathLimit) return std::string();
    buf.resize(buf.size() * 2);
  }
}

// Runs iconv over the whole input into `result`, growing it on E2BIG, and
// flushes the converter's shift state. False on any conversion error.
bool ConvertAll(iconv_t cd, const char *in, size_t n, std::string &result) {
  char *inp = const_cast<char *>(in);  // iconv's prototype; the input is not written
  size_t inLeft = n;
  size_t used = 0;
  result.assign(4 * n + 4, '\0');
  bool flushing = false;
  for (;;) {
    char *outp = &result[used];
    size_t outLeft = result.size() - used;
    size_t r = flushing ? iconv(cd, nullptr, nullptr, &outp, &outLeft)
                        : iconv(cd, &inp, &inLeft, &outp, &outLeft);
    used = static_cast<size_t>(outp - result.data());
    if (r == static_cast<size_t>(-1)) {
      if (errno != E2BIG) return false;  // EILSEQ or EINVAL: bad or untranslatable input
      result.resize(result.size() * 2);
      continue;
    }
    if (flushing) break;
    flushing = true;
  }
  result.resize(used);
  return true;
}

}  // namespace

std::string TimeNowStr() {
  struct tm t;
  if (!LocalNow(&t)) return std::string();
  char buf[kTimeTextSize];
  snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
           t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

std::string DateStr() {
  struct tm t;
  if (!LocalNow(&t)) return std::string();
  char buf[kTimeTextSize];
  snprintf(buf, sizeof buf, "%d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return buf;
}

std::string ProcessDirFromPath(const std::string &exePath) {
  size_t slash = exePath.rfind('/');
  if (slash == std::string::npos) return std::string();
  return exePath.substr(0, slash);
}

std::string ProcessNameFromPath(const std::string &exePath) {
  size_t slash = exePath.rfind('/');
  std::string name = slash == std::string::npos ? exePath : exePath.substr(slash + 1);
  // Only a dot inside the file name starts an extension; a leading dot
  // belongs to the name itself.
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

std::string GetProcessDir() {
  std::string exe = ReadSelfExe();
  return exe.empty() ? exe : ProcessDirFromPath(exe);
}

std::string GetProcessName() {
  std::string exe = ReadSelfExe();
  return exe.empty() ? exe : ProcessNameFromPath(exe);
}

std::string GetTmpDir() {
  std::string dir = GetProcessDir() + "/temp";
  MkMulDir(dir.c_str());
  return dir;
}

bool PathFileExists(const char *path) {
  return path != nullptr && access(path, F_OK) == 0;
}

void MkMulDir(const char *path) {
  MkMulDir(path, kDirMode);
}

void MkMulDir(const char *path, unsigned int mode) {
  if (path == nullptr || *path == '\0' || PathFileExists(path)) return;
  // Walk the path from the top so that parents are made before children.
  // Position 0 is skipped: a leading "/" names the root, which exists.
  std::string p(path);
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] != '/' || p[i - 1] == '/') continue;
    std::string parent = p.substr(0, i);
    if (!PathFileExists(parent.c_str())) mkdir(parent.c_str(), static_cast<mode_t>(mode));
  }
  mkdir(p.c_str(), static_cast<mode_t>(mode));
}

void MkMulDir_FilePath(const char *path) {
  if (path == nullptr) return;
  const char *slash = strrchr(path, '/');
  if (slash == nullptr || slash == path) return;  // no folder part, or the root
  std::string dir(path, static_cast<size_t>(slash - path));
  MkMulDir(dir.c_str());
}

void code_convert(const char *from, const char *to, const char *in, std::string &out) {
  if (from == nullptr || to == nullptr || in == nullptr) return;
  size_t n = strlen(in);
  if (n == 0) {
    out.clear();
    return;
  }
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return;
  std::string result;
  bool ok = ConvertAll(cd, in, n, result);
  iconv_close(cd);
  // Assigned only now: `in` may point into `out`, and a failure must leave
  // `out` as it was.
  if (ok) out = std::move(result);
}

void UTF8ToGB(const char *in, std::string &out) {
  code_convert("utf-8", "gb2312", in, out);
}

void GBToUTF8(const char *in, std::string &out) {
  code_convert("gb2312", "utf-8", in, out);
}
