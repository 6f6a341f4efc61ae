#include "Log.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "Tools.h"

namespace {

const char *const kLevelNames[] = {"", "DEBUG", "TRACE", "INFO", "WARN", "ERROR", "FATAL"};
const int kHexPerRecord = 16;          // bytes shown in one LogHex record
const size_t kHexLineSize = 128;       // room for 16 "XX " groups
const int kOpenRetryMs = 1000;         // retry period while the log file cannot be opened
const int kStopWakeups = 10;           // wake-ups raised by Stop
const size_t kWriteChunk = 64 * 1024;  // bytes gathered before one write
const mode_t kLogFileMode = 0600;      // records may hold component input: the user's only
const unsigned kFolderMode = 0700;     // folders the logger makes
const size_t kTimeTextSize = 32;       // "YYYY-MM-DD HH:MM:SS" and room to spare
const char kStateSubdir[] = "/componentservice/log";
const char kTruncatedTail[] = " >> log truncated\r\n";  // end of the cap's record

// Level masks: bit n enables level n.
const unsigned kAllLevels = 0x7Fu;
const unsigned kDefaultMask = 0x78u;  // INFO and up
struct LevelWord {
  const char *word;
  unsigned mask;
};
const LevelWord kLevelWords[] = {
    {"trace", kAllLevels}, {"debug", (1u << CLogger::LOG_LEVEL_DEBUG) | 0x78u},
    {"info", 0x78u},       {"warn", 0x70u},
    {"error", 0x60u},
};

std::atomic<unsigned long long> g_fileOpens{0};

// Keeps the logger alive for the duration of a logging call: callers hold it
// shared, Release holds it exclusive while it destroys the instance. Without
// it a thread could format into a logger that Release is deleting.
std::shared_mutex g_lifeLock;

// Appends the local time "YYYY-MM-DD HH:MM:SS" to `out`. The text is made
// once per second per thread; between changes of the second a record pays one
// clock read and a copy.
void AppendTimeText(std::string &out) {
  thread_local time_t cachedSecond = -1;
  thread_local char cached[kTimeTextSize];
  thread_local size_t cachedLen = 0;
  time_t now = time(nullptr);
  if (now != cachedSecond) {
    struct tm t;
    cachedLen = 0;
    if (localtime_r(&now, &t) != nullptr) {
      int n = snprintf(cached, sizeof cached, "%d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900,
                       t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
      if (n > 0 && static_cast<size_t>(n) < sizeof cached) cachedLen = static_cast<size_t>(n);
    }
    cachedSecond = now;
  }
  out.append(cached, cachedLen);
}

// "YYYY-MM-DD" of `when`, as DateStr gives it for now.
std::string DateText(time_t when) {
  struct tm t;
  if (localtime_r(&when, &t) == nullptr) return std::string();
  char buf[kTimeTextSize];
  snprintf(buf, sizeof buf, "%d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return buf;
}

// The local midnight that ends the day of `when`.
time_t NextMidnight(time_t when) {
  struct tm t;
  if (localtime_r(&when, &t) == nullptr) return when + 24 * 3600;
  t.tm_hour = t.tm_min = t.tm_sec = 0;
  t.tm_mday += 1;
  t.tm_isdst = -1;
  return mktime(&t);
}

// YYYYMMDD of the day `daysBack` local days before `when`.
long DayNumber(time_t when, int daysBack) {
  struct tm t;
  if (localtime_r(&when, &t) == nullptr) return 0;
  t.tm_mday -= daysBack;
  t.tm_hour = 12;  // mid-day: a daylight-saving shift cannot move the date
  t.tm_isdst = -1;
  mktime(&t);
  return (t.tm_year + 1900L) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday;
}

// Reads "Y{4}-M{1,2}-D{1,2}.log" exactly at `p`; YYYYMMDD or -1.
long ParseDatedName(const char *p) {
  const int minDigits[3] = {4, 1, 1};
  const int maxDigits[3] = {4, 2, 2};
  long part[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    int digits = 0;
    while (*p >= '0' && *p <= '9' && digits < maxDigits[i]) {
      part[i] = part[i] * 10 + (*p++ - '0');
      ++digits;
    }
    if (digits < minDigits[i]) return -1;
    if (i < 2 && *p++ != '-') return -1;
  }
  if (strcmp(p, ".log") != 0) return -1;
  if (part[1] < 1 || part[1] > 12 || part[2] < 1 || part[2] > 31) return -1;
  return part[0] * 10000 + part[1] * 100 + part[2];
}

// True when the file of `fd` ends with the cap's record: it was truncated by
// an earlier run of the day.
bool EndsTruncated(int fd, off_t size) {
  const size_t n = sizeof kTruncatedTail - 1;
  char tail[sizeof kTruncatedTail];
  if (size < static_cast<off_t>(n)) return false;
  return pread(fd, tail, n, size - static_cast<off_t>(n)) == static_cast<ssize_t>(n) &&
         memcmp(tail, kTruncatedTail, n) == 0;
}

// Writes all of `text`; false when a write fails (disk full, I/O error).
bool WriteAll(int fd, const std::string &text) {
  const char *p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// $XDG_STATE_HOME/componentservice/log, the variable taken only when it is
// an absolute path; else ~/.local/state/componentservice/log. Empty when no
// home folder is known.
std::string StateFolder() {
  const char *state = getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + kStateSubdir;
  std::string home;
  const char *env = getenv("HOME");
  if (env != nullptr && env[0] == '/') {
    home = env;
  } else {
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
      home = found->pw_dir;
  }
  if (home.empty()) return std::string();
  return home + "/.local/state" + kStateSubdir;
}

// Opens the folder `path` for the *at calls, making it (and missing parents,
// mode 0700) when `create`. Refused: a world-writable folder (another user
// could plant names in it), and when `mustOwn`, a symbolic link or a folder
// of another user. -1 with `why` set when refused.
int OpenLogFolder(const std::string &path, bool create, bool mustOwn, std::string *why) {
  if (create) MkMulDir(path.c_str(), kFolderMode);
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (mustOwn ? O_NOFOLLOW : 0));
  if (fd < 0) {
    *why = path + ": " + strerror(errno);
    return -1;
  }
  struct stat st;
  const char *reason = nullptr;
  if (fstat(fd, &st) != 0)
    reason = strerror(errno);
  else if (st.st_mode & S_IWOTH)
    reason = "writable by every user";
  else if (mustOwn && st.st_uid != geteuid())
    reason = "owned by another user";
  if (reason != nullptr) {
    *why = path + ": " + reason;
    close(fd);
    return -1;
  }
  return fd;
}

// The folder for `configured` (see Log.h): its descriptor and path, or -1
// with `why`.
int ResolveFolder(const std::string &configured, std::string *path, std::string *why) {
  if (!configured.empty()) {
    *path = configured;
    return OpenLogFolder(configured, true, false, why);
  }
  const std::string exeDir = GetProcessDir();
  if (!exeDir.empty()) {
    const std::string beside = exeDir + "/Log";
    struct stat st;
    const bool exists = lstat(beside.c_str(), &st) == 0;
    if (exists || access(exeDir.c_str(), W_OK) == 0) {
      int fd = OpenLogFolder(beside, !exists, true, why);
      if (fd >= 0) {
        *path = beside;
        return fd;
      }
    }
  }
  *path = StateFolder();
  if (path->empty()) {
    *why = "no folder for the log: the executable's folder is not writable and no home is known";
    return -1;
  }
  return OpenLogFolder(*path, true, true, why);
}

}  // namespace

std::atomic<CLogger *> CLogger::_instance{nullptr};
CLock CLogger::s_lock;
std::atomic<unsigned> CLogger::s_levelMask{kDefaultMask};

CLogger::CLogger() : running_(true) {
  // A Windows-style locale name: a Linux system normally has no such locale,
  // and then the call changes nothing.
  setlocale(LC_ALL, "chs");
  name_ = GetProcessName();
  s_levelMask.store(kDefaultMask);
  // When the thread cannot be created, records collect in the (bounded) queue
  // and the destructor writes them.
  thread_.StartThread(LogThread, this);
}

CLogger::~CLogger() {
  Stop();
  // Left only when the thread never ran or could not open its last file: one
  // more try from here, then whatever remains is given up.
  WritePending(true);
  CloseOutput(true);
}

CLogger *CLogger::Instance() {
  CLogger *logger = _instance.load(std::memory_order_acquire);
  if (logger != nullptr) return logger;
  CLockGuard guard(s_lock);
  logger = _instance.load(std::memory_order_relaxed);
  if (logger == nullptr) {
    logger = new CLogger();
    _instance.store(logger, std::memory_order_release);
  }
  return logger;
}

void CLogger::Release() {
  std::unique_lock<std::shared_mutex> life(g_lifeLock);
  CLockGuard guard(s_lock);
  CLogger *logger = _instance.exchange(nullptr, std::memory_order_acq_rel);
  delete logger;
  s_levelMask.store(kDefaultMask);
}

unsigned long long CLogger::FileOpens() {
  return g_fileOpens.load();
}

void CLogger::Stop() {
  running_.store(false);
  wakeup_.P(kStopWakeups);
  thread_.Join(0);
}

void *CLogger::LogThread(void *arg) {
  if (arg != nullptr) static_cast<CLogger *>(arg)->LogLooper();
  return nullptr;
}

void CLogger::LogLooper() {
  bool openFailed = false;
  while (running_.load()) {
    if (openFailed) {
      // The file could not be opened: try again on a timer rather than on
      // every new record (no busy retry against a broken disk), and also
      // when nobody logs again, so queued records still go out.
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOpenRetryMs);
      while (running_.load()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        wakeup_.TimedV(static_cast<int>(left.count()));
      }
    } else if (out_.dayEnd > 0) {
      // Wake at midnight too, for the next day's retention.
      long long ms = (out_.dayEnd - static_cast<long long>(time(nullptr))) * 1000;
      if (ms > 0) wakeup_.TimedV(static_cast<int>(ms < INT_MAX ? ms : INT_MAX));
    } else {
      wakeup_.V();
    }
    // One batch takes every queued record: swallow the wake-ups raised for
    // them so they do not cause empty passes.
    while (wakeup_.TryV()) {
    }
    openFailed = !WritePending(false);
  }
  // Records queued while stopping go to the date-only file.
  WritePending(true);
}

CLogger::Settings CLogger::CurrentSettings() {
  CLockGuard guard(queueLock_);
  Settings s;
  s.name = name_;
  s.folder = folder_;
  s.keepDays = keepDays_;
  s.maxFileBytes = maxFileBytes_;
  s.generation = generation_;
  return s;
}

void CLogger::CloseOutput(bool folderToo) {
  if (out_.fd >= 0) close(out_.fd);
  out_.fd = -1;
  if (!folderToo) return;
  if (out_.dirFd >= 0) close(out_.dirFd);
  out_.dirFd = -1;
  out_.dayEnd = 0;
}

void CLogger::Refuse(const std::string &what) {
  if (what == refusal_) return;
  refusal_ = what;
  fprintf(stderr, "componentservice: log refused: %s (records are held back meanwhile)\n",
          what.c_str());
}

// Opens the folder when it is not open, then deletes this logger's dated files
// older than the days kept.
bool CLogger::OpenFolder(const Settings &s) {
  if (out_.dirFd >= 0) return true;
  std::string path, why;
  int fd = ResolveFolder(s.folder, &path, &why);
  if (fd < 0) {
    Refuse(why);
    return false;
  }
  out_.dirFd = fd;
  out_.dirPath = path;
  const time_t now = time(nullptr);
  out_.dayEnd = NextMidnight(now);
  if (s.keepDays <= 0) return true;

  // Files dated before `oldestKept` go. Only regular files of this user with
  // this logger's own name patterns: a symbolic link is never followed nor
  // removed, and other programs' files are never touched.
  const long oldestKept = DayNumber(now, s.keepDays - 1);
  int scanFd = dup(fd);
  DIR *dir = scanFd >= 0 ? fdopendir(scanFd) : nullptr;
  if (dir == nullptr) {
    if (scanFd >= 0) close(scanFd);
    return true;
  }
  rewinddir(dir);
  const std::string runningPrefix = s.name + "__";
  std::vector<std::string> old;
  while (struct dirent *e = readdir(dir)) {
    const char *name = e->d_name;
    long day = ParseDatedName(name);
    if (day < 0 && strncmp(name, runningPrefix.c_str(), runningPrefix.size()) == 0)
      day = ParseDatedName(name + runningPrefix.size());
    if (day >= 0 && day < oldestKept) old.emplace_back(name);
  }
  closedir(dir);
  for (const std::string &name : old) {
    struct stat st;
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    unlinkat(fd, name.c_str(), 0);
  }
  return true;
}

// Opens the day's file (the date-only file when `stopping`) unless it is
// open. Refused: a symbolic link, anything but a regular file, a file of
// another user.
bool CLogger::OpenDayFile(const Settings &s, bool stopping) {
  if (out_.fd >= 0) return true;
  if (!OpenFolder(s)) return false;
  const time_t now = time(nullptr);
  const std::string date = DateText(now);
  const std::string name = stopping ? date + ".log" : s.name + "__" + date + ".log";
  // O_NONBLOCK: a FIFO at the name fails or is refused below instead of
  // blocking this thread; it changes nothing for a regular file.
  int fd = openat(out_.dirFd, name.c_str(),
                  O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, kLogFileMode);
  const std::string path = out_.dirPath + "/" + name;
  if (fd < 0) {
    int err = errno;
    // The folder itself may be gone or replaced: resolve it again next time.
    if (err == ENOENT || err == ENOTDIR || err == ESTALE) CloseOutput(true);
    Refuse(path + ": " + (err == ELOOP ? "a symbolic link" : strerror(err)));
    return false;
  }
  struct stat st;
  const char *reason = nullptr;
  if (fstat(fd, &st) != 0)
    reason = strerror(errno);
  else if (!S_ISREG(st.st_mode))
    reason = "not a regular file";
  else if (st.st_uid != geteuid())
    reason = "owned by another user";
  if (reason != nullptr) {
    close(fd);
    Refuse(path + ": " + reason);
    return false;
  }
  ++g_fileOpens;
  refusal_.clear();
  out_.fd = fd;
  out_.fileName = name;
  out_.size = static_cast<unsigned long long>(st.st_size);
  // Reopened after a restart the same day: a file already at the cap or
  // ending with the cap's record stays as it is. (Read-write only for this
  // look at the tail; O_APPEND still puts every write at the end.)
  out_.truncated = out_.size >= s.maxFileBytes || EndsTruncated(fd, st.st_size);
  out_.dayEnd = NextMidnight(now);
  return true;
}

// Writes every queued record (and the count of dropped ones, if any). False
// only when the file could not be opened; the records then stay queued.
bool CLogger::WritePending(bool stopping) {
  // Records go where the settings say at the moment they are taken: settings
  // changed while this pass got ready (a new folder given right after start,
  // then a record) send it round again with the new ones, or the record
  // would land in the old folder.
  for (;;) {
    const Settings s = CurrentSettings();
    int r = WritePendingWith(s, stopping);
    if (r >= 0) return r == 1;
  }
}

// One pass under `s`: 1 done, 0 the file could not be opened, -1 the
// settings changed meanwhile (nothing written).
int CLogger::WritePendingWith(const Settings &s, bool stopping) {
  const bool toStderr = s.folder == "-";
  if (s.generation != seenGeneration_) {
    // New settings: a new folder and file, and retention at once.
    CloseOutput(true);
    seenGeneration_ = s.generation;
    refusal_.clear();
    if (!toStderr && !stopping) OpenFolder(s);
  }
  if (!toStderr && out_.dayEnd > 0 && time(nullptr) >= out_.dayEnd) {
    // A new day: its own file, and the old days' files checked for retention.
    CloseOutput(true);
    OpenFolder(s);
  }
  if (stopping) CloseOutput(false);

  {
    CLockGuard guard(queueLock_);
    if (generation_ != s.generation) return -1;
    if (queue_.empty() && dropped_ == 0) return 1;
  }
  if (!toStderr && !OpenDayFile(s, stopping)) return 0;

  std::deque<LOG_DATA> batch;
  unsigned long long dropped;
  {
    CLockGuard guard(queueLock_);
    if (generation_ != s.generation) return -1;
    batch.swap(queue_);
    dropped = dropped_;
    dropped_ = 0;
  }
  WriteOut(s, batch, dropped, toStderr);
  if (stopping) CloseOutput(false);
  return 1;
}

// Records go out in chunks that end at a line end, each in one append write:
// another process logging into the same file (the date-only file is shared by
// every stopping logger of the day) cannot split a line.
void CLogger::WriteOut(const Settings &s, std::deque<LOG_DATA> &batch, unsigned long long dropped,
                       bool toStderr) {
  const int fd = toStderr ? STDERR_FILENO : out_.fd;
  const char *const lineEnd = toStderr ? "\n" : "\r\n";
  const size_t lineEndLen = toStderr ? 1 : 2;
  bool failed = false;
  chunk_.clear();
  auto flush = [&] {
    if (chunk_.empty() || failed) return;
    if (WriteAll(fd, chunk_)) {
      out_.size += chunk_.size();
    } else if (!toStderr) {
      // Disk full or an I/O error: the rest of this batch is lost; the next
      // batch opens the file again.
      failed = true;
      CloseOutput(false);
    }
    chunk_.clear();
  };
  auto emit = [&](const std::string &text) {
    if (failed || (!toStderr && out_.truncated)) return;
    if (!toStderr && out_.size + chunk_.size() + text.size() + lineEndLen > s.maxFileBytes) {
      flush();
      chunk_.clear();
      AppendTimeText(chunk_);
      chunk_ += " << ";
      chunk_ += kLevelNames[LOG_LEVEL_WARN];
      chunk_ += kTruncatedTail;
      flush();
      out_.truncated = true;
      return;
    }
    chunk_ += text;
    chunk_.append(lineEnd, lineEndLen);
    if (chunk_.size() >= kWriteChunk) flush();
  };
  if (dropped > 0) {
    std::string notice;
    AppendTimeText(notice);
    notice += std::string(" << ") + kLevelNames[LOG_LEVEL_WARN] +
              " >> log queue full: " + std::to_string(dropped) + " records dropped";
    emit(notice);
  }
  for (const LOG_DATA &record : batch) emit(record.text);
  flush();
  if (chunk_.capacity() > 2 * kWriteChunk) std::string().swap(chunk_);
}

void CLogger::AddLog(int level, const char *text, size_t len) {
  LOG_DATA record{level, std::string(text, len)};
  bool wake;
  {
    CLockGuard guard(queueLock_);
    if (queue_.size() >= kMaxQueuedRecords) {
      queue_.pop_front();
      ++dropped_;
    }
    // The writer takes the whole queue per batch: one wake-up per batch,
    // raised by the record that finds the queue empty.
    wake = queue_.empty();
    queue_.push_back(std::move(record));
  }
  if (wake) wakeup_.P(1);
}

// Builds "<time> << LEVEL >> [file(line) : {func()} ]message" in a buffer of
// the calling thread, so that a record allocates only its queued copy.
void CLogger::Format(int level, bool withPosition, const char *file, const char *func, int line,
                     const char *fmt, va_list args, size_t messageSize) {
  if (!Enabled(level) || fmt == nullptr) return;
  thread_local std::string text;
  text.clear();
  AppendTimeText(text);
  text += " << ";
  text += kLevelNames[level];
  text += " >> ";
  if (withPosition) {
    text += file != nullptr ? file : "";
    text += '(';
    text += std::to_string(line);
    text += ") : {";
    text += func != nullptr ? func : "";
    text += "()} ";
  }
  const size_t head = text.size();
  if (messageSize > static_cast<size_t>(kMessageSize)) messageSize = kMessageSize;
  text.resize(head + messageSize);
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(&text[head], messageSize, fmt, copy);
  va_end(copy);
  // A negative result is a formatting error (an invalid wide character, a
  // result past INT_MAX) that no larger buffer would mend: drop the record.
  // A longer message is simply cut to messageSize - 1 bytes.
  if (n < 0) return;
  text.resize(head +
              (static_cast<size_t>(n) < messageSize ? static_cast<size_t>(n) : messageSize - 1));
  AddLog(level, text.data(), text.size());
}

void CLogger::Log(int level, const char *fmt, va_list args) {
  Format(level, false, nullptr, nullptr, 0, fmt, args, kMessageSize);
}

void CLogger::LogA(int level, const char *fmt, va_list args) {
  Log(level, fmt, args);
}

void CLogger::Log_D(int level, const char *file, const char *func, int line, const char *fmt,
                    va_list args) {
  Format(level, true, file, func, line, fmt, args, kPosMessageSize);
}

void CLogger::LogA_D(int level, const char *file, const char *func, int line, const char *fmt,
                     va_list args) {
  Log_D(level, file, func, line, fmt, args);
}

void CLogger::LogLine(int level, const char *line) {
  if (!Enabled(level)) return;
  std::string text;
  AppendTimeText(text);
  text += " << ";
  text += kLevelNames[level];
  text += " >> ";
  text += line;
  AddLog(level, text.data(), text.size());
}

void CLogger::LogHex(int level, const unsigned char *data, int len) {
  if (data == nullptr || len <= 0 || !Enabled(level)) return;
  char line[kHexLineSize];
  size_t used = 0;
  for (int i = 0; i < len; ++i) {
    used += static_cast<size_t>(snprintf(line + used, sizeof line - used, "%02X ", data[i]));
    if (i % kHexPerRecord == kHexPerRecord - 1) {
      LogLine(level, line);
      used = 0;
    }
  }
  if (used > 0) LogLine(level, line);
}

void CLogger::Log_ex(int level, const char *fmt, ...) {
  if (!Enabled(level)) return;
  std::shared_lock<std::shared_mutex> life(g_lifeLock);
  va_list args;
  va_start(args, fmt);
  Instance()->Log(level, fmt, args);
  va_end(args);
}

void CLogger::SetLogDir(const char *text) {
  {
    CLockGuard guard(queueLock_);
    name_ = text != nullptr ? text : "";
    ++generation_;
  }
  wakeup_.P(1);
}

void CLogger::SetLogLevel(LogLevel level) {
  unsigned mask = 0;
  for (int l = 0; l <= LOG_LEVEL_FATAL; ++l)
    if (l >= level) mask |= 1u << l;
  s_levelMask.store(mask);
}

bool CLogger::SetLogLevelByName(const std::string &word) {
  for (const LevelWord &w : kLevelWords) {
    if (word == w.word) {
      s_levelMask.store(w.mask);
      return true;
    }
  }
  return false;
}

void CLogger::SetLogOutput(const std::string &folder, int keepDays,
                           unsigned long long maxFileBytes) {
  {
    CLockGuard guard(queueLock_);
    folder_ = folder;
    keepDays_ = keepDays;
    maxFileBytes_ = maxFileBytes;
    ++generation_;
  }
  wakeup_.P(1);
}

void(LogLog)(int level, const char *fmt, ...) {
  if (!CLogger::Enabled(level)) return;
  std::shared_lock<std::shared_mutex> life(g_lifeLock);
  va_list args;
  va_start(args, fmt);
  CLogger::Instance()->Log(level, fmt, args);
  va_end(args);
}

void(LogLogA)(int level, const char *fmt, ...) {
  if (!CLogger::Enabled(level)) return;
  std::shared_lock<std::shared_mutex> life(g_lifeLock);
  va_list args;
  va_start(args, fmt);
  CLogger::Instance()->LogA(level, fmt, args);
  va_end(args);
}

void(LogLogD)(int level, const char *file, const char *func, int line, const char *fmt, ...) {
  if (!CLogger::Enabled(level)) return;
  std::shared_lock<std::shared_mutex> life(g_lifeLock);
  va_list args;
  va_start(args, fmt);
  CLogger::Instance()->Log_D(level, file, func, line, fmt, args);
  va_end(args);
}

void(LogLogAD)(int level, const char *file, const char *func, int line, const char *fmt, ...) {
  if (!CLogger::Enabled(level)) return;
  std::shared_lock<std::shared_mutex> life(g_lifeLock);
  va_list args;
  va_start(args, fmt);
  CLogger::Instance()->LogA_D(level, file, func, line, fmt, args);
  va_end(args);
}

void LogHex(int level, const unsigned char *data, int len) {
  if (!CLogger::Enabled(level)) return;
  std::shared_lock<std::shared_mutex> life(g_lifeLock);
  CLogger::Instance()->LogHex(level, data, len);
}
