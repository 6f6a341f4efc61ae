/*
 * Turns the one-word output of a prompt program into answers for queued questions, one prompt per
 * origin, all on the poll thread. Ask queues a question; if no prompt shows for that origin, Start
 * spawns the program with its standard output on a socket pair that OnPromptEvent reads. The first
 * word, the timer or the close event calls Decide, which answers the queue and may Start another
 * prompt for what is left. Closed then frees the Prompt, and ReapWhenEnded, OnPromptExit or Reap
 * collect the process; Shutdown kills and waits for every one still known.
 */
#include "Consent.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "AllowList.h"
#include "Log.h"
#include "ProcessHelper.h"
#include "vlweb.h"

extern char **environ;

const char Consent::kProgramName[] = "componentconsent";

namespace {

// The program prints one short word; anything longer is not an answer.
const size_t kMaxAnswer = 64;

// True only when the variable exists and is not empty, so "DISPLAY=" counts as no display.
bool Set(const char *name) {
  const char *v = getenv(name);
  return v != nullptr && v[0] != '\0';
}

}  // namespace

Consent::Consent(AllowList *store, std::string program)
    : store_(store), program_(std::move(program)) {}

Consent::~Consent() {
  Shutdown();
}

bool Consent::Available() const {
  return (Set("DISPLAY") || Set("WAYLAND_DISPLAY")) && access(program_.c_str(), X_OK) == 0;
}

bool Consent::Ask(const std::string &origin, const std::string &component, const std::string &kind,
                  Callback done) {
  // Programs that ended with no exit watch sit in ended_ and are collected here, at the next
  // question.
  Reap();
  if (mgr_ == nullptr || Denied(origin) || !Available()) return false;
  std::deque<Question> &q = waiting_[origin];
  q.push_back(Question{component, kind, std::move(done)});
  // While a prompt shows for this origin, the question only waits; Decide either answers it with
  // the shown one or starts a prompt for it.
  if (showing_.count(origin) != 0) {
    LogLog(CLogger::LOG_LEVEL_INFO, "consent: a call of %s (%s %s) waits for the prompt showing",
           origin.c_str(), kind.c_str(), component.c_str());
    return true;
  }
  // On failure the question just queued is taken back, so `done` is never called and false tells
  // the caller; an emptied queue is erased so waiting_ keeps no empty entries.
  if (Start(origin)) return true;
  q.pop_back();
  if (q.empty()) waiting_.erase(origin);
  return false;
}

bool Consent::Start(const std::string &origin) {
  // The shown question is always the front of its origin's queue; Decide pops it first.
  const Question &head = waiting_[origin].front();
  int sp[2];
  // Close-on-exec keeps the service's end out of the program; only the copy placed on standard
  // output survives exec.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) {
    LogLog(CLogger::LOG_LEVEL_ERROR, "consent: no socket pair: %s", strerror(errno));
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The program gets no input from the service.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, sp[1], 1);  // dup2 drops close-on-exec
  // The program is told the same limit that the connection's timer applies below.
  const std::string timeout = std::to_string(timeoutSeconds_);
  const char *argv[] = {program_.c_str(),       "--origin", origin.c_str(),    "--component",
                        head.component.c_str(), "--kind",   head.kind.c_str(), "--timeout",
                        timeout.c_str(),        nullptr};
  pid_t pid = -1;
  int rc =
      posix_spawn(&pid, program_.c_str(), &fa, nullptr, const_cast<char *const *>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the program's end at once, so the read end sees a close once the program has
  // exited.
  close(sp[1]);
  if (rc != 0) {
    LogLog(CLogger::LOG_LEVEL_ERROR, "consent: cannot start %s: %s", program_.c_str(),
           strerror(rc));
    close(sp[0]);
    return false;
  }

  std::unique_ptr<Prompt> p(new Prompt);
  p->owner = this;
  p->origin = origin;
  p->pid = pid;
  mg_add_sock_opts opts{};
  opts.user_data = p.get();
  p->conn = mg_add_sock_opt(mgr_, sp[0], OnPromptEvent, opts);
  // The program is already running here: it is sent SIGTERM and left in ended_ for a later Reap.
  if (p->conn == nullptr) {
    close(sp[0]);
    kill(pid, SIGTERM);
    ended_.push_back(pid);
    return false;
  }
  // With the default 60 s the timer fires 60 s after the start; Decide cancels it by setting 0.
  mg_set_timer(p->conn, mg_time() + timeoutSeconds_);
  LogLog(CLogger::LOG_LEVEL_INFO, "consent: asking the user about %s (%s %s), prompt %d",
         origin.c_str(), head.kind.c_str(), head.component.c_str(), static_cast<int>(pid));
  // showing_ only points at the Prompt; prompts_ owns it until its close event.
  showing_[origin] = p.get();
  prompts_.push_back(std::move(p));
  return true;
}

