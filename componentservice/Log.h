// Log: the component service's asynchronous file logger.
//
// Callers format a record on their own thread and append it to an in-memory
// queue; the logger's thread writes queued records to a dated file:
//   <folder>/<name>__<YYYY-MM-DD>.log   while running (<name> is the process name)
//   <folder>/<YYYY-MM-DD>.log           records still queued when the logger stops
// Each record is one line "<time> << <LEVEL> >> <message>" ended by CR LF
// (by LF alone on standard error, where a CR would garble the journal).
// Message bytes are written as given; no character conversion is done.
//
// The folder (SetLogOutput): the one configured; else "Log" beside the
// executable when the user can write there; else
// $XDG_STATE_HOME/componentservice/log (default ~/.local/state/...). Folders
// the logger makes are mode 0700; a world-writable folder is never used. "-"
// sends the records to standard error instead.
//
// Safety: the day's file is opened without following a symbolic link and
// written only when it is a regular file owned by the user the service runs
// as. A refused folder or file is reported once on standard error; records
// wait in the queue (see below) while the logger retries once a second, so the
// next day's file or a repaired folder is picked up without a restart.
//
// Retention: at start and at each day change, the logger's own dated files
// (the two patterns above, regular files of the user) older than the days
// kept are deleted; anything else in the folder is left alone. A day's file
// stops at the byte cap with one "log truncated" record; the rest of that
// day's records are dropped.
//
// Levels: a record is written when its level is enabled. SetLogLevel enables
// the levels numerically at or above the one given (the design's order puts
// DEBUG below TRACE). The settings words of SetLogLevelByName read as an
// operator expects, most verbose first:
//   trace  every record (levels 0 to 6): the full record
//   debug  all but TRACE: requests and component input/output without the
//          web server's per-event records
//   info   INFO, WARN, ERROR, FATAL (the default)
//   warn   WARN, ERROR, FATAL
//   error  ERROR, FATAL
// A disabled record costs one load and one test: LogLog and its siblings are
// wrapped below in macros that check the level before evaluating the
// arguments (so arguments must not have side effects the caller needs).
//
// Ownership and lifetimes:
// - The logger is a process-wide singleton created on first use by any
//   logging call and destroyed by CLogger::Release, which first writes every
//   record queued before it. Logging after Release creates a fresh logger
//   with default settings.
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
#include <deque>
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
  // "ERROR", "FATAL". Records of disabled levels are dropped.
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
  static const int kDefaultKeepDays = 14;
  static const unsigned long long kDefaultMaxFileBytes = 64ull << 20;

  // The logger, created (with its thread) on first use. Never null.
  static CLogger *Instance();

  // Stops and destroys the logger after its thread has written every queued
  // record. Blocks until then. Does nothing when there is no logger.
  static void Release();

  // True when records of `level` are written. Lock-free; any thread.
  static bool Enabled(int level) {
    return static_cast<unsigned>(level) <= LOG_LEVEL_FATAL &&
           ((s_levelMask.load(std::memory_order_relaxed) >> level) & 1u) != 0;
  }

  // Formats and queues one record; never blocks on the disk. Disabled levels,
  // levels below 0 or above 6 and a message whose formatting fails are
  // dropped. The message is cut to kMessageSize - 1 bytes.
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

  // Enables `level` and every level numerically above it.
  void SetLogLevel(LogLevel level);

  // Enables the levels of a settings word (trace, debug, info, warn, error; see
  // above). False, changing nothing, for any other word.
  bool SetLogLevelByName(const std::string &word);

  // Where and how much: `folder` empty for the default folder, "-" for
  // standard error; dated files older than `keepDays` days (today counts as
  // one; 0 keeps every file) are deleted; a day's file stops at
  // `maxFileBytes`. Applied by the logger's thread at once, retention
  // included.
  void SetLogOutput(const std::string &folder, int keepDays, unsigned long long maxFileBytes);

  // How many times this process has opened a day's file, for tests and
  // diagnostics: the writer keeps the file open across batches.
  static unsigned long long FileOpens();

 private:
  // The writer's open folder and day's file; touched only by the logger's
  // thread (and by the destructor after the thread has ended).
  struct Output {
    int dirFd = -1;               // the folder in use
    std::string dirPath;          // its path, for notices
    int fd = -1;                  // the day's file
    std::string fileName;         // its name in the folder
    long long dayEnd = 0;         // time_t at which the day's file is done
    unsigned long long size = 0;  // bytes in the file
    bool truncated = false;       // the cap was reached: nothing more today
  };
  // A snapshot of the settings, taken under queueLock_.
  struct Settings {
    std::string name;
    std::string folder;
    int keepDays = kDefaultKeepDays;
    unsigned long long maxFileBytes = kDefaultMaxFileBytes;
    unsigned generation = 0;
  };

  CLogger();
  ~CLogger();
  CLogger(const CLogger &) = delete;
  CLogger &operator=(const CLogger &) = delete;

  void Stop();
  static void *LogThread(void *arg);
  void LogLooper();
  void AddLog(int level, const char *text, size_t len);
  void Format(int level, bool withPosition, const char *file, const char *func, int line,
              const char *fmt, va_list args, size_t messageSize);
  void LogLine(int level, const char *line);
  Settings CurrentSettings();
  bool WritePending(bool stopping);
  int WritePendingWith(const Settings &s, bool stopping);
  bool OpenFolder(const Settings &s);
  bool OpenDayFile(const Settings &s, bool stopping);
  void CloseOutput(bool folderToo);
  void Refuse(const std::string &what);
  void WriteOut(const Settings &s, std::deque<LOG_DATA> &batch, unsigned long long dropped,
                bool toStderr);

  std::atomic<bool> running_;       // cleared by Stop
  CThreadHelper thread_;            // runs LogLooper
  std::deque<LOG_DATA> queue_;      // records not yet written; owned
  CLock queueLock_;                 // guards queue_, dropped_ and the settings below
  Semaphore wakeup_;                // raised when the queue stops being empty
  unsigned long long dropped_ = 0;  // records dropped since the last notice
  std::string name_;                // file-name stem
  std::string folder_;              // configured folder; "" default, "-" standard error
  int keepDays_ = kDefaultKeepDays;
  unsigned long long maxFileBytes_ = kDefaultMaxFileBytes;
  unsigned generation_ = 0;        // bumped by every change of the above
  Output out_;                     // writer-thread state
  unsigned seenGeneration_ = ~0u;  // generation the writer last applied
  std::string refusal_;            // last refusal reported, "" when none
  std::string chunk_;              // reused write buffer

  static std::atomic<CLogger *> _instance;
  static CLock s_lock;                       // guards creation and release of _instance
  static std::atomic<unsigned> s_levelMask;  // bit n set: level n enabled
};

// Free logging functions; each reaches CLogger::Instance(). The parentheses
// around the names keep the guard macros below from expanding them.
void(LogLog)(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void(LogLogA)(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void(LogLogD)(int level, const char *file, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void(LogLogAD)(int level, const char *file, const char *func, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void LogHex(int level, const unsigned char *data, int len);

// A disabled record costs the level test only: no call, no argument evaluated.
#define LogLog(level, ...) (CLogger::Enabled(level) ? (LogLog)((level), __VA_ARGS__) : (void)0)
#define LogLogA(level, ...) (CLogger::Enabled(level) ? (LogLogA)((level), __VA_ARGS__) : (void)0)
#define LogLogD(level, ...) (CLogger::Enabled(level) ? (LogLogD)((level), __VA_ARGS__) : (void)0)
#define LogLogAD(level, ...) (CLogger::Enabled(level) ? (LogLogAD)((level), __VA_ARGS__) : (void)0)

#endif  // LOG_H
