#include "ComponentRunner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "ComponentHost.h"
#include "HostProtocol.h"
#include "Log.h"
#include "ProcessHelper.h"
#include "ShareMem.h"
#include "vlweb.h"

const char kParamsError[] = "params error";
const char kLoadFailed[] = "动态库加载失败:";
const char kNoEntry[] = "未找到入口函数";
const char kStartFailed[] = " 进程启动失败";
const char kKilledBySignal[] = "进程被信号终止:";
const char kExitedWithStatus[] = "进程异常退出:";
const char kBusy[] = "服务繁忙:等待运行的组件过多,请稍后重试";
const char kTimedOut[] = "组件运行超时,已被终止";

namespace {

const int kLogDebug = CLogger::LOG_LEVEL_DEBUG;
const int kLogWarn = CLogger::LOG_LEVEL_WARN;
const int kLogError = CLogger::LOG_LEVEL_ERROR;

// Reads of a host's socket beside the loop's: the slice asked for at once,
// and the most one event takes (a 10 MiB result still comes in a few passes
// rather than holding up the loop).
const size_t kHostReadChunk = 64 * 1024;
const size_t kMaxPullPerEvent = 1024 * 1024;

// Calls of one library written to its host at once: the one running and
// those behind it, so that the host goes from one call to the next without
// waiting for the loop to take up its answer.
const size_t kHostPipelineDepth = 4;

// Grace time of a child asked to end at shutdown before it is killed.
const int kStopGraceMs = 2000;

// Writing end of the SIGCHLD pipe, for the handler.
volatile int g_sigchldFd = -1;

void OnSigchld(int) {
  int saved = errno;
  if (g_sigchldFd >= 0) {
    ssize_t ignored = write(g_sigchldFd, "c", 1);
    (void)ignored;
  }
  errno = saved;
}

std::string ExecutablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("componentservice");
}

}  // namespace

std::string DescribeEnd(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    std::string text = kKilledBySignal + std::to_string(sig);
    const char *abbrev = sigabbrev_np(sig);
    if (abbrev) text += std::string(" (SIG") + abbrev + ")";
    return text;
  }
  return kExitedWithStatus + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : status);
}

// ---- Records ---------------------------------------------------------------

struct ComponentRunner::Call {
  std::string component;
  std::string text;  // request (library) or params (program)
  std::string path;  // program path
  ProgressFn progress;
  DoneFn done;
  double deadline = 0;  // absolute; 0 = none
};

struct ComponentRunner::Host : Watched {
  std::string component;
  std::string path;
  mg_connection *sock = nullptr;  // service's end of the socket pair
  std::deque<std::unique_ptr<Call>> waiting;
  std::unique_ptr<Call> current;            // running in the host
  std::deque<std::unique_ptr<Call>> ahead;  // sent behind it, not started (counted as waiting)
  bool unusable = false;                    // sent a load failure and is ending
  bool timedOut = false;                    // killed for the time limit
  void Ended(int status) override { runner->HostEnded(this, status); }
};

struct ComponentRunner::Child : Watched {
  std::unique_ptr<Call> call;
  ShareMem param;
  ShareMem result;
  char *resultArea = nullptr;
  bool timedOut = false;
  explicit Child(const std::string &path)
      : param(path, kParamSegmentId), result(path, kResultSegmentId) {}
  void Ended(int status) override { runner->ChildEnded(this, status); }
};

// ---- Life --------------------------------------------------------------------

ComponentRunner::ComponentRunner(const std::string &dir) : dir_(dir) {}

ComponentRunner::~ComponentRunner() {
  Shutdown();
}

void ComponentRunner::Attach(mg_mgr *mgr) {
  if (mgr_ != nullptr || mgr == nullptr) return;
  mgr_ = mgr;
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sp) != 0) {
    LogLog(kLogError, "component runner: no control pair: %s", strerror(errno));
    return;
  }
  ctl_ = mg_add_sock(mgr_, sp[1], OnControlEvent);
  if (ctl_ == nullptr) {
    close(sp[0]);
    return;
  }
  ctl_->user_data = this;
  ctlWrite_ = sp[0];
}

