#include "AccessControl.h"

#include <string.h>

#include "AllowList.h"
#include "Consent.h"
#include "Log.h"
#include "VLComponentService.h"

namespace {

const char kComponentsPath[] = "/components";
const char kApiPrefix[] = "/api/";
// RFC 6455 section 7.4.1: the message violates the endpoint's policy.
const int kWsPolicyViolation = 1008;
// mg_sock_addr_to_str buffer: "255.255.255.255:65535" fits.
const size_t kAddrTextSize = 32;
// The one-line bodies of the refusals.
const char kHostRefused[] = "Forbidden: this Host is not served here\n";
const char kOriginRefused[] = "Forbidden: this origin may not call the component service\n";
const char kUserRefused[] = "Forbidden: refused by the user\n";

// Prompt kinds: the prompt program shows its own text for each.
const char kKindLibrary[] = "library";
const char kKindProcess[] = "process";
const char kKindApi[] = "api";

bool IsGuardedPath(const mg_str &uri) {
  const size_t apiLen = sizeof(kApiPrefix) - 1;
  return mg_vcmp(&uri, kComponentsPath) == 0 ||
         (uri.len >= apiLen && memcmp(uri.p, kApiPrefix, apiLen) == 0);
}

// The only value of header `name`, or null when absent; `count` receives
// how many times it was sent (RFC 7230 section 5.4: several Host headers are
// an error; several Origin values are no single origin).
const mg_str *OnlyHeader(http_message *hm, const char *name, int *count) {
  const size_t len = strlen(name);
  const mg_str *found = nullptr;
  *count = 0;
  for (int i = 0; i < MG_MAX_HTTP_HEADERS && hm->header_names[i].len > 0; ++i) {
    if (hm->header_names[i].len == len && mg_ncasecmp(hm->header_names[i].p, name, len) == 0) {
      if (found == nullptr) found = &hm->header_values[i];
      ++*count;
    }
  }
  return found;
}

std::string Text(const mg_str *s) {
  return s ? std::string(s->p, s->len) : std::string();
}

// The component and kind a request text asks for; false when it runs
// nothing (not a request, or an unknown action): the dispatcher answers it
// with a failure and no one needs asking.
bool DescribeCall(const char *text, size_t len, std::string *component, std::string *kind) {
  ComponentRequest req;
  std::string error;
  if (!ParseComponentRequest(text, len, req, error)) return false;
  if (req.action == ComponentRequest::kOther) return false;
  *component = req.component;
  *kind = req.action == ComponentRequest::kLibrary ? kKindLibrary : kKindProcess;
  return true;
}

void CloseWebsocket(mg_connection *nc, const char *reason) {
  std::string payload;
  payload += static_cast<char>(kWsPolicyViolation >> 8);
  payload += static_cast<char>(kWsPolicyViolation & 0xff);
  payload += reason;
  mg_send_websocket_frame(nc, WEBSOCKET_OP_CLOSE, payload.data(), payload.size());
  nc->flags |= MG_F_SEND_AND_CLOSE;
}

std::string Peer(mg_connection *nc) {
  char addr[kAddrTextSize] = "";
  mg_sock_addr_to_str(&nc->sa, addr, sizeof(addr), MG_SOCK_STRINGIFY_IP | MG_SOCK_STRINGIFY_PORT);
  return addr;
}

void LogRefusal(mg_connection *nc, const char *why, const std::string &origin,
                const std::string &host, const std::string &path) {
  LogLog(CLogger::LOG_LEVEL_INFO, "refused (%s): origin=%s host=%s peer=%s path=%s", why,
         origin.empty() ? "-" : origin.c_str(), host.empty() ? "-" : host.c_str(), Peer(nc).c_str(),
         path.c_str());
}

// While a call waits for the user, the connection takes up nothing else, so
// answers keep the order of the requests (and a half-closed client still
// gets its answer).
void HoldInput(mg_connection *nc, bool hold) {
  if (hold) {
    nc->flags |= MG_F_HOLD_INPUT;
  } else {
    nc->flags &= ~MG_F_HOLD_INPUT;
  }
}

}  // namespace

AccessControl::AccessControl(const AccessPolicy *policy, CWebServer *server, AllowList *allowList,
                             Consent *consent)
    : policy_(policy), server_(server), allowList_(allowList), consent_(consent) {}

bool AccessControl::UserAllowed(const std::string &origin) {
  return allowList_ != nullptr && allowList_->Contains(origin);
}

bool AccessControl::MayAsk(const std::string &origin) const {
  return consent_ != nullptr && !consent_->Denied(origin) && consent_->Available();
}