void Consent::OnPromptEvent(mg_connection *nc, int ev, void *) {
  // Closed and Shutdown clear user_data, so events arriving after them are ignored.
  Prompt *p = static_cast<Prompt *>(nc->user_data);
  if (p == nullptr) return;  // dropped by Shutdown
  Consent *self = p->owner;
  switch (ev) {
    case MG_EV_RECV: {
      // The buffer is always drained, even after a decision, so late output cannot pile up.
      p->output.append(nc->recv_mbuf.buf, nc->recv_mbuf.len);
      mbuf_remove(&nc->recv_mbuf, nc->recv_mbuf.len);
      if (p->decided) break;
      size_t nl = p->output.find('\n');
      // More bytes are awaited until a newline arrives or the output passes kMaxAnswer. For 70
      // bytes without a newline, min(npos, 64) takes the first 64, which match no word and deny.
      if (nl == std::string::npos && p->output.size() <= kMaxAnswer) break;
      // For "once\n", nl is 4 and word is "once".
      std::string word = p->output.substr(0, std::min(nl, kMaxAnswer));
      if (word == "once") {
        self->Decide(p, Decision::kAllowOnce, false);
      } else if (word == "always") {
        self->Decide(p, Decision::kAllowAlways, false);
      } else {
        // "deny", or anything else the program said.
        self->Decide(p, Decision::kDeny, true);
      }
      break;
    }
    case MG_EV_TIMER:
      if (!p->decided) {
        LogLog(CLogger::LOG_LEVEL_INFO, "consent: no answer about %s in %d s: denied",
               p->origin.c_str(), self->timeoutSeconds_);
        // The close that follows only frees the Prompt, because it is decided by then.
        kill(p->pid, SIGTERM);
        self->Decide(p, Decision::kDeny, true);
      }
      nc->flags |= MG_F_CLOSE_IMMEDIATELY;
      break;
    case MG_EV_CLOSE:
      self->Closed(p);
      break;
    default:
      break;
  }
}

void Consent::Decide(Prompt *p, Decision d, bool remember) {
  // Decided before anything else so the close event only frees; the origin leaves showing_ so a
  // new prompt may start for it.
  p->decided = true;
  mg_set_timer(p->conn, 0);
  showing_.erase(p->origin);
  const std::string origin = p->origin;
  std::deque<Question> &q = waiting_[origin];
  // The question shown, and the ones waiting for the same thing, get this
  // answer; "deny" and "always" settle every question of the origin.
  std::vector<std::pair<Callback, Decision>> answered;
  // For a queue [A, B, A] answered kAllowOnce, both A questions get the answer and B stays for its
  // own prompt; kDeny and kAllowAlways answer all three.
  Question shown = std::move(q.front());
  q.pop_front();
  answered.emplace_back(std::move(shown.done), d);
  std::deque<Question> rest;
  for (Question &w : q) {
    if (d != Decision::kAllowOnce || (w.component == shown.component && w.kind == shown.kind)) {
      answered.emplace_back(std::move(w.done), d);
    } else {
      rest.push_back(std::move(w));
    }
  }
  if (rest.empty()) {
    waiting_.erase(origin);
  } else {
    q = std::move(rest);
  }

  const char *word = d == Decision::kAllowOnce     ? "allowed once"
                     : d == Decision::kAllowAlways ? "always allowed"
                                                   : "denied";
  LogLog(CLogger::LOG_LEVEL_INFO, "consent: %s %s by the user", origin.c_str(), word);
  if (d == Decision::kAllowAlways) {
    std::string error;
    // A failed store is only logged; the callbacks still get kAllowAlways.
    if (!store_->Add(origin, &error)) {
      LogLog(CLogger::LOG_LEVEL_ERROR, "consent: cannot remember %s: %s", origin.c_str(),
             error.c_str());
    }
  }
  // A prompt closed with no output denies this time only, since Closed passes false unless the
  // output was "deny".
  if (d == Decision::kDeny && remember) denied_.insert(origin);

  // Questions left for another thing get a prompt of their own; when it
  // cannot be shown they are refused.
  auto left = waiting_.find(origin);
  // Start shows the new front of the remaining queue; if it cannot, those questions are refused
  // too.
  if (left != waiting_.end() && !Start(origin)) {
    for (Question &w : left->second) answered.emplace_back(std::move(w.done), Decision::kDeny);
    waiting_.erase(left);
  }
  // Callbacks last: they may ask again.
  for (auto &a : answered) {
    if (a.first) a.first(a.second);
  }
}