size_t ComponentRunner::Active() const {
  return waiting_ + children_.size() + [this] {
    size_t n = 0;
    for (const auto &h : hosts_) n += h.second->current ? 1 : 0;
    return n;
  }();
}

void ComponentRunner::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  std::vector<pid_t> pids;
  for (auto &h : hosts_) {
    CloseHostSocket(h.second.get());
    Unwatch(h.second.get());
    if (h.second->pid > 0) pids.push_back(h.second->pid);
    if (h.second->current) {
      LogLog(kLogWarn, "stopping: request to %s dropped: %s", h.first.c_str(),
             h.second->current->text.c_str());
    }
  }
  for (auto &c : children_) {
    Unwatch(c.get());
    if (c->pid > 0) pids.push_back(c->pid);
    LogLog(kLogWarn, "stopping: process component %s ended", c->call->path.c_str());
  }
  StopChildren(pids, kStopGraceMs);
  children_.clear();  // removes every segment
  hosts_.clear();
  procWaiting_.clear();
  busyPaths_.clear();
  waiting_ = 0;
  if (ctl_ != nullptr) {
    ctl_->user_data = nullptr;
    ctl_->flags |= MG_F_CLOSE_IMMEDIATELY;
    ctl_ = nullptr;
  }
  if (signalWatchInstalled_) {
    signal(SIGCHLD, SIG_DFL);
    g_sigchldFd = -1;
    signalWatchInstalled_ = false;
  }
  if (ctlWrite_ >= 0) close(ctlWrite_);
  ctlWrite_ = -1;
}

// ---- Watching children --------------------------------------------------------

bool ComponentRunner::Watch(Watched *w) {
  w->runner = this;
  w->pidConn = forceSignalWatch_ ? nullptr : WatchProcessExit(mgr_, w->pid, OnPidEvent, w);
  if (w->pidConn != nullptr) return true;
  if (!signalWatchInstalled_ && ctlWrite_ >= 0) {
    g_sigchldFd = ctlWrite_;
    struct sigaction sa {};
    sa.sa_handler = OnSigchld;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    signalWatchInstalled_ = true;
  }
  signalWatched_.insert(w);
  // It may have ended before the handler was there.
  if (ctlWrite_ >= 0) OnSigchld(SIGCHLD);
  return true;
}

void ComponentRunner::Unwatch(Watched *w) {
  signalWatched_.erase(w);
  if (w->pidConn != nullptr) {
    w->pidConn->user_data = nullptr;
    w->pidConn->flags |= MG_F_CLOSE_IMMEDIATELY;
    w->pidConn = nullptr;
  }
}

void ComponentRunner::OnPidEvent(mg_connection *nc, int ev, void *) {
  if (ev != MG_EV_CLOSE || nc->user_data == nullptr) return;
  Watched *w = static_cast<Watched *>(nc->user_data);
  nc->user_data = nullptr;
  w->pidConn = nullptr;
  int status = TryReap(w->pid);
  if (status == -1) {
    // Closed for another reason (the manager going away): keep watching.
    w->runner->signalWatched_.insert(w);
    return;
  }
  w->pid = 0;
  w->Ended(status);
}

void ComponentRunner::CheckSignalWatched() {
  std::vector<std::pair<Watched *, int>> ended;
  for (Watched *w : signalWatched_) {
    int status = TryReap(w->pid);
    if (status != -1) ended.emplace_back(w, status);
  }
  for (auto &e : ended) {
    signalWatched_.erase(e.first);
    e.first->pid = 0;
    e.first->Ended(e.second);
  }
}

void ComponentRunner::OnControlEvent(mg_connection *nc, int ev, void *) {
  ComponentRunner *self = static_cast<ComponentRunner *>(nc->user_data);
  if (self == nullptr) return;
  switch (ev) {
    case MG_EV_RECV:
      mbuf_remove(&nc->recv_mbuf, nc->recv_mbuf.len);
      self->CheckSignalWatched();
      break;
    case MG_EV_TIMER:
      self->CheckDeadlines();
      break;
    case MG_EV_CLOSE:
      self->ctl_ = nullptr;
      break;
    default:
      break;
  }
}