void AccessControl::Refuse(mg_connection *nc, const char *why, const std::string &origin,
                           const std::string &host, const std::string &path) {
  LogRefusal(nc, why, origin, host, path);
  const char *body = strcmp(why, "host") == 0   ? kHostRefused
                     : strcmp(why, "user") == 0 ? kUserRefused
                                                : kOriginRefused;
  mg_send_head(nc, 403, static_cast<int64_t>(strlen(body)),
               "Content-Type: text/plain\r\nCache-Control: no-cache\r\nConnection: close");
  mg_send(nc, body, static_cast<int>(strlen(body)));
  nc->flags |= MG_F_SEND_AND_CLOSE;
}

void AccessControl::AnswerPreflight(mg_connection *nc, const std::string &cors) {
  // Fetch standard section 3.2.5: the preflight is a 2xx whose headers allow
  // the method and the request headers the page asked for. A 204 has no body
  // and no Content-Length (RFC 7230 section 3.3.2).
  std::string lines = cors;
  if (!cors.empty()) {
    lines +=
        "Access-Control-Allow-Methods: POST\r\n"
        "Access-Control-Allow-Headers: Content-Type\r\n";
  }
  lines += "Allow: POST, OPTIONS";
  mg_send_response_line(nc, 204, lines.c_str());
  mg_send(nc, "\r\n", 2);
}

bool AccessControl::HostPasses(mg_connection *nc, http_message *hm, const mg_str *host, int hosts,
                               const mg_str *originHeader) {
  if (hosts <= 1 && policy_->HostAllowed(host ? host->p : nullptr, host ? host->len : 0)) {
    return true;
  }
  Refuse(nc, "host", Text(originHeader), Text(host), Text(&hm->uri));
  return false;
}

AccessPolicy::Verdict AccessControl::OriginVerdict(const mg_str *host, const mg_str *originHeader,
                                                   int origins, std::string *origin) const {
  // Several Origin headers name no one origin: refused without asking.
  if (origins > 1) return AccessPolicy::Verdict::kRefused;
  return policy_->CheckOrigin(originHeader ? originHeader->p : nullptr,
                              originHeader ? originHeader->len : 0, host ? host->p : nullptr,
                              host ? host->len : 0, origin);
}

bool AccessControl::AdmitHttp(mg_connection *nc, http_message *hm, std::string *cors) {
  int hosts = 0, origins = 0;
  const mg_str *host = OnlyHeader(hm, "Host", &hosts);
  const mg_str *originHeader = OnlyHeader(hm, "Origin", &origins);
  const bool guarded = IsGuardedPath(hm->uri);
  if (held_.count(nc) != 0) {
    // Input is held while a call waits: a request here would be answered
    // out of order, so the connection ends.
    LogRefusal(nc, "pipelined while asking", Text(originHeader), Text(host), Text(&hm->uri));
    nc->flags |= MG_F_CLOSE_IMMEDIATELY;
    return false;
  }
  if (!HostPasses(nc, hm, host, hosts, originHeader)) return false;
  if (!guarded) return true;  // public files: their handler names any origin itself

  std::string origin;
  AccessPolicy::Verdict v = OriginVerdict(host, originHeader, origins, &origin);
  const bool preflight =
      mg_vcasecmp(&hm->method, "OPTIONS") == 0 && mg_vcmp(&hm->uri, kComponentsPath) == 0;
  if (v == AccessPolicy::Verdict::kUnknown && UserAllowed(origin)) {
    v = AccessPolicy::Verdict::kAllowed;
  }
  switch (v) {
    case AccessPolicy::Verdict::kNoOrigin:
      if (preflight) {
        AnswerPreflight(nc, "");
        return false;
      }
      return true;
    case AccessPolicy::Verdict::kAllowed:
      *cors = CorsHeaderLines(origin);
      if (preflight) {
        AnswerPreflight(nc, *cors);
        return false;
      }
      return true;
    case AccessPolicy::Verdict::kRefused:
      Refuse(nc, "origin", Text(originHeader), Text(host), Text(&hm->uri));
      return false;
    case AccessPolicy::Verdict::kUnknown:
      break;
  }

  if (!MayAsk(origin)) {
    Refuse(nc, consent_ && consent_->Denied(origin) ? "origin denied by the user" : "origin",
           origin, Text(host), Text(&hm->uri));
    return false;
  }
  if (preflight) {
    // The call that follows is asked about; the preflight only lets it come.
    AnswerPreflight(nc, CorsHeaderLines(origin));
    return false;
  }
  const bool knownLength = hm->body.len != static_cast<size_t>(~0);
  Held held;
  held.origin = origin;
  held.host = Text(host);
  held.head.assign(hm->message.p, static_cast<size_t>(hm->body.p - hm->message.p));
  if (knownLength && hm->body.p) held.body.assign(hm->body.p, hm->body.len);
  std::string component, kind;
  if (mg_vcmp(&hm->uri, kComponentsPath) == 0) {
    // A call that runs nothing needs no one's consent; its failure reply
    // carries no CORS lines.
    if (!DescribeCall(held.body.data(), held.body.size(), &component, &kind)) return true;
  } else {
    component = Text(&hm->uri);
    kind = kKindApi;
  }
  if (!HoldAndAsk(nc, std::move(held), component, kind)) {
    Refuse(nc, "origin, no prompt", origin, Text(host), Text(&hm->uri));
  }
  return false;
}

