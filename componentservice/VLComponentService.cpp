#include "VLComponentService.h"

#include <cjson/cJSON.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "Log.h"
#include "Tools.h"
#include "vlcomponent.h"
#include "vlweb.h"

namespace {

// Log levels used here.
const int kLogDebug = CLogger::LOG_LEVEL_DEBUG;
const int kLogInfo = CLogger::LOG_LEVEL_INFO;

// Poll slice of the blocking CompenentInvoke.
const int kWaitSliceMs = 50;

struct JsonDeleter {
  void operator()(cJSON *item) const { cJSON_Delete(item); }
};
struct JsonTextDeleter {
  void operator()(char *text) const { cJSON_free(text); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;
using JsonText = std::unique_ptr<char, JsonTextDeleter>;

// The printed form of `item`; empty only when printing ran out of memory.
std::string PrintJson(const cJSON *item) {
  JsonText text(cJSON_Print(item));
  return text ? std::string(text.get()) : std::string();
}

// True when the JSON text holds the escape \u0000 (the "\" itself not
// escaped): cJSON decodes it into a NUL byte that would silently cut the
// string it stands in.
bool HasEncodedNul(const char *s, size_t len) {
  static const char kEscape[] = "u0000";
  for (size_t i = 0; i < len; ++i) {
    if (s[i] != '\\') continue;
    size_t run = 0;
    while (i < len && s[i] == '\\') {
      ++run;
      ++i;
    }
    if (run % 2 == 1 && len - i >= 5 && strncmp(s + i, kEscape, 5) == 0) return true;
    --i;  // s[i] is the character after the run; let the loop look at it
  }
  return false;
}

// Appends U+FFFD, the replacement character.
void AppendReplacement(std::string &out) {
  out += "\xEF\xBF\xBD";
}

// Length of the well-formed UTF-8 sequence at s[0..len), or 0 when there is
// none (RFC 3629 section 4).
size_t Utf8SequenceLength(const unsigned char *s, size_t len) {
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (len < n || s[1] < lo || s[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  }
  return n;
}

}  // namespace

bool IsValidUtf8(const char *s, size_t len) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  size_t i = 0;
  while (i < len) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(p + i, len - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ComponentTextToUtf8(const char *s, size_t len) {
  // Components of this system write GB2312, so that reading comes first: a
  // short GB2312 text is often valid UTF-8 as well ("模" is C4 A3, which
  // UTF-8 reads as "ģ"), while UTF-8 text with letters beyond ASCII is
  // seldom valid GB2312. The converter works on NUL-terminated text, which
  // `s` is up to len here (callers pass strnlen lengths).
  if (len == 0) return std::string();
  // ASCII reads the same in both, and most texts are ASCII: no converter.
  const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
  if (std::all_of(u, u + len, [](unsigned char c) { return c < 0x80; })) {
    return std::string(s, len);
  }
  std::string in(s, len);
  if (in.find('\0') == std::string::npos) {
    std::string converted;
    GBToUTF8(in.c_str(), converted);
    if (!converted.empty()) return converted;
  }
  if (IsValidUtf8(s, len)) return in;
  // Neither: keep what is readable.
  std::string out;
  out.reserve(len + 8);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  size_t i = 0;
  while (i < len) {
    size_t n = Utf8SequenceLength(p + i, len - i);
    if (n == 0) {
      AppendReplacement(out);
      ++i;
    } else {
      out.append(s + i, n);
      i += n;
    }
  }
  return out;
}

bool IsSafeComponentName(const char *name, size_t len) {
  if (name == nullptr || len == 0 || name[0] == '/') return false;
  if (memchr(name, '\0', len) != nullptr) return false;
  size_t start = 0;
  while (start <= len) {
    const char *slash = static_cast<const char *>(memchr(name + start, '/', len - start));
    size_t end = slash ? static_cast<size_t>(slash - name) : len;
    if (end - start == 2 && name[start] == '.' && name[start + 1] == '.') return false;
    start = end + 1;
  }
  return true;
}

bool ParseComponentRequest(const char *text, size_t len, ComponentRequest &req,
                           std::string &error) {
  error = kParamsError;
  if (text == nullptr) return false;
  // Like any C string: the request ends at its first NUL.
  len = strnlen(text, len);
  JsonPtr root(cJSON_ParseWithLength(text, len));
  if (!root || !cJSON_IsObject(root.get())) return false;
  req.printed = PrintJson(root.get());

  const cJSON *action = cJSON_GetObjectItem(root.get(), "action");
  const cJSON *component = cJSON_GetObjectItem(root.get(), "component");
  const cJSON *params = cJSON_GetObjectItem(root.get(), "params");
  if (!cJSON_IsString(action) || !cJSON_IsString(component)) return false;
  if (HasEncodedNul(text, len)) return false;
  if (!IsSafeComponentName(component->valuestring, strlen(component->valuestring))) {
    return false;
  }

  const char *act = action->valuestring;
  if (strcmp(act, "dll") == 0 || strcmp(act, "so") == 0) {
    req.action = ComponentRequest::kLibrary;
  } else if (strcmp(act, "exe") == 0) {
    if (!cJSON_IsString(params)) return false;
    req.action = ComponentRequest::kProcess;
  } else {
    req.action = ComponentRequest::kOther;
  }
  req.component = component->valuestring;
  req.params = cJSON_IsString(params) ? params->valuestring : "";
  error.clear();
  return true;
}

CVLComponentService::CVLComponentService() : runner_(GetProcessDir()) {}

CVLComponentService::~CVLComponentService() {
  Shutdown();
}

void CVLComponentService::Shutdown() {
  runner_.Shutdown();
  if (ownMgr_) {
    mg_mgr_free(ownMgr_.get());
    ownMgr_.reset();
  }
}

bool CVLComponentService::OnWebsocketMsg(const char *msg, mg_connection *nc, std::string &reply) {
  if (msg == nullptr) return true;
  Defer(msg, strlen(msg), nc, true, true, reply);
  return true;
}

bool CVLComponentService::OnHttpRequest(std::string &uri, mg_connection *nc, http_message *hm,
                                        std::string &reply) {
  if (uri != "/components") return false;
  size_t len = hm->body.len == static_cast<size_t>(~0) ? 0 : hm->body.len;
  const char *body = hm->body.p ? hm->body.p : "";
  Defer(body, len, nc, false, mg_vcasecmp(&hm->method, "HEAD") != 0, reply);
  return true;
}

void CVLComponentService::Defer(const char *text, size_t len, mg_connection *nc, bool fromWebsocket,
                                bool withBody, std::string &reply) {
  CWebServer *web = CWebServer::Of(nc);
  if (web == nullptr) {
    // Not served by a web front: nobody could take a later answer.
    CompenentInvoke(text, len, nc, fromWebsocket, reply);
    return;
  }
  ComponentRequest req;
  if (Check(text, len, req, reply)) return;  // refused: answered at once
  runner_.Attach(nc->mgr);
  const uint64_t ticket = web->DeferReply(nc, withBody);
  ComponentRunner::ProgressFn progress;
  if (fromWebsocket) {
    bool dropped = false;
    progress = [web, ticket, dropped](const char *p, size_t n) mutable {
      if (!web->SendProgress(ticket, MakeProcMsg(std::string(p, n).c_str())) && !dropped) {
        dropped = true;
        LogLog(kLogInfo, "progress dropped: the client has left or is not reading");
      }
    };
  }
  Launch(req, progress, [web, ticket](const std::string &result) {
    if (!web->Answer(ticket, result)) {
      LogLog(kLogInfo, "client left before its result; result dropped: %s", result.c_str());
    }
  });
}

bool CVLComponentService::CompenentInvoke(const char *text, mg_connection *nc, bool fromWebsocket,
                                          std::string &reply) {
  if (text == nullptr) return true;
  return CompenentInvoke(text, strlen(text), nc, fromWebsocket, reply);
}

bool CVLComponentService::CompenentInvoke(const char *text, size_t len, mg_connection *nc,
                                          bool fromWebsocket, std::string &reply) {
  if (text == nullptr) return true;
  if (runner_.Manager() == nullptr) {
    ownMgr_.reset(new mg_mgr());
    mg_mgr_init(ownMgr_.get(), nullptr);
    runner_.Attach(ownMgr_.get());
  }
  ComponentRunner::ProgressFn progress;
  if (fromWebsocket && nc != nullptr) {
    progress = [nc](const char *p, size_t n) {
      std::string frame = MakeProcMsg(std::string(p, n).c_str());
      mg_send_websocket_frame(nc, WEBSOCKET_OP_TEXT, frame.data(), frame.size());
    };
  }
  ComponentRequest req;
  if (Check(text, len, req, reply)) return true;
  bool finished = false;
  Launch(req, progress, [&reply, &finished](const std::string &result) {
    reply = result;
    finished = true;
  });
  while (!finished && runner_.Active() > 0) mg_mgr_poll(runner_.Manager(), kWaitSliceMs);
  return true;
}

bool CVLComponentService::Check(const char *text, size_t len, ComponentRequest &req,
                                std::string &reply) {
  LogLog(kLogDebug, "request: %.*s", static_cast<int>(len), text);
  std::string error;
  if (!ParseComponentRequest(text, len, req, error)) {
    if (!req.printed.empty()) LogLog(kLogDebug, "入参:%s", req.printed.c_str());
    reply = MakeResult(1, error.c_str(), "");
    LogLog(kLogDebug, "出参:%s", reply.c_str());
    return true;
  }
  LogLog(kLogDebug, "入参:%s", req.printed.c_str());
  if (req.action == ComponentRequest::kOther) {
    reply = MakeResult(1, "", "");
    LogLog(kLogDebug, "出参:%s", reply.c_str());
    return true;
  }
  return false;
}

void CVLComponentService::Launch(const ComponentRequest &req, ComponentRunner::ProgressFn progress,
                                 std::function<void(const std::string &)> answer) {
  auto done = [answer](bool ok, const std::string &raw) {
    std::string out = ComponentTextToUtf8(raw.data(), raw.size());
    std::string result =
        ok ? MakeResult(0, "success", out.c_str()) : MakeResult(1, out.c_str(), "");
    LogLog(kLogDebug, "出参:%s", result.c_str());
    answer(result);
  };
  if (req.action == ComponentRequest::kLibrary) {
    runner_.RunLibrary(req.component, req.printed, progress, done);
  } else {
    runner_.RunProcess(req.component, req.params, done);
  }
}

std::string CVLComponentService::MakeResult(int code, const char *msg, const char *data) {
  JsonPtr root(cJSON_CreateObject());
  if (!root) return std::string();
  std::string msgText = ComponentTextToUtf8(msg, strlen(msg));
  cJSON_AddNumberToObject(root.get(), "code", code);
  cJSON_AddStringToObject(root.get(), "msg", msgText.c_str());
  cJSON_AddStringToObject(root.get(), "rsp_type", "return");
  if (data != nullptr && data[0] != '\0') {
    // The whole text must be one JSON value (trailing blanks allowed): output
    // such as "12 apples" is words, not the number 12.
    std::string dataText = ComponentTextToUtf8(data, strlen(data));
    cJSON *value = cJSON_ParseWithOpts(dataText.c_str(), nullptr, true);
    if (value) cJSON_AddItemToObject(root.get(), "return_data", value);
  }
  return PrintJson(root.get());
}

std::string CVLComponentService::MakeResult(int code, std::string &msg, std::string &data) {
  return MakeResult(code, msg.c_str(), data.c_str());
}

std::string CVLComponentService::MakeProcMsg(const char *text) {
  JsonPtr root(cJSON_CreateObject());
  if (!root) return std::string();
  std::string msgText = ComponentTextToUtf8(text, strlen(text));
  cJSON_AddNumberToObject(root.get(), "code", 0);
  cJSON_AddStringToObject(root.get(), "msg", "");
  cJSON_AddStringToObject(root.get(), "rsp_type", "process");
  cJSON_AddStringToObject(root.get(), "process_msg", msgText.c_str());
  return PrintJson(root.get());
}