// ---- Time limit ---------------------------------------------------------------

void ComponentRunner::ArmTimer() {
  if (ctl_ == nullptr) return;
  double next = 0;
  auto consider = [&next](const Call *c) {
    if (c != nullptr && c->deadline > 0 && (next == 0 || c->deadline < next)) next = c->deadline;
  };
  for (auto &h : hosts_) {
    if (!h.second->timedOut) consider(h.second->current.get());
  }
  for (auto &c : children_) {
    if (!c->timedOut) consider(c->call.get());
  }
  mg_set_timer(ctl_, next);
}

void ComponentRunner::CheckDeadlines() {
  const double now = mg_time();
  for (auto &h : hosts_) {
    Host *host = h.second.get();
    if (host->current && host->current->deadline > 0 && now >= host->current->deadline &&
        !host->timedOut && host->pid > 0) {
      LogLog(kLogError, "%s passed its time limit of %d s; host killed; request: %s",
             host->component.c_str(), timeoutSeconds_, host->current->text.c_str());
      host->timedOut = true;
      kill(host->pid, SIGKILL);
    }
  }
  for (auto &c : children_) {
    if (c->call->deadline > 0 && now >= c->call->deadline && !c->timedOut && c->pid > 0) {
      LogLog(kLogError, "%s passed its time limit of %d s; killed", c->call->path.c_str(),
             timeoutSeconds_);
      c->timedOut = true;
      kill(c->pid, SIGKILL);
    }
  }
  ArmTimer();
}

void ComponentRunner::Finish(std::unique_ptr<Call> call, bool ok, const std::string &out) {
  if (call && call->done) call->done(ok, out);
}

// ---- Library components ---------------------------------------------------------

void ComponentRunner::RunLibrary(const std::string &component, const std::string &request,
                                 ProgressFn progress, DoneFn done) {
  std::unique_ptr<Call> call(new Call);
  call->component = component;
  call->text = request;
  call->progress = std::move(progress);
  call->done = std::move(done);
  if (shutDown_ || mgr_ == nullptr) {
    Finish(std::move(call), false, std::string(kLoadFailed) + component);
    return;
  }
  std::unique_ptr<Host> &slot = hosts_[component];
  if (!slot) {
    slot.reset(new Host);
    slot->runner = this;
    slot->component = component;
    slot->path = dir_ + "/" + component + ".so";
  }
  Host *h = slot.get();
  const bool idle = !h->current && h->waiting.empty() && !h->unusable;
  if (!idle && waiting_ >= kMaxWaitingCalls) {
    LogLog(kLogWarn, "busy: %zu calls waiting; refused a call of %s", waiting_, component.c_str());
    Finish(std::move(call), false, kBusy);
    return;
  }
  h->waiting.push_back(std::move(call));
  ++waiting_;
  StartNext(h);
}

bool ComponentRunner::SpawnHost(Host *h) {
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return false;
  static const std::string exe = ExecutablePath();
  pid_t pid = 0;
  // /proc/self/exe rather than the path: the service's own image, even when
  // its file has been replaced since it started.
  int rc = SpawnProgram("/proc/self/exe", {exe, kComponentHostArg, h->path}, sp[1],
                        kComponentHostFd, pid);
  close(sp[1]);
  if (rc != 0) {
    LogLog(kLogError, "cannot start the host of %s: %s", h->component.c_str(), strerror(rc));
    close(sp[0]);
    return false;
  }
  h->pid = pid;
  h->sock = mg_add_sock(mgr_, sp[0], OnHostEvent);
  if (h->sock == nullptr) {
    StopChildren({pid}, 0);
    h->pid = 0;
    return false;
  }
  h->sock->user_data = h;
  Watch(h);
  LogLog(kLogDebug, "host of %s started: pid %d", h->component.c_str(), static_cast<int>(pid));
  return true;
}

