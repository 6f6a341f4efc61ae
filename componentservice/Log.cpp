#include "Log.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "Tools.h"

namespace {

const char *const kLevelNames[] = {"", "DEBUG", "TRACE", "INFO", "WARN", "ERROR", "FATAL"};
const int kMinLevel = 0;
const int kMaxLevel = 6;
const int kHexPerRecord = 16;          // bytes shown in one LogHex record
const size_t kHexLineSize = 128;       // room for 16 "XX " groups
const int kOpenRetryMs = 1000;         // retry period while the log file cannot be opened
const int kStopWakeups = 10;           // wake-ups raised by Stop
const size_t kWriteChunk = 64 * 1024;  // bytes gathered before one write
const mode_t kLogFileMode = 0666;      // as fopen creates files, less the umask

// Writes all of `text`; a failed write (disk full) loses the rest of it.
void WriteAll(int fd, const std::string &text) {
  const char *p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Keeps the logger alive for the duration of a logging call: callers hold it
// shared, Release holds it exclusive while it destroys the instance. Without
// it a thread could format into a logger that Release is deleting.
std::shared_mutex g_lifeLock;

}  // namespace

std::atomic<CLogger *> CLogger::_instance{nullptr};
CLock CLogger::s_lock;

CLogger::CLogger() : logLevel_(LOG_LEVEL_NONE), running_(true) {
  // A Windows-style locale name: a Linux system normally has no such locale,
  // and then the call changes nothing.
  setlocale(LC_ALL, "chs");
  name_ = GetProcessName();
  // When the thread cannot be created, records collect in the (bounded) queue
  // and the destructor writes them.
  thread_.StartThread(LogThread, this);
}

CLogger::~CLogger() {
  Stop();
  // Left only when the thread never ran or could not open its last file: one
  // more try from here, then whatever remains is given up.
  WriteBatch(GetProcessDir() + "/Log/" + DateStr() + ".log");
  for (LOG_DATA *record : queue_) delete record;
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
  const std::string dir = GetProcessDir() + "/Log";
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
    } else {
      wakeup_.V();
    }
    // One batch takes every queued record: swallow the wake-ups raised for
    // them so they do not cause empty passes.
    while (wakeup_.TryV()) {
    }
    std::string name;
    {
      CLockGuard guard(queueLock_);
      name = name_;
    }
    openFailed = !WriteBatch(dir + "/" + name + "__" + DateStr() + ".log");
  }
  // Records queued while stopping go to the date-only file.
  WriteBatch(dir + "/" + DateStr() + ".log");
}

