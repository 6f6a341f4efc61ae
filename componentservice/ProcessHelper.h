// ProcessHelper: one child process started from a program file and waited
// for. Used for process components, which run to their end while the service
// waits.
#ifndef PROCESSHELPER_H
#define PROCESSHELPER_H

#include <signal.h>
#include <sys/types.h>

#include <string>

class ProcessHelper {
 public:
  // Exit status of a child whose exec failed (the shell's "cannot execute").
  static const int kExecFailedStatus = 127;

  // File to which a child whose exec fails appends one log record
  // "<time> << ERROR >> CreateProcess failed : <path>, <reason>" (CR LF)
  // before it ends. The child writes it with plain system calls: the
  // service's logger thread does not exist in the child. Empty = no record.
  void SetExecFailureLog(const std::string &file) { failureLog_ = file; }

  // Starts `path` with argv { file name of path, arg } and the service's
  // environment, working directory and standard streams. Returns false when
  // fork fails. A child that cannot exec ends with kExecFailedStatus; it never
  // returns into the caller's code.
  bool Create(const char *path, const char *arg);

  // Blocks until the child ends (`timeout` is not used: there is no limit).
  // Returns the raw wait status (see WIFEXITED/WIFSIGNALED), or -1 when there
  // is no child to wait for. When `stop` is given and becomes non-zero while
  // waiting (a signal handler sets it; the handler must be installed without
  // SA_RESTART so that it interrupts the wait), the child is sent SIGTERM
  // once and waited for as before.
  long Wait(int timeout, volatile sig_atomic_t *stop = nullptr);

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string failureLog_;
};

#endif  // PROCESSHELPER_H
