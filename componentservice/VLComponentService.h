// CVLComponentService: the component dispatcher.
//
// A component request is one JSON object:
//   {"action": "dll"|"so"|"exe", "component": "<name>", "params": "<text>", ...}
// Member names are matched in any letter case; the first occurrence counts.
// "dll"/"so" runs the library "<dir>/<name>.so" (VLEntry, see
// include/vlcomponent.h) in a component host process of its own; "exe" runs
// "<dir>/components/<name>" as a child process fed through shared memory
// (ipc/ShareMem.h). <dir> is the folder of the service's executable. How calls
// are scheduled is ComponentRunner.h. The reply is always one result object:
//   {"code": 0|1, "msg": "...", "rsp_type": "return", "return_data": <JSON>}
// printed by cJSON_Print (tab-indented). A library component working for a
// WebSocket request may also send progress objects
//   {"code": 0, "msg": "", "rsp_type": "process", "process_msg": "..."}
// which go out as they come, before the result.
//
// Every text in and out is UTF-8. Component output is read as GB2312 first
// (what the components of this system write) and converted; text that is not
// GB2312 is kept when it is valid UTF-8; bytes that are neither become
// U+FFFD, so a reply is never empty and always valid UTF-8.
//
// Requests from the web front never block the network loop: the answer is
// deferred (CWebServer::DeferReply) and sent when the component has ended.
#ifndef VLCOMPONENTSERVICE_H
#define VLCOMPONENTSERVICE_H

#include <signal.h>
#include <stddef.h>

#include <string>

#include <memory>

#include "ComponentRunner.h"
#include "WebServer.h"

struct mg_connection;
struct http_message;

// A checked component request.
struct ComponentRequest {
  enum Action { kOther, kLibrary, kProcess };
  Action action = kOther;  // kOther: nothing is run, the reply is a failure with ""
  std::string component;   // checked name: relative, no "..", no NUL
  std::string params;      // "params" text; meaningful for kProcess
  std::string printed;     // the whole request re-printed by cJSON_Print
};

// Parses and checks one request text of `len` bytes (no NUL needed). On a bad
// request returns false with `error` set to the "msg" of the failure reply:
// not JSON or not an object, "action"/"component" missing or not a string,
// "exe" without a string "params", an unsafe component name, or an encoded
// NUL anywhere (texts reach components NUL-terminated and would be cut).
// Runs nothing.
bool ParseComponentRequest(const char *text, size_t len, ComponentRequest &req, std::string &error);

// True for a component name that stays inside its folder: not empty, not
// absolute, no ".." segment, no NUL within `len`.
bool IsSafeComponentName(const char *name, size_t len);

// True when the `len` bytes are well-formed UTF-8 (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF).
bool IsValidUtf8(const char *s, size_t len);

// A component's text as UTF-8: converted from GB2312 when it is GB2312, else
// kept when it is UTF-8, else with every invalid byte replaced by U+FFFD.
std::string ComponentTextToUtf8(const char *s, size_t len);

class CVLComponentService : public IWebsocketHandler, public IHttpHandler {
 public:
  CVLComponentService();
  ~CVLComponentService();

  // Every WebSocket message is a component request and gets one reply frame,
  // at once for a refused request, else when the component has ended.
  bool OnWebsocketMsg(const char *msg, mg_connection *nc, std::string &reply) override;
  // Answers exactly the path "/components" (any method; the body is the
  // request); false with `reply` untouched for every other path.
  bool OnHttpRequest(std::string &uri, mg_connection *nc, http_message *hm,
                     std::string &reply) override;

  // Runs one request text and sets `reply`, blocking until the component has
  // ended: for callers outside the network loop (never call it from a
  // handler). Progress goes to `nc` when fromWebsocket. A null text leaves
  // `reply` unchanged. Always true.
  bool CompenentInvoke(const char *text, mg_connection *nc, bool fromWebsocket, std::string &reply);
  // As above for a text of `len` bytes that need not be NUL-terminated.
  bool CompenentInvoke(const char *text, size_t len, mg_connection *nc, bool fromWebsocket,
                       std::string &reply);

  // Time limit of one call in seconds; 0 (the default) = none.
  void SetCallTimeoutSeconds(int seconds) { runner_.SetCallTimeoutSeconds(seconds); }
  // The scheduler (for settings and tests).
  ComponentRunner &Runner() { return runner_; }

  // Ends every host and child process and removes every segment; requests
  // not answered yet get no answer. Call before the web front closes.
  void Shutdown();

  // The result object printed; "return_data" is `data` parsed as JSON, left
  // out when `data` is not JSON (for example empty).
  static std::string MakeResult(int code, const char *msg, const char *data);
  static std::string MakeResult(int code, std::string &msg, std::string &data);
  // The progress object for `text`, printed.
  static std::string MakeProcMsg(const char *text);

 private:
  // Checks `text`: true with `reply` set for a request refused or running
  // nothing; false with `req` filled for one that runs a component.
  bool Check(const char *text, size_t len, ComponentRequest &req, std::string &reply);
  // Starts the component of a checked request; `answer` receives the result
  // object printed, exactly once.
  void Launch(const ComponentRequest &req, ComponentRunner::ProgressFn progress,
              std::function<void(const std::string &)> answer);
  // Deferred path of the two handlers.
  void Defer(const char *text, size_t len, mg_connection *nc, bool fromWebsocket, bool withBody,
             std::string &reply);

  ComponentRunner runner_;
  std::unique_ptr<mg_mgr> ownMgr_;  // for CompenentInvoke outside a web front
};

#endif  // VLCOMPONENTSERVICE_H