void ComponentRunner::StartNext(Host *h) {
  // A host whose socket has closed is ending: calls wait for the fresh one
  // rather than being sent nowhere and answered with its end.
  while (!h->waiting.empty() && !h->unusable && !shutDown_ && (h->pid == 0 || h->sock) &&
         h->ahead.size() + (h->current ? 1 : 0) < kHostPipelineDepth) {
    if (h->pid == 0 && !SpawnHost(h)) {
      std::unique_ptr<Call> call = std::move(h->waiting.front());
      h->waiting.pop_front();
      --waiting_;
      Finish(std::move(call), false, std::string(kLoadFailed) + h->component);
      continue;
    }
    std::unique_ptr<Call> call = std::move(h->waiting.front());
    h->waiting.pop_front();
    SendCall(h, *call);
    if (h->current) {
      h->ahead.push_back(std::move(call));
      continue;
    }
    h->current = std::move(call);
    --waiting_;
    if (timeoutSeconds_ > 0) h->current->deadline = mg_time() + timeoutSeconds_;
    ArmTimer();
  }
}

void ComponentRunner::PromoteAhead(Host *h) {
  if (h->current || h->ahead.empty()) return;
  h->current = std::move(h->ahead.front());
  h->ahead.pop_front();
  --waiting_;
  // The host starts it as it ends the one before: its time runs from now.
  if (timeoutSeconds_ > 0) h->current->deadline = mg_time() + timeoutSeconds_;
}

