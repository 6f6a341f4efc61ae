// AllowList: the origins a user has allowed for good ("always allow" in the
// consent prompt), kept in a text file of the user's configuration folder:
// one origin per line, blank lines and lines starting with "#" ignored, so a
// person can read and edit it. Lines that are no origin are skipped (and
// reported once per reading to the log).
//
// The file is read again whenever its size, time or identity changes, so an
// edit takes effect at the next request without a restart. Single-threaded.
#ifndef ALLOWLIST_H
#define ALLOWLIST_H

#include <sys/types.h>
#include <time.h>

#include <set>
#include <string>

// Name of the file inside the user's configuration folder.
extern const char kAllowListFileName[];  // "allowed_origins"

class AllowList {
 public:
  // `path` empty: nothing is ever allowed or stored.
  explicit AllowList(std::string path);

  // True when `origin` (serialised, RFC 6454) is in the file. Reads the file
  // again first when it changed. Blocks only on the file system.
  bool Contains(const std::string &origin);

  // Appends `origin` as a line (the folder is made when missing). False with
  // `error` set when the file cannot be written.
  bool Add(const std::string &origin, std::string *error);

  const std::string &Path() const { return path_; }

 private:
  void Refresh();

  std::string path_;
  std::set<std::string> origins_;  // as read
  bool seen_ = false;              // stamp below is valid
  dev_t dev_ = 0;                  // identity and stamp of the file last read
  ino_t ino_ = 0;
  off_t size_ = 0;
  timespec mtime_{};
};

#endif  // ALLOWLIST_H
