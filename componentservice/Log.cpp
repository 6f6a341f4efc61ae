#include "Log.h"

#include <locale.h>
#include <stdio.h>

#include <mutex>
#include <new>
#include <shared_mutex>

#include "Tools.h"

namespace {

const char *const kLevelNames[] = {"", "DEBUG", "TRACE", "INFO", "WARN", "ERROR", "FATAL"};
const int kMinLevel = 0;
const int kMaxLevel = 6;
const int kHexPerRecord = 16;     // bytes shown in one LogHex record
const size_t kHexLineSize = 128;  // room for 16 "XX " groups
const int kOpenRetryMs = 1000;    // retry period while the log file cannot be opened
const int kStopWakeups = 10;      // wake-ups raised by Stop

// Keeps the logger alive for the duration of a logging call: callers hold it
// shared, Release holds it exclusive while it destroys the instance. Without
// it a thread could format into a logger that Release is deleting.
std::shared_mutex g_lifeLock;

}  // namespace

std::atomic<CLogger *> CLogger::_instance{nullptr};
CLock CLogger::s_lock;

CLogger::CLogger() : logLevel_(LOG_LEVEL_NONE), running_(true) {
  // Kept from the Windows build; a Linux system normally has no such locale and
  // then the call changes nothing.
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
    // While the file cannot be opened, retry on a timer as well, so queued
    // records go out once it can be opened even if nobody logs again.
    if (openFailed)
      wakeup_.TimedV(kOpenRetryMs);
    else
      wakeup_.V();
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
  FILE *file = fopen(path.c_str(), "a+");
  if (file == nullptr) return false;

  std::list<LOG_DATA *> batch;
  unsigned long long dropped;
  {
    CLockGuard guard(queueLock_);
    batch.swap(queue_);
    dropped = dropped_;
    dropped_ = 0;
  }
  // "a+" appends every write at the end, also when another process writes the
  // same file.
  if (dropped > 0) {
    fprintf(file, "%s << %s >> log queue full: %llu records dropped\r\n", TimeNowStr().c_str(),
            kLevelNames[LOG_LEVEL_WARN], dropped);
  }
  for (LOG_DATA *record : batch) {
    fwrite(record->text.data(), 1, record->text.size(), file);
    fwrite("\r\n", 1, 2, file);
    delete record;
  }
  fclose(file);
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
