// CVLComponentService: the component dispatcher.
//
// A component request is one JSON object:
//   {"action": "dll"|"so"|"exe", "component": "<name>", "params": "<text>", ...}
// Member names are matched in any letter case; the first occurrence counts.
// "dll"/"so" runs the library "<dir>/<name>.so" in this process (VLEntry, see
// include/vlcomponent.h); "exe" runs "<dir>/components/<name>" as a child
// process fed through shared memory (ShareMem.h). <dir> is the folder of the
// service's executable. The reply is always one result object:
//   {"code": 0|1, "msg": "...", "rsp_type": "return", "return_data": <JSON>}
// printed by cJSON_Print (tab-indented). A library component working for a
// WebSocket request may also send progress objects
//   {"code": 0, "msg": "", "rsp_type": "process", "process_msg": "..."}
// which go out before the result.
//
// Every text in and out is UTF-8. Component output is read as GB2312 first
// (what the components of this system write) and converted; text that is not
// GB2312 is kept when it is valid UTF-8; bytes that are neither become
// U+FFFD, so a reply is never empty and always valid UTF-8.
//
// Components run synchronously on the calling (network) thread: while one runs
// nothing else is served. The dispatcher keeps no state between requests.
#ifndef VLCOMPONENTSERVICE_H
#define VLCOMPONENTSERVICE_H

#include <signal.h>
#include <stddef.h>

#include <string>

#include "WebServer.h"

struct mg_connection;
struct http_message;

// Failure texts of the result's "msg".
extern const char kParamsError[];     // "params error"
extern const char kLoadFailed[];      // "动态库加载失败:" + name
extern const char kNoEntry[];         // "未找到入口函数"
extern const char kStartFailed[];     // P + " 进程启动失败"
extern const char kKilledBySignal[];  // "进程被信号终止:" + signal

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
  ~CVLComponentService() {}

  // Every WebSocket message is a component request and gets one reply frame.
  bool OnWebsocketMsg(const char *msg, mg_connection *nc, std::string &reply) override;
  // Answers exactly the path "/components" (any method; the body is the
  // request); false with `reply` untouched for every other path.
  bool OnHttpRequest(std::string &uri, mg_connection *nc, http_message *hm,
                     std::string &reply) override;

  // Runs one request text and sets `reply`. A null text leaves `reply`
  // unchanged. Blocks for the component's whole run. Always true.
  bool CompenentInvoke(const char *text, mg_connection *nc, bool fromWebsocket, std::string &reply);
  // As above for a text of `len` bytes that need not be NUL-terminated.
  bool CompenentInvoke(const char *text, size_t len, mg_connection *nc, bool fromWebsocket,
                       std::string &reply);

  // Loads "<dir>/<component>.so" and calls its VLEntry with `request`. `out` is
  // the component's output (UTF-8) or the failure text. True when VLEntry
  // returned 0. Progress goes to `nc` only when fromWebsocket.
  bool InvokeDll(const char *component, const char *request, mg_connection *nc, bool fromWebsocket,
                 std::string &out);

  // Runs "<dir>/components/<component>" with `params` in its parameter
  // segment and waits for it. `out` is its result text (UTF-8) or the failure
  // text. True when it exited with status 0. `nc` is not used.
  bool ExeProc(const char *component, const char *params, mg_connection *nc, std::string &out);

  // The result object printed; "return_data" is `data` parsed as JSON, left
  // out when `data` is not JSON (for example empty).
  static std::string MakeResult(int code, const char *msg, const char *data);
  static std::string MakeResult(int code, std::string &msg, std::string &data);
  // The progress object for `text`, printed.
  static std::string MakeProcMsg(const char *text);

  // Flag set by the service's stop signals: a process component still running
  // when it is set is asked to end (SIGTERM), so that the service can stop
  // and remove its segments. Null (the default) = never.
  void SetStopFlag(volatile sig_atomic_t *stop) { stop_ = stop; }

  // Progress callback handed to library components; `ctx` is the requesting
  // WebSocket connection. Queues one text frame; `len` is not used.
  static void OnProcMsg(void *ctx, const char *msg, int len);

 private:
  const unsigned long long resultBufferSize_;  // output buffer / result segment bytes
  volatile sig_atomic_t *stop_ = nullptr;      // see SetStopFlag
};

#endif  // VLCOMPONENTSERVICE_H
