// ProcessHelper: starting child programs with posix_spawn and learning of
// their end without blocking.
//
// posix_spawn rather than fork: the service has threads (the logger) and a
// large address space, and a fork would copy its page tables and take
// copy-on-write faults on both sides only to exec at once.
#ifndef PROCESSHELPER_H
#define PROCESSHELPER_H

#include <sys/types.h>

#include <string>
#include <vector>

// Starts `path` with `args` as its argv, the service's environment, working
// directory and standard streams, default SIGPIPE, an empty signal mask and
// the descriptor limit the service was started with (GiveStartingDescriptorLimit).
// When `passFd` >= 0 it becomes descriptor `targetFd` in the child (all other
// descriptors of the service are close-on-exec). Returns 0 with `pid` set,
// or the error number (a program that cannot be executed fails here: no
// child is left behind).
int SpawnProgram(const std::string &path, const std::vector<std::string> &args, int passFd,
                 int targetFd, pid_t &pid);

struct mg_connection;
struct mg_mgr;

// Watches child `pid` from the poll loop of `mgr` through a pidfd: a pidfd
// is no socket, so once the child has ended it polls readable, the layer's
// read of it fails and the connection closes; that MG_EV_CLOSE, delivered
// to `handler` with `userData`, is the exit notice (the child then waits to
// be reaped, TryReap). A close while TryReap still finds the child running
// means the manager is going away. nullptr, with nothing left open, where
// the kernel has no pidfds (then SIGCHLD must be watched instead).
mg_connection *WatchProcessExit(mg_mgr *mgr, pid_t pid,
                                void (*handler)(mg_connection *, int, void *), void *userData);

// The wait status of `pid` when it has ended (reaping it), else -1 and the
// child is left alone. Never blocks.
int TryReap(pid_t pid);

// Ends the children `pids` for good: SIGTERM to each, up to `graceMs`
// milliseconds for them to end, then SIGKILL; reaps them all. Blocks for at
// most about graceMs.
void StopChildren(const std::vector<pid_t> &pids, int graceMs);

#endif  // PROCESSHELPER_H
