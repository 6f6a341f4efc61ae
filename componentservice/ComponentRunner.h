// ComponentRunner: runs components away from the network loop.
//
// Library components run in component hosts (ComponentHost.h), one long-lived
// process per library: calls of one library run one at a time in arrival
// order, different libraries side by side, and a library's globals live from
// call to call. The next few waiting calls are written to the host behind
// the running one (it reads and runs them in order), so it goes on without
// waiting for the loop. A host that dies answers its running call with a
// failure; the calls written behind it never started and go to a fresh host
// started for them. Process components are started with
// posix_spawn and fed through their two shared-memory segments (ShareMem.h);
// as both keys come from the program's path, calls of one program run one at
// a time, and at most kMaxRunningChildren programs run at once. Calls that
// cannot start wait in arrival order; past kMaxWaitingCalls waiting calls a
// new call is answered at once with kBusy.
//
// Everything happens on the network loop's thread: each child's end is
// watched through a pidfd (or, where the kernel has none, a SIGCHLD
// self-pipe), each host through its socket, all as connections of the
// manager given to Attach. Nothing here blocks except Shutdown.
//
// Callbacks: `done` runs exactly once per call (never after Shutdown) with
// ok = the component succeeded and `out` its raw output text (any encoding)
// or a failure text; `progress` runs for each progress text of a library
// call. Both run on the loop thread, possibly before Run* returns.
#ifndef COMPONENTRUNNER_H
#define COMPONENTRUNNER_H

#include <stddef.h>
#include <sys/types.h>

#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

struct mg_connection;
struct mg_mgr;

// Failure texts of a call.
extern const char kParamsError[];       // "params error"
extern const char kLoadFailed[];        // "动态库加载失败:" + name
extern const char kNoEntry[];           // "未找到入口函数"
extern const char kStartFailed[];       // P + " 进程启动失败"
extern const char kKilledBySignal[];    // "进程被信号终止:" + signal
extern const char kExitedWithStatus[];  // "进程异常退出:" + status (a host that ended)
extern const char kBusy[];              // too many calls waiting
extern const char kTimedOut[];          // the call passed the time limit

// "进程被信号终止:11 (SIGSEGV)" or "进程异常退出:3" for a wait status.
std::string DescribeEnd(int status);

class ComponentRunner {
 public:
  using DoneFn = std::function<void(bool ok, const std::string &out)>;
  using ProgressFn = std::function<void(const char *text, size_t len)>;

  static constexpr size_t kMaxRunningChildren = 16;
  static constexpr size_t kMaxWaitingCalls = 64;

  // `dir`: the folder of the service's executable (libraries "<dir>/<name>.so",
  // programs "<dir>/components/<name>").
  explicit ComponentRunner(const std::string &dir);
  ~ComponentRunner();  // Shutdown()
  ComponentRunner(const ComponentRunner &) = delete;
  ComponentRunner &operator=(const ComponentRunner &) = delete;

  // The manager whose loop watches hosts and children; once, before any call.
  void Attach(mg_mgr *mgr);
  mg_mgr *Manager() const { return mgr_; }

  // Calls running longer than this are ended (host or child killed) and
  // answered with kTimedOut. 0 (the default): no limit.
  void SetCallTimeoutSeconds(int seconds) { timeoutSeconds_ = seconds; }
  // Watch children through SIGCHLD even where pidfds exist (for tests).
  void SetUseSignalWatch(bool on) { forceSignalWatch_ = on; }

  // Calls VLEntry of library `component` with `request`. `progress` may be
  // empty (the component then gets no progress callback).
  void RunLibrary(const std::string &component, const std::string &request, ProgressFn progress,
                  DoneFn done);
  // Runs program `component` with `params` in its parameter segment.
  void RunProcess(const std::string &component, const std::string &params, DoneFn done);

  // Calls running or waiting.
  size_t Active() const;

  // Terminates every host and child (SIGTERM, then SIGKILL after a grace
  // time), removes their segments and drops waiting calls without answering.
  // Blocks for at most about two seconds. Idempotent.
  void Shutdown();

  // Watched process: a host or a running program.
  struct Watched {
    virtual ~Watched() = default;
    ComponentRunner *runner = nullptr;
    pid_t pid = 0;
    mg_connection *pidConn = nullptr;  // pidfd connection, or null (SIGCHLD watch)
    virtual void Ended(int status) = 0;
  };

 private:
  struct Call;
  struct Host;
  struct Child;

  static void OnControlEvent(mg_connection *nc, int ev, void *data);
  static void OnPidEvent(mg_connection *nc, int ev, void *data);
  static void OnHostEvent(mg_connection *nc, int ev, void *data);

  bool Watch(Watched *w);
  void Unwatch(Watched *w);
  void CheckSignalWatched();
  void CheckDeadlines();
  void ArmTimer();
  void Finish(std::unique_ptr<Call> call, bool ok, const std::string &out);

  void StartNext(Host *h);
  bool SpawnHost(Host *h);
  void SendCall(Host *h, const Call &call);  // a call's frame to the host
  void PromoteAhead(Host *h);                // the next call sent ahead becomes current
  void ReadHost(Host *h, size_t want);       // up to `want` more bytes into the host's buffer
  void HostFrames(Host *h);
  void DrainHostSocket(Host *h);
  void CloseHostSocket(Host *h);
  void HostEnded(Host *h, int status);

  void PumpProcesses();
  void StartChild(std::unique_ptr<Call> call);
  void ChildEnded(Child *c, int status);

  std::string dir_;
  mg_mgr *mgr_ = nullptr;
  mg_connection *ctl_ = nullptr;  // SIGCHLD pipe and time limits
  int ctlWrite_ = -1;             // writing end of the SIGCHLD pipe
  int timeoutSeconds_ = 0;
  bool forceSignalWatch_ = false;
  bool signalWatchInstalled_ = false;
  bool shutDown_ = false;
  size_t waiting_ = 0;  // calls waiting in any queue
  std::map<std::string, std::unique_ptr<Host>> hosts_;
  std::list<std::unique_ptr<Child>> children_;
  std::deque<std::unique_ptr<Call>> procWaiting_;
  std::set<std::string> busyPaths_;  // programs running
  std::set<Watched *> signalWatched_;
};

#endif  // COMPONENTRUNNER_H
