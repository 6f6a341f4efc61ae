#include "VLComponentService.h"

#include <cjson/cJSON.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <memory>

#include "LibraryHelper.h"
#include "Log.h"
#include "ProcessHelper.h"
#include "ShareMem.h"
#include "Tools.h"
#include "vlcomponent.h"
#include "vlweb.h"

const char kParamsError[] = "params error";
const char kLoadFailed[] = "动态库加载失败:";
const char kNoEntry[] = "未找到入口函数";
const char kStartFailed[] = " 进程启动失败";
const char kKilledBySignal[] = "进程被信号终止:";

namespace {

// Log levels used here.
const int kLogDebug = 1;
const int kLogError = 5;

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

// A zero-filled buffer of its own mapping. Fresh anonymous pages are zero, so
// only the pages a component writes cost anything, and unmapping gives them
// back at once (a 10 MiB heap block would be kept by the allocator and cleared
// with memset on every call).
class OutputBuffer {
 public:
  explicit OutputBuffer(size_t size) : size_(size) {
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<char *>(p);
  }
  ~OutputBuffer() {
    if (data_) munmap(data_, size_);
  }
  OutputBuffer(const OutputBuffer &) = delete;
  OutputBuffer &operator=(const OutputBuffer &) = delete;
  char *get() const { return data_; }