void Consent::Closed(Prompt *p) {
  if (!p->decided) {
    // An answer without its newline counts; a program that ended without
    // one (closed by the window manager, crashed) denies this time only.
    if (p->output == "once" || p->output == "always") {
      Decide(p, p->output == "once" ? Decision::kAllowOnce : Decision::kAllowAlways, false);
    } else {
      LogLog(CLogger::LOG_LEVEL_INFO, "consent: the prompt about %s ended without an answer",
             p->origin.c_str());
      Decide(p, Decision::kDeny, p->output == "deny");
    }
  }
  const pid_t pid = p->pid;
  // user_data is cleared before the erase deletes p; the pid is copied first because p is gone
  // after the loop.
  p->conn->user_data = nullptr;
  for (auto it = prompts_.begin(); it != prompts_.end(); ++it) {
    if (it->get() == p) {
      prompts_.erase(it);
      break;
    }
  }
  ReapWhenEnded(pid);
}

// The program's output ends a moment before the program does: it is reaped
// when it has ended rather than at the next question (which reaps it where
// there are no pidfds).
void Consent::ReapWhenEnded(pid_t pid) {
  // When TryReap returns -1 the exit is watched, and the watch's close event reaps it; without a
  // watch the pid waits in ended_ for Reap.
  if (TryReap(pid) != -1) return;
  // The pid travels inside the pointer value itself, so nothing is allocated or freed.
  void *data = reinterpret_cast<void *>(static_cast<intptr_t>(pid));
  if (WatchProcessExit(mgr_, pid, OnPromptExit, data) == nullptr) ended_.push_back(pid);
}

void Consent::OnPromptExit(mg_connection *nc, int ev, void *) {
  if (ev == MG_EV_CLOSE) TryReap(static_cast<pid_t>(reinterpret_cast<intptr_t>(nc->user_data)));
}

void Consent::Reap() {
  for (size_t i = 0; i < ended_.size();) {
    int status;
    pid_t r = waitpid(ended_[i], &status, WNOHANG);
    // Reaped, or not a child of this process (ECHILD): removed by moving the last entry into slot
    // i, which is then checked again; a still-running program (r == 0) stays.
    if (r == ended_[i] || (r < 0 && errno == ECHILD)) {
      ended_[i] = ended_.back();
      ended_.pop_back();
    } else {
      ++i;
    }
  }
}

void Consent::Shutdown() {
  for (std::unique_ptr<Prompt> &p : prompts_) {
    if (p->conn) {
      p->conn->user_data = nullptr;
      p->conn->flags |= MG_F_CLOSE_IMMEDIATELY;
    }
    // Decided programs are not signalled, but are still waited for below.
    if (!p->decided) kill(p->pid, SIGTERM);
    ended_.push_back(p->pid);
  }
  prompts_.clear();
  showing_.clear();
  waiting_.clear();
  // Blocking waits, retried on EINTR; this is the only place that waits without WNOHANG.
  for (pid_t pid : ended_) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ended_.clear();
}