void ComponentRunner::SendCall(Host *h, const Call &call) {
  if (h->sock == nullptr) return;
  const std::string &text = call.text;
  std::string frame;
  frame.reserve(kHostFrameHead + 1 + text.size());
  const char wantsProgress = call.progress ? '\1' : '\0';
  AppendHostFrame(frame, kHostCall, &wantsProgress, 1);
  frame += text;
  const uint32_t payloadLen = static_cast<uint32_t>(1 + text.size());
  memcpy(&frame[sizeof(uint32_t)], &payloadLen, sizeof(payloadLen));
  // Straight into the socket when nothing is queued before it: the host
  // starts the call now rather than after the loop's next pass.
  size_t sent = 0;
  if (h->sock->send_mbuf.len == 0) {
    ssize_t n;
    do {
      n = send(h->sock->sock, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n > 0) sent = static_cast<size_t>(n);
    // The host has already ended (a library it could not load ends it before
    // it reads its first call). Queued, the frame would make the loop's next
    // write fail and close the socket before the host's last frames are read;
    // the end notice answers the call from them instead.
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return;
  }
  if (sent < frame.size()) {
    mg_send(h->sock, frame.data() + sent, static_cast<int>(frame.size() - sent));
  }
}

void ComponentRunner::ReadHost(Host *h, size_t want) {
  mbuf *io = &h->sock->recv_mbuf;
  while (want > 0) {
    const size_t chunk = want < kHostReadChunk ? want : kHostReadChunk;
    if (io->size - io->len < chunk) mbuf_resize(io, io->len + chunk);
    if (io->size - io->len < chunk) return;  // no memory: the loop's reads go on
    ssize_t n = recv(h->sock->sock, io->buf + io->len, chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    io->len += static_cast<size_t>(n);
    want -= static_cast<size_t>(n) < want ? static_cast<size_t>(n) : want;
  }
}

void ComponentRunner::OnHostEvent(mg_connection *nc, int ev, void *) {
  Host *h = static_cast<Host *>(nc->user_data);
  if (h == nullptr) return;
  if (ev == MG_EV_RECV) {
    h->runner->HostFrames(h);
  } else if (ev == MG_EV_CLOSE) {
    // The host closed its end: it has ended or is ending. Its end is
    // answered from the exit notice, which carries the status; a host that
    // closed the socket but lives on is ended here.
    h->sock = nullptr;
    if (h->pid > 0) kill(h->pid, SIGKILL);
  }
}

void ComponentRunner::HostFrames(Host *h) {
  if (h->sock == nullptr) return;
  mbuf *io = &h->sock->recv_mbuf;
  size_t used = 0;
  bool pulled = false;
  for (;;) {
    uint32_t type = 0;
    const char *payload = nullptr;
    size_t len = 0, frameLen = 0;
    int r = PeekHostFrame(io->buf + used, io->len - used, type, payload, len, frameLen);
    if (r == 0 && io->len - used >= kHostFrameHead && !pulled) {
      // The loop reads a socket in small slices, one per pass; take the rest
      // of this frame (within a bound per event) now.
      uint32_t head[2];
      memcpy(head, io->buf + used, sizeof(head));
      const size_t missing = kHostFrameHead + head[1] - (io->len - used);
      pulled = true;
      ReadHost(h, missing < kMaxPullPerEvent ? missing : kMaxPullPerEvent);
      continue;
    }
    if (r == 0) break;
    if (r < 0 || (type == kHostResult && len < sizeof(int32_t))) {
      LogLog(kLogError, "host of %s sent a malformed frame; killed", h->component.c_str());
      if (h->pid > 0) kill(h->pid, SIGKILL);
      used = io->len;
      break;
    }
    used += frameLen;
    switch (type) {
      case kHostProgress:
        if (h->current && h->current->progress) h->current->progress(payload, len);
        break;
      case kHostResult: {
        int32_t rc;
        memcpy(&rc, payload, sizeof(rc));
        std::string out(payload + sizeof(rc), len - sizeof(rc));
        std::unique_ptr<Call> call = std::move(h->current);
        PromoteAhead(h);
        Finish(std::move(call), rc == 0, out);
        break;
      }
      case kHostLoadFailed:
      case kHostNoEntry: {
        const std::string why(payload, len);
        h->unusable = true;
        if (type == kHostLoadFailed) {
          LogLog(kLogError, "动态库加载失败:%s (%s)", h->component.c_str(), why.c_str());
        } else {
          LogLog(kLogError, "未找到入口函数：%s,动态库:%s", "VLEntry", h->component.c_str());
        }
        std::unique_ptr<Call> call = std::move(h->current);
        Finish(std::move(call), false,
               type == kHostLoadFailed ? std::string(kLoadFailed) + h->component : kNoEntry);
        break;
      }
      default:
        break;
    }
  }
  // The callbacks above never close this connection; `io` is still valid.
  if (used > 0) mbuf_remove(io, used);
  StartNext(h);
}

void ComponentRunner::DrainHostSocket(Host *h) {
  if (h->sock == nullptr) return;
  ReadHost(h, SIZE_MAX);
  HostFrames(h);
}

void ComponentRunner::CloseHostSocket(Host *h) {
  if (h->sock == nullptr) return;
  h->sock->user_data = nullptr;
  h->sock->flags |= MG_F_CLOSE_IMMEDIATELY;
  h->sock = nullptr;
}

void ComponentRunner::HostEnded(Host *h, int status) {
  // Everything the host wrote before it ended is still in the socket.
  const bool wasUnusable = h->unusable;
  h->unusable = true;  // no call may start on the dead host while draining
  DrainHostSocket(h);
  CloseHostSocket(h);
  h->unusable = false;
  if (h->current) {
    const std::string what = h->timedOut ? std::string(kTimedOut) : DescribeEnd(status);
    LogLog(kLogError, "%s: host ended during a call (%s); request: %s", h->component.c_str(),
           DescribeEnd(status).c_str(), h->current->text.c_str());
    std::unique_ptr<Call> call = std::move(h->current);
    Finish(std::move(call), false, what);
  } else if (!wasUnusable) {
    LogLog(kLogWarn, "%s: idle host ended (%s)", h->component.c_str(), DescribeEnd(status).c_str());
  }
  // Calls sent behind the one that ended never started: a fresh host takes
  // them, first and in order.
  while (!h->ahead.empty()) {
    h->waiting.push_front(std::move(h->ahead.back()));
    h->ahead.pop_back();
  }
  h->timedOut = false;
  ArmTimer();
  StartNext(h);
}

// ---- Process components ---------------------------------------------------------

void ComponentRunner::RunProcess(const std::string &component, const std::string &params,
                                 DoneFn done) {
  std::unique_ptr<Call> call(new Call);
  call->component = component;
  call->text = params;
  call->path = dir_ + "/components/" + component;
  call->done = std::move(done);
  if (shutDown_ || mgr_ == nullptr) {
    const std::string text = call->path + kStartFailed;
    Finish(std::move(call), false, text);
    return;
  }
  const bool canStart = children_.size() < kMaxRunningChildren && busyPaths_.count(call->path) == 0;
  if (!canStart && waiting_ >= kMaxWaitingCalls) {
    LogLog(kLogWarn, "busy: %zu calls waiting; refused %s", waiting_, call->path.c_str());
    Finish(std::move(call), false, kBusy);
    return;
  }
  procWaiting_.push_back(std::move(call));
  ++waiting_;
  PumpProcesses();
}

void ComponentRunner::PumpProcesses() {
  for (auto it = procWaiting_.begin();
       it != procWaiting_.end() && children_.size() < kMaxRunningChildren && !shutDown_;) {
    if (busyPaths_.count((*it)->path) != 0) {
      ++it;
      continue;
    }
    std::unique_ptr<Call> call = std::move(*it);
    it = procWaiting_.erase(it);
    --waiting_;
    StartChild(std::move(call));
    // StartChild may answer at once, and an answer may queue more calls:
    // start over from the front to keep arrival order.
    it = procWaiting_.begin();
  }
}

void ComponentRunner::StartChild(std::unique_ptr<Call> call) {
  const std::string path = call->path;
  LogLog(kLogDebug, "process component: %s", path.c_str());
  printf("path=%s\n", path.c_str());

  std::unique_ptr<Child> c(new Child(path));
  const size_t paramLen = call->text.size();
  char *paramArea = c->param.Create(paramLen + 1);
  // A fresh segment is zero-filled by the kernel, and Create never reuses an
  // old one, so the result area needs no clearing of its own.
  c->resultArea = paramArea ? c->result.Create(kResultBufferSize) : nullptr;
  if (paramArea == nullptr || c->resultArea == nullptr) {
    const ShareMem &failed = paramArea == nullptr ? c->param : c->result;
    LogLog(kLogError, "no shared memory for %s: %s", path.c_str(), failed.Error().c_str());
    Finish(std::move(call), false, path + kStartFailed);
    return;
  }
  memcpy(paramArea, call->text.c_str(), paramLen + 1);

  const char *slash = strrchr(path.c_str(), '/');
  pid_t pid = 0;
  int rc = SpawnProgram(path, {slash ? slash + 1 : path, path}, -1, -1, pid);
  if (rc != 0) {
    // As a child that could not exec would have ended: no output, status 127.
    LogLog(kLogError, "CreateProcess failed : %s, %s", path.c_str(), strerror(rc));
    Finish(std::move(call), false, "");
    return;
  }
  c->pid = pid;
  c->call = std::move(call);
  if (timeoutSeconds_ > 0) c->call->deadline = mg_time() + timeoutSeconds_;
  busyPaths_.insert(path);
  Child *raw = c.get();
  children_.push_back(std::move(c));
  Watch(raw);
  ArmTimer();
}

void ComponentRunner::ChildEnded(Child *c, int status) {
  const std::string &path = c->call->path;
  std::string out(c->resultArea, strnlen(c->resultArea, kResultBufferSize));
  bool ok = false;
  if (c->timedOut) {
    out = kTimedOut;
  } else if (WIFEXITED(status)) {
    ok = WEXITSTATUS(status) == 0;
    LogLog(kLogDebug, "%s exited with status %d", path.c_str(), WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    LogLog(kLogError, "%s ended by signal %d", path.c_str(), WTERMSIG(status));
    if (out.empty()) out = DescribeEnd(status);
  }
  c->param.Delete();
  c->result.Delete();
  busyPaths_.erase(path);
  std::unique_ptr<Call> call = std::move(c->call);
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (it->get() == c) {
      children_.erase(it);
      break;
    }
  }
  Finish(std::move(call), ok, out);
  ArmTimer();
  PumpProcesses();
}
