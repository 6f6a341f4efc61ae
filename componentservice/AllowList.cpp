#include "AllowList.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Log.h"
#include "WebOrigin.h"

const char kAllowListFileName[] = "allowed_origins";

namespace {

const mode_t kFolderMode = 0700;  // the user's own settings
const mode_t kFileMode = 0600;
const char kHeader[] =
    "# Web origins allowed to run components without asking, one per line.\n"
    "# Delete a line to be asked again.\n";

// mkdir -p for the folder part of `path`.
bool MakeParents(const std::string &path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string dir = path.substr(0, slash);
    if (mkdir(dir.c_str(), kFolderMode) != 0 && errno != EEXIST) return false;
  }
  return true;
}

}  // namespace

AllowList::AllowList(std::string path) : path_(std::move(path)) {}

void AllowList::Refresh() {
  struct stat st {};
  if (stat(path_.c_str(), &st) != 0) {
    origins_.clear();
    seen_ = false;
    return;
  }
  if (seen_ && st.st_dev == dev_ && st.st_ino == ino_ && st.st_size == size_ &&
      st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec) {
    return;
  }
  seen_ = true;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  size_ = st.st_size;
  mtime_ = st.st_mtim;
  origins_.clear();
  // stdio rather than a file stream, which would pull in the locale
  // machinery (resident pages of a service that mostly idles).
  FILE *in = fopen(path_.c_str(), "re");
  if (in == nullptr) return;
  char *buf = nullptr;
  size_t cap = 0;
  ssize_t got;
  int number = 0;
  while ((got = getline(&buf, &cap, in)) >= 0) {
    ++number;
    std::string line(buf, static_cast<size_t>(got));
    size_t b = line.find_first_not_of(" \t\r\n");
    if (b == std::string::npos || line[b] == '#') continue;
    size_t e = line.find_last_not_of(" \t\r\n");
    std::string text = line.substr(b, e - b + 1);
    WebOrigin o;
    if (!ParseConfiguredOrigin(text, &o)) {
      LogLog(CLogger::LOG_LEVEL_WARN, "%s:%d: not an origin, skipped: %s", path_.c_str(), number,
             text.c_str());
      continue;
    }
    origins_.insert(o.Serialize());
  }
  free(buf);
  fclose(in);
}

bool AllowList::Contains(const std::string &origin) {
  if (path_.empty()) return false;
  Refresh();
  return origins_.count(origin) != 0;
}

bool AllowList::Add(const std::string &origin, std::string *error) {
  if (path_.empty()) {
    *error = "no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)";
    return false;
  }
  if (!MakeParents(path_)) {
    *error = path_ + ": " + strerror(errno);
    return false;
  }
  int fd = open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    *error = path_ + ": " + strerror(errno);
    return false;
  }
  struct stat st {};
  std::string text;
  if (fstat(fd, &st) == 0 && st.st_size == 0) text = kHeader;
  // A person's edit may have left the last line without its newline.
  char last = '\n';
  if (st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text = "\n";
  text += origin + "\n";
  // One write of a short line in append mode: a concurrent editor never sees
  // half a line.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (!ok) *error = path_ + ": " + strerror(errno);
  close(fd);
  return ok;
}
