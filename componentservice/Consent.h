// Consent: asks the user whether a web origin nobody configured may run a
// component, without ever blocking the poll loop.
//
// A question starts the prompt program (componentconsent, beside the
// service's executable) with posix_spawn; its standard output is one end of a
// socket pair that the network layer polls like any connection. The program
// prints one word, "once", "always" or "deny", and ends. The answer reaches
// the callbacks on the poll thread:
// - "always" is stored in the AllowList (and so survives a restart);
// - "deny", no answer within the time limit, or a prompt that could not be
//   shown deny; an explicit or timed-out deny is remembered for the origin
//   until the service ends, so a page cannot flood the user with prompts.
// One prompt per origin at a time: further questions of the same origin
// wait. When the prompt ends, every waiting question asking for the same
// thing gets the same answer; the others get a prompt of their own, except
// after "deny" or "always", which settle the origin.
//
// Ownership: the Consent keeps a pointer to the AllowList and to the manager
// (set by Attach); both must outlive it. Callbacks are owned until called,
// and each is called exactly once, unless Shutdown drops it.
#ifndef CONSENT_H
#define CONSENT_H

#include <sys/types.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class AllowList;
struct mg_connection;
struct mg_mgr;

class Consent {
 public:
  enum class Decision { kAllowOnce, kAllowAlways, kDeny };
  using Callback = std::function<void(Decision)>;

  static const int kDefaultTimeoutSeconds = 60;
  static const char kProgramName[];  // "componentconsent"

  // `program`: path of the prompt program.
  Consent(AllowList *store, std::string program);
  ~Consent();
  Consent(const Consent &) = delete;
  Consent &operator=(const Consent &) = delete;

  // The manager whose poll loop watches the prompts. Before the first Ask.
  void Attach(mg_mgr *mgr) { mgr_ = mgr; }
  void SetTimeoutSeconds(int seconds) { timeoutSeconds_ = seconds; }

  // True when a prompt can be shown at all: a graphical session (DISPLAY or
  // WAYLAND_DISPLAY set and not empty) and an executable prompt program.
  bool Available() const;

  // True when the user denied `origin` (or let its prompt time out) since the
  // service started.
  bool Denied(const std::string &origin) const { return denied_.count(origin) != 0; }

  // Asks whether `origin` may run `component` of `kind` (texts shown to the
  // user). Returns false, without calling `done`, when no prompt can be
  // shown (not Available, origin denied, the program cannot be started);
  // else `done` is called later on the poll thread. Does not block.
  bool Ask(const std::string &origin, const std::string &component, const std::string &kind,
           Callback done);

  // Prompts showing now.
  size_t PromptCount() const { return showing_.size(); }

  // Ends every prompt (SIGTERM, then waits for it) and drops every question
  // without calling its callback. Idempotent.
  void Shutdown();

 private:
  struct Question {
    std::string component;
    std::string kind;
    Callback done;
  };
  struct Prompt {
    Consent *owner;
    std::string origin;
    pid_t pid = -1;
    mg_connection *conn = nullptr;  // the program's standard output; user_data = this
    std::string output;             // read so far
    bool decided = false;           // callbacks called; only the close is awaited
  };

  static void OnPromptEvent(mg_connection *nc, int ev, void *ev_data);
  static void OnPromptExit(mg_connection *nc, int ev, void *ev_data);
  bool Start(const std::string &origin);
  void Decide(Prompt *p, Decision d, bool remember);
  void Closed(Prompt *p);
  void ReapWhenEnded(pid_t pid);
  void Reap();

  AllowList *store_;
  std::string program_;
  mg_mgr *mgr_ = nullptr;
  int timeoutSeconds_ = kDefaultTimeoutSeconds;
  std::set<std::string> denied_;                         // until the service ends
  std::map<std::string, std::deque<Question>> waiting_;  // by origin; front = shown
  std::map<std::string, Prompt *> showing_;              // undecided, by origin
  std::vector<std::unique_ptr<Prompt>> prompts_;         // until their close event
  std::vector<pid_t> ended_;  // programs not reaped yet, without a pidfd watching them
};

#endif  // CONSENT_H
