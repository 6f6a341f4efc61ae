#include "ProcessHelper.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Tools.h"

// Writes all of `text` to fd; async-signal-safe (used between fork and exec).
static void WriteAll(int fd, const char *text, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

bool ProcessHelper::Create(const char *path, const char *arg) {
  const char *slash = strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;

  // Everything the child may need after a failed exec is prepared here: after
  // fork only async-signal-safe calls are allowed (the service has threads).
  std::string record;
  if (!failureLog_.empty()) {
    MkMulDir_FilePath(failureLog_.c_str());
    record = TimeNowStr() + " << ERROR >> CreateProcess failed : " + path + ", ";
  }

  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The network layer ignores SIGPIPE; an ignored signal stays ignored across
    // exec, so give the component the default back.
    signal(SIGPIPE, SIG_DFL);
    execl(path, name, arg, static_cast<char *>(nullptr));
    int err = errno;
    if (!record.empty()) {
      int fd =
          open(failureLog_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        const char *reason = strerror(err);
        WriteAll(fd, record.data(), record.size());
        WriteAll(fd, reason, strlen(reason));
        WriteAll(fd, "\r\n", 2);
        close(fd);
      }
    }
    _exit(kExecFailedStatus);
  }
  pid_ = pid;
  return true;
}

long ProcessHelper::Wait(int /*timeout*/, volatile sig_atomic_t *stop) {
  if (pid_ <= 0) return -1;
  int status = 0;
  bool signalled = false;
  pid_t r;
  for (;;) {
    if (stop != nullptr && *stop != 0 && !signalled) {
      kill(pid_, SIGTERM);
      signalled = true;
    }
    r = waitpid(pid_, &status, 0);
    if (r >= 0 || errno != EINTR) break;
  }
  pid_ = -1;
  return r < 0 ? -1 : status;
}