 private:
  size_t size_;
  char *data_;
};

// The log file the logger writes to today; a child that cannot exec appends
// its record there directly.
std::string ServiceLogFile() {
  return CLogger::Instance()->LogFilePath();
}

// "进程被信号终止:9 (SIGKILL)".
std::string SignalText(int sig) {
  std::string text = kKilledBySignal + std::to_string(sig);
  const char *abbrev = sigabbrev_np(sig);
  if (abbrev) text += std::string(" (SIG") + abbrev + ")";
  return text;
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
  if (IsValidUtf8(s, len)) return std::string(s, len);
  // Legacy components write GB2312. The converter works on NUL-terminated
  // text, which `s` is up to len here (callers pass strnlen lengths).
  std::string in(s, len);
  std::string converted;
  if (in.find('\0') == std::string::npos) {
    GBToUTF8(in.c_str(), converted);
    if (!converted.empty()) return converted;
  }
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

CVLComponentService::CVLComponentService() : resultBufferSize_(kResultBufferSize) {}

bool CVLComponentService::OnWebsocketMsg(const char *msg, mg_connection *nc, std::string &reply) {
  CompenentInvoke(msg, nc, true, reply);
  return true;
}

bool CVLComponentService::OnHttpRequest(std::string &uri, mg_connection *nc, http_message *hm,
                                        std::string &reply) {
  if (uri != "/components") return false;
  size_t len = hm->body.len == static_cast<size_t>(~0) ? 0 : hm->body.len;
  const char *body = hm->body.p ? hm->body.p : "";
  return CompenentInvoke(body, len, nc, false, reply);
}

bool CVLComponentService::CompenentInvoke(const char *text, mg_connection *nc, bool fromWebsocket,
                                          std::string &reply) {
  if (text == nullptr) return true;
  return CompenentInvoke(text, strlen(text), nc, fromWebsocket, reply);
}

bool CVLComponentService::CompenentInvoke(const char *text, size_t len, mg_connection *nc,
                                          bool fromWebsocket, std::string &reply) {
  if (text == nullptr) return true;
  LogLog(kLogDebug, "request: %.*s", static_cast<int>(len), text);

  ComponentRequest req;
  std::string error;
  if (!ParseComponentRequest(text, len, req, error)) {
    if (!req.printed.empty()) LogLog(kLogDebug, "入参:%s", req.printed.c_str());
    reply = MakeResult(1, error.c_str(), "");
    LogLog(kLogDebug, "出参:%s", reply.c_str());
    return true;
  }
  LogLog(kLogDebug, "入参:%s", req.printed.c_str());

  std::string out;
  bool ok = false;
  switch (req.action) {
    case ComponentRequest::kLibrary:
      ok = InvokeDll(req.component.c_str(), req.printed.c_str(), nc, fromWebsocket, out);
      break;
    case ComponentRequest::kProcess:
      ok = ExeProc(req.component.c_str(), req.params.c_str(), nc, out);
      break;
    case ComponentRequest::kOther:
      break;
  }
  reply = ok ? MakeResult(0, "success", out.c_str()) : MakeResult(1, out.c_str(), "");
  LogLog(kLogDebug, "出参:%s", reply.c_str());
  return true;
}

bool CVLComponentService::InvokeDll(const char *component, const char *request, mg_connection *nc,
                                    bool fromWebsocket, std::string &out) {
  LibraryHelper lib;
  if (!lib.LoadLib(GetProcessDir() + "/" + component)) {
    LogLog(kLogError, "动态库加载失败:%s (%s)", component, lib.Error().c_str());
    out = std::string(kLoadFailed) + component;
    return false;
  }
  VLEntryFn entry = reinterpret_cast<VLEntryFn>(lib.GetFunctionAddress(VL_ENTRY_NAME));
  if (entry == nullptr) {
    LogLog(kLogError, "未找到入口函数：%s,动态库:%s", VL_ENTRY_NAME, component);
    out = kNoEntry;
    return false;
  }

  // One byte more than the component is told, always NUL: a component that
  // fills the whole buffer cannot make us read past it.
  const size_t size = static_cast<size_t>(resultBufferSize_);
  OutputBuffer buffer(size + 1);
  if (!buffer.get()) {
    LogLog(kLogError, "no memory for the output of %s", component);
    out = "out of memory";
    return false;
  }
  int rc = fromWebsocket ? entry(request, buffer.get(), static_cast<int>(size), &OnProcMsg, nc)
                         : entry(request, buffer.get(), static_cast<int>(size), nullptr, nullptr);
  buffer.get()[size] = '\0';
  out = ComponentTextToUtf8(buffer.get(), strnlen(buffer.get(), size));
  return rc == 0;
}

bool CVLComponentService::ExeProc(const char *component, const char *params, mg_connection *,
                                  std::string &out) {
  const std::string path = GetProcessDir() + "/components/" + component;
  LogLog(kLogDebug, "process component: %s", path.c_str());
  printf("path=%s\n", path.c_str());

  const size_t size = static_cast<size_t>(resultBufferSize_);
  ShareMem paramMem(path, kParamSegmentId);
  ShareMem resultMem(path, kResultSegmentId);
  const size_t paramLen = strlen(params);
  char *paramArea = paramMem.Create(paramLen + 1);
  // A fresh segment is zero-filled by the kernel, and Create never reuses an
  // old one, so the result area needs no clearing of its own.
  char *resultArea = paramArea ? resultMem.Create(size) : nullptr;
  if (paramArea == nullptr || resultArea == nullptr) {
    LogLog(kLogError, "no shared memory for %s", path.c_str());
    out = path + kStartFailed;
    return false;
  }
  memcpy(paramArea, params, paramLen + 1);

  ProcessHelper child;
  child.SetExecFailureLog(ServiceLogFile());
  if (!child.Create(path.c_str(), path.c_str())) {
    LogLog(kLogError, "fork failed for %s", path.c_str());
    out = path + kStartFailed;
    return false;
  }
  const long waited = child.Wait(-1, stop_);
  const int status = static_cast<int>(waited);
  out = ComponentTextToUtf8(resultArea, strnlen(resultArea, size));

  bool ok = false;
  if (waited == -1) {
    LogLog(kLogError, "lost the child of %s", path.c_str());
  } else if (WIFEXITED(status)) {
    ok = WEXITSTATUS(status) == 0;
    LogLog(kLogDebug, "%s exited with status %d", path.c_str(), WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    LogLog(kLogError, "%s ended by signal %d", path.c_str(), WTERMSIG(status));
    if (out.empty()) out = SignalText(WTERMSIG(status));
  }
  paramMem.Delete();
  resultMem.Delete();
  return ok;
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

void CVLComponentService::OnProcMsg(void *ctx, const char *msg, int /*len*/) {
  if (ctx == nullptr || msg == nullptr) return;
  std::string text = MakeProcMsg(msg);
  mg_send_websocket_frame(static_cast<mg_connection *>(ctx), WEBSOCKET_OP_TEXT, text.data(),
                          text.size());
}
