/*
 * Starts child programs with posix_spawn, learns of their end from the poll loop, and reaps or
 * ends them. SpawnProgram gives the child one chosen descriptor and clean signal state, then
 * lowers its descriptor limit. WatchProcessExit turns a pidfd into a connection whose close marks
 * the exit. TryReap then collects the status, and StopChildren ends a set of children and reaps
 * them.
 */
#include "ProcessHelper.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "ResourceLimits.h"
#include "vlweb.h"

extern char **environ;

int SpawnProgram(const std::string &path, const std::vector<std::string> &args, int passFd,
                 int targetFd, pid_t &pid) {
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  // The pointers point into `args`, which must stay alive until posix_spawn returns; argv must end
  // with nullptr.
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  int moved = -1;
  if (passFd >= 0) {
    // dup2 onto itself would keep close-on-exec: move it out of the way first.
    if (passFd == targetFd) {
      // The copy goes above targetFd and keeps close-on-exec, so the child's dup2 makes a real
      // copy without the flag. The copy is closed after the spawn.
      moved = fcntl(passFd, F_DUPFD_CLOEXEC, targetFd + 1);
      if (moved < 0) return errno;
      passFd = moved;
    }
    posix_spawn_file_actions_adddup2(&actions, passFd, targetFd);
  }
  // The network layer ignores SIGPIPE and the service blocks its stop
  // signals at times; both would be inherited across exec.
  sigset_t none, deflt;
  sigemptyset(&none);
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (moved >= 0) close(moved);
  // Applied only after a successful start, so the child is already running when its limit changes.
  if (rc == 0) GiveStartingDescriptorLimit(pid);
  return rc;
}

mg_connection *WatchProcessExit(mg_mgr *mgr, pid_t pid,
                                void (*handler)(mg_connection *, int, void *), void *userData) {
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return nullptr;
  fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  mg_add_sock_opts opts{};
  opts.user_data = userData;
  mg_connection *nc = mg_add_sock_opt(mgr, static_cast<int>(fd), handler, opts);
  if (nc == nullptr) close(static_cast<int>(fd));
  return nc;
#else
  (void)mgr;
  (void)pid;
  (void)handler;
  (void)userData;
  return nullptr;
#endif
}

int TryReap(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // -1 covers both a child still running (waitpid gave 0) and an error.
  return r == pid ? status : -1;
}

void StopChildren(const std::vector<pid_t> &pids, int graceMs) {
  std::vector<pid_t> left;
  for (pid_t pid : pids) {
    if (pid > 0 && kill(pid, SIGTERM) == 0) left.push_back(pid);
  }
  const timespec step = {0, 10 * 1000 * 1000};
  // `waited` grows by 10 per pass. With graceMs 25, checks run at 0, 10, 20 and 30, with three
  // sleeps in between, and then the loop stops.
  for (int waited = 0; !left.empty(); waited += 10) {
    for (size_t i = 0; i < left.size();) {
      int status;
      pid_t r = waitpid(left[i], &status, WNOHANG);
      // ECHILD means the child was already reaped elsewhere, so it is dropped as well.
      if (r == left[i] || (r < 0 && errno == ECHILD)) {
        // Swap-remove: `i` stays put so the moved element is checked next.
        left[i] = left.back();
        left.pop_back();
      } else {
        ++i;
      }
    }
    if (left.empty() || waited >= graceMs) break;
    nanosleep(&step, nullptr);
  }
  for (pid_t pid : left) {
    kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}