void CLogger::AddLog(LOG_DATA *record) {
  LOG_DATA *oldest = nullptr;
  {
    CLockGuard guard(queueLock_);
    if (queue_.size() >= kMaxQueuedRecords) {
      oldest = queue_.front();
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(record);
  }
  wakeup_.P(1);
  delete oldest;
}

// Writes every queued record (and the count of dropped ones, if any) to
// `path`. False only when the file could not be opened; the records then stay
// queued.
bool CLogger::WriteBatch(const std::string &path) {
  {
    CLockGuard guard(queueLock_);
    if (queue_.empty() && dropped_ == 0) return true;
  }
  MkMulDir_FilePath(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return false;

  std::list<LOG_DATA *> batch;
  unsigned long long dropped;
  {
    CLockGuard guard(queueLock_);
    batch.swap(queue_);
    dropped = dropped_;
    dropped_ = 0;
  }
  // Records go out in chunks that end at a line end, each in one append
  // write: another process logging into the same file (the date-only file is
  // shared by every stopping logger of the day) cannot split a line.
  std::string chunk;
  if (dropped > 0) {
    chunk = TimeNowStr() + " << " + kLevelNames[LOG_LEVEL_WARN] +
            " >> log queue full: " + std::to_string(dropped) + " records dropped\r\n";
  }
  for (LOG_DATA *record : batch) {
    chunk += record->text;
    chunk += "\r\n";
    delete record;
    if (chunk.size() >= kWriteChunk) {
      WriteAll(fd, chunk);
      chunk.clear();
    }
  }
  WriteAll(fd, chunk);
  close(fd);
  return true;
}

void CLogger::Format(int level, const std::string &prefix, const char *fmt, va_list args,
                     size_t messageSize) {
  if (level < kMinLevel || level > kMaxLevel || level < logLevel_.load()) return;
  if (fmt == nullptr) return;
  char message[kMessageSize];
  if (messageSize > sizeof message) messageSize = sizeof message;
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(message, messageSize, fmt, copy);
  va_end(copy);
  // A negative result is a formatting error (an invalid wide character, a
  // result past INT_MAX) that no larger buffer would mend: drop the record.
  // A longer message is simply cut to messageSize - 1 bytes.
  if (n < 0) return;

  LOG_DATA *record = new (std::nothrow) LOG_DATA;
  if (record == nullptr) return;
  record->level = level;
  record->text = TimeNowStr();
  record->text += prefix;
  record->text += message;
  AddLog(record);
}

void CLogger::Log(int level, const char *fmt, va_list args) {
  if (level < kMinLevel || level > kMaxLevel) return;
  Format(level, std::string(" << ") + kLevelNames[level] + " >> ", fmt, args, kMessageSize);
}

void CLogger::LogA(int level, const char *fmt, va_list args) {
  Log(level, fmt, args);
}

void CLogger::Log_D(int level, const char *file, const char *func, int line, const char *fmt,
                    va_list args) {
  if (level < kMinLevel || level > kMaxLevel) return;
  std::string prefix = std::string(" << ") + kLevelNames[level] + " >> ";
  prefix += file != nullptr ? file : "";
  prefix += "(" + std::to_string(line) + ") : {";
  prefix += func != nullptr ? func : "";
  prefix += "()} ";
  Format(level, prefix, fmt, args, kPosMessageSize);
}

void CLogger::LogA_D(int level, const char *file, const char *func, int line, const char *fmt,
                     va_list args) {
  Log_D(level, file, func, line, fmt, args);
}

void CLogger::LogLine(int level, const char *line) {
  if (level < kMinLevel || level > kMaxLevel || level < logLevel_.load()) return;
  LOG_DATA *record = new (std::nothrow) LOG_DATA;
  if (record == nullptr) return;
  record->level = level;
  record->text = TimeNowStr() + " << " + kLevelNames[level] + " >> " + line;
  AddLog(record);
}

void CLogger::LogHex(int level, const unsigned char *data, int len) {
  if (data == nullptr || len <= 0) return;
  if (level < kMinLevel || level > kMaxLevel || level < logLevel_.load()) return;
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
  std::shared_lock<std::shared_mutex> life(g_lifeLock);
  va_list args;
  va_start(args, fmt);
  Instance()->Log(level, fmt, args);
  va_end(args);
}

void CLogger::SetLogDir(const char *text) {
  CLockGuard guard(queueLock_);
  name_ = text != nullptr ? text : "";
}

void CLogger::SetLogLevel(LogLevel level) {
  logLevel_.store(level);
}

void LogLog(int level, const char *fmt, ...) {
  std::shared_lock<std::shared_mutex> life(g_lifeLock);
  va_list args;
  va_start(args, fmt);
  CLogger::Instance()->Log(level, fmt, args);
  va_end(args);
}

void LogLogA(int level, const char *fmt, ...) {
  std::shared_lock<std::shared_mutex> life(g_lifeLock);
  va_list args;
  va_start(args, fmt);
  CLogger::Instance()->LogA(level, fmt, args);
  va_end(args);
}

void LogLogD(int level, const char *file, const char *func, int line, const char *fmt, ...) {
  std::shared_lock<std::shared_mutex> life(g_lifeLock);
  va_list args;
  va_start(args, fmt);
  CLogger::Instance()->Log_D(level, file, func, line, fmt, args);
  va_end(args);
}

void LogLogAD(int level, const char *file, const char *func, int line, const char *fmt, ...) {
  std::shared_lock<std::shared_mutex> life(g_lifeLock);
  va_list args;
  va_start(args, fmt);
  CLogger::Instance()->LogA_D(level, file, func, line, fmt, args);
  va_end(args);
}

void LogHex(int level, const unsigned char *data, int len) {
  std::shared_lock<std::shared_mutex> life(g_lifeLock);
  CLogger::Instance()->LogHex(level, data, len);
}