bool AccessControl::AdmitUpgrade(mg_connection *nc, http_message *hm) {
  int hosts = 0, origins = 0;
  const mg_str *host = OnlyHeader(hm, "Host", &hosts);
  const mg_str *originHeader = OnlyHeader(hm, "Origin", &origins);
  if (!HostPasses(nc, hm, host, hosts, originHeader)) return false;
  std::string origin;
  AccessPolicy::Verdict v = OriginVerdict(host, originHeader, origins, &origin);
  if (v == AccessPolicy::Verdict::kNoOrigin || v == AccessPolicy::Verdict::kAllowed) return true;
  if (v == AccessPolicy::Verdict::kUnknown && UserAllowed(origin)) return true;
  if (v == AccessPolicy::Verdict::kUnknown && MayAsk(origin)) {
    // The component is not known yet: each message is asked about.
    wsUnknown_[nc] = origin;
    return true;
  }
  Refuse(nc,
         v == AccessPolicy::Verdict::kUnknown && consent_ && consent_->Denied(origin)
             ? "origin denied by the user"
             : "origin",
         v == AccessPolicy::Verdict::kUnknown ? origin : Text(originHeader), Text(host),
         Text(&hm->uri));
  return false;
}

bool AccessControl::AdmitMessage(mg_connection *nc, const char *msg, size_t len) {
  auto it = wsUnknown_.find(nc);
  if (it == wsUnknown_.end()) return true;
  const std::string origin = it->second;
  if (held_.count(nc) != 0) {
    LogRefusal(nc, "message while asking", origin, "", "(websocket)");
    CloseWebsocket(nc, "one call at a time while the user is asked");
    return false;
  }
  if (UserAllowed(origin)) {
    wsUnknown_.erase(it);
    return true;
  }
  std::string component, kind;
  if (!DescribeCall(msg, len, &component, &kind)) return true;
  if (!MayAsk(origin)) {
    LogRefusal(nc, consent_ && consent_->Denied(origin) ? "origin denied by the user" : "origin",
               origin, "", "(websocket)");
    CloseWebsocket(nc, "origin not allowed");
    return false;
  }
  Held held;
  held.origin = origin;
  held.websocket = true;
  held.body.assign(msg, len);
  if (!HoldAndAsk(nc, std::move(held), component, kind)) {
    LogRefusal(nc, "origin, no prompt", origin, "", "(websocket)");
    CloseWebsocket(nc, "origin not allowed");
  }
  return false;
}

bool AccessControl::HoldAndAsk(mg_connection *nc, Held held, const std::string &component,
                               const std::string &kind) {
  const uint64_t id = nextId_++;
  held.id = id;
  const std::string origin = held.origin;
  held_[nc] = std::move(held);
  HoldInput(nc, true);
  bool asked = consent_->Ask(origin, component, kind, [this, nc, id](Consent::Decision d) {
    Answered(nc, id, d != Consent::Decision::kDeny);
  });
  if (!asked) {
    held_.erase(nc);
    HoldInput(nc, false);
  }
  return asked;
}

void AccessControl::Answered(mg_connection *nc, uint64_t id, bool allowed) {
  auto it = held_.find(nc);
  if (it == held_.end() || it->second.id != id) return;  // the client left meanwhile
  Held held = std::move(it->second);
  held_.erase(it);
  HoldInput(nc, false);
  if (held.websocket) {
    if (allowed) {
      server_->DispatchWebsocketMsg(nc, held.body.c_str());
    } else {
      LogRefusal(nc, "denied by the user", held.origin, "", "(websocket)");
      CloseWebsocket(nc, "refused by the user");
    }
    return;
  }
  http_message hm;
  if (mg_parse_http(held.head.data(), static_cast<int>(held.head.size()), &hm, 1) <= 0) {
    nc->flags |= MG_F_CLOSE_IMMEDIATELY;  // parsed once already: cannot happen
    return;
  }
  if (!allowed) {
    Refuse(nc, "user", held.origin, held.host, Text(&hm.uri));
    return;
  }
  hm.body = mg_mk_str_n(held.body.data(), held.body.size());
  hm.message = mg_mk_str_n(held.head.data(), held.head.size());
  server_->DispatchHttp(nc, &hm, CorsHeaderLines(held.origin));
}

void AccessControl::Forget(mg_connection *nc) {
  held_.erase(nc);
  wsUnknown_.erase(nc);
}
