// Log: the component service's asynchronous file logger.
//
// Callers format a record on their own thread and append it to an in-memory
// queue; the logger's thread writes queued records to a dated file in the
// folder "Log" beside the executable:
//   Log/<name>__<YYYY-M-DD>.log   while running (<name> is the process name)
//   Log/<YYYY-M-DD>.log           records still queued when the logger stops
// Each record is one line "<time> << <LEVEL> >> <message>" ended by CR LF.
// Message bytes are written as given; no character conversion is done.
//
// Ownership and lifetimes:
// - The logger is a process-wide singleton created on first use by any
//   logging call and destroyed by CLogger::Release, which first writes every
//   record queued before it. Logging after Release creates a fresh logger.
// - The logger owns queued records. The queue holds at most kMaxQueuedRecords
//   records: past that the oldest are dropped and counted, and one line with
//   the count is written once the file can be opened again.
// - The free functions below are safe to call from any thread, also while
//   another thread calls Release. A pointer from CLogger::Instance() stays
//   valid only until the next Release.
#ifndef LOG_H
#define LOG_H

#include <stdarg.h>

#include <atomic>
#include <list>
#include <string>

#include "CrossPlatform.h"

// One queued record.
struct LOG_DATA {
  int level;         // 0..6
  std::string text;  // the complete line without its line end
};

class CLogger {
 public:
  // Levels and their printed names: "", "DEBUG", "TRACE", "INFO", "WARN",
  // "ERROR", "FATAL". Records below the logger's level are dropped.
  enum LogLevel : int {
    LOG_LEVEL_NONE = 0,
    LOG_LEVEL_DEBUG = 1,
    LOG_LEVEL_TRACE = 2,
    LOG_LEVEL_INFO = 3,
    LOG_LEVEL_WARN = 4,
    LOG_LEVEL_ERROR = 5,
    LOG_LEVEL_FATAL = 6,
  };

  static const int kMessageSize = 1024;            // Log/LogA keep at most 1023 message bytes
  static const int kPosMessageSize = 256;          // Log_D/LogA_D keep at most 255
  static const size_t kMaxQueuedRecords = 100000;  // queue bound; oldest dropped past it

  // The logger, created (with its thread) on first use. Never null.
  static CLogger *Instance();

  // Stops and destroys the logger after its thread has written every queued
  // record. Blocks until then. Does nothing when there is no logger.
  static void Release();

  // Formats and queues one record; never blocks on the disk. Levels below the
  // threshold, below 0 or above 6 are dropped, and so is a message whose
  // formatting fails. The message is cut to kMessageSize - 1 bytes.
  void Log(int level, const char *fmt, va_list args);
  void LogA(int level, const char *fmt, va_list args);  // same record; GB2312 formats

  // As Log, with the source position between level and message:
  // "<time> << LEVEL >> file(line) : {func()} message". The message is cut to
  // kPosMessageSize - 1 bytes.
  void Log_D(int level, const char *file, const char *func, int line, const char *fmt,
             va_list args);
  void LogA_D(int level, const char *file, const char *func, int line, const char *fmt,
              va_list args);

  // Logs `len` bytes as hex, 16 bytes ("XX " each) per record.
  void LogHex(int level, const unsigned char *data, int len);

  // Logs through the current instance's Log.
  static void Log_ex(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

  // Replaces the file-name stem (the process name by default).
  void SetLogDir(const char *text);

  // Sets the threshold: records with a lower level are dropped.
  void SetLogLevel(LogLevel level);

 private:
  CLogger();
  ~CLogger();
  CLogger(const CLogger &) = delete;
  CLogger &operator=(const CLogger &) = delete;

  void Stop();
  static void *LogThread(void *arg);
  void LogLooper();
  void AddLog(LOG_DATA *record);
  void Format(int level, const std::string &prefix, const char *fmt, va_list args,
              size_t messageSize);
  void LogLine(int level, const char *line);
  bool WriteBatch(const std::string &path);

  std::string name_;                // file-name stem; guarded by queueLock_
  std::atomic<int> logLevel_;       // threshold
  std::atomic<bool> running_;       // cleared by Stop
  CThreadHelper thread_;            // runs LogLooper
  std::list<LOG_DATA *> queue_;     // records not yet written; owned
  CLock queueLock_;                 // guards queue_, name_, dropped_
  Semaphore wakeup_;                // raised once per queued record
  unsigned long long dropped_ = 0;  // records dropped since the last notice

  static std::atomic<CLogger *> _instance;
  static CLock s_lock;  // guards creation and release of _instance
};

// Free logging functions; each reaches CLogger::Instance().
void LogLog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void LogLogA(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void LogLogD(int level, const char *file, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void LogLogAD(int level, const char *file, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void LogHex(int level, const unsigned char *data, int len);

#endif  // LOG_H
