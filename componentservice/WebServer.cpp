#include "WebServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Log.h"

namespace {

const int kLogTrace = 2;
// mg_sock_addr_to_str buffer: "255.255.255.255:65535" fits.
const size_t kAddrTextSize = 32;

}  // namespace

void CWebServer::Init(const std::string &addr) {
  addr_ = addr;
}

bool CWebServer::Listen(std::string *error) {
  LogLog(kLogTrace, "start1\n");
  if (!mgrActive_) {
    mg_mgr_init(&mgr_, nullptr);
    mgrActive_ = true;
  }
  mg_mgr_set_limits(&mgr_, &limits_);
  mgr_.user_data = this;
  const char *reason = nullptr;
  mg_bind_opts opts{};
  opts.error_string = &reason;
  errno = 0;
  listener_ = mg_bind_opt(&mgr_, addr_.c_str(), _HttpWebsocketEventHandler, opts);
  if (listener_ == nullptr) {
    // The layer's own text is generic once the address has been parsed; the
    // system's reason (for instance "Address already in use") is still in
    // errno.
    int err = errno;
    if (error) *error = err != 0 ? strerror(err) : (reason ? reason : "cannot bind");
    return false;
  }
  LogLog(kLogTrace, "start2\n");
  mg_set_protocol_http_websocket(listener_);
  LogLog(kLogTrace, "start3\n");
  return true;
}

void CWebServer::SetLimits(const mg_limits &limits) {
  limits_ = limits;
  if (mgrActive_) mg_mgr_set_limits(&mgr_, &limits_);
}

std::string CWebServer::BoundAddress() const {
  if (listener_ == nullptr) return std::string();
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  if (getsockname(listener_->sock, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
    return std::string();
  }
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof(ip));
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

void CWebServer::Run(volatile sig_atomic_t *stop) {
  // Once, not per pass: a record per loop pass grows the log with time and
  // traffic even when nothing happens.
  LogLog(kLogTrace, "start4\n");
  while (stop == nullptr || *stop == 0) {
    mg_mgr_poll(&mgr_, kPollMs);
  }
}

void CWebServer::Poll(int ms) {
  mg_mgr_poll(&mgr_, ms);
}

bool CWebServer::Start() {
  if (listener_ == nullptr && !Listen()) return false;
  Run(nullptr);
  return true;
}

int CWebServer::CreateWakeupFd() {
  if (!mgrActive_) return -1;
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sp) != 0) return -1;
  // The bytes arrive as plain receive events, which the event handler ignores.
  if (mg_add_sock(&mgr_, sp[1], _HttpWebsocketEventHandler) == nullptr) {
    close(sp[0]);
    return -1;
  }
  return sp[0];
}

void CWebServer::Close() {
  if (!mgrActive_) return;
  mg_mgr_free(&mgr_);
  mgrActive_ = false;
  listener_ = nullptr;
  websockets_.clear();
}

bool CWebServer::RegisterHttpHandler(const char *path, HttpPathHandler fn) {
  return paths_.emplace(path, std::move(fn)).second;
}

void CWebServer::RegisterHttpHandler(IHttpHandler *h) {
  httpHandlers_.push_back(h);
}

void CWebServer::RegisterWebsocketHandler(IWebsocketHandler *h) {
  wsHandlers_.push_back(h);
}

void CWebServer::_HttpWebsocketEventHandler(mg_connection *nc, int ev, void *ev_data) {
  CWebServer *self = static_cast<CWebServer *>(nc->mgr->user_data);
  // Not for the poll tick, which every connection gets on every loop pass.
  if (ev != MG_EV_POLL) LogLog(kLogTrace, "_HttpWebsocketEventHandler event_type = %d\n", ev);
  if (self == nullptr) return;
  switch (ev) {
    case MG_EV_HTTP_REQUEST:
      self->HttpEventHandle(nc, static_cast<http_message *>(ev_data));
      break;
    case MG_EV_WEBSOCKET_HANDSHAKE_REQUEST:
      if (self->gate_ && !self->gate_->AdmitUpgrade(nc, static_cast<http_message *>(ev_data))) {
        // The gate queued its refusal; the layer then sends no 101.
        nc->flags |= MG_F_SEND_AND_CLOSE;
      }
      break;
    case MG_EV_CLOSE: {
      if (self->gate_) self->gate_->Forget(nc);
      self->cors_.erase(nc);
      auto it = self->deferredOf_.find(nc);
      if (it != self->deferredOf_.end()) {
        LogLog(CLogger::LOG_LEVEL_INFO, "client left before its answer (ticket %llu)",
               static_cast<unsigned long long>(it->second));
        self->deferred_.erase(it->second);
        self->deferredOf_.erase(it);
      }
      self->WebsocketMessageHandle(nc, ev, static_cast<websocket_message *>(ev_data));
      break;
    }
    case MG_EV_WEBSOCKET_HANDSHAKE_DONE:
    case MG_EV_WEBSOCKET_FRAME:
      self->WebsocketMessageHandle(nc, ev, static_cast<websocket_message *>(ev_data));
      break;
    default:
      break;
  }
}

void CWebServer::HttpEventHandle(mg_connection *nc, http_message *hm) {
  LogLog(kLogTrace, "got request: %.*s\n", static_cast<int>(hm->message.len), hm->message.p);
  std::string cors;
  if (gate_ && !gate_->AdmitHttp(nc, hm, &cors)) return;
  DispatchHttp(nc, hm, cors);
}

void CWebServer::DispatchHttp(mg_connection *nc, http_message *hm, const std::string &cors) {
  if (cors.empty()) {
    cors_.erase(nc);
  } else {
    cors_[nc] = cors;
  }
  std::string reply;
  std::string uri(hm->uri.p, hm->uri.len);
  const bool withBody = mg_vcasecmp(&hm->method, "HEAD") != 0;

  auto it = paths_.find(uri);
  if (it != paths_.end()) {
    it->second(uri, nc, hm, reply);
    if (!reply.empty()) SendHttpResponse(nc, reply, withBody);
    return;
  }
  for (IHttpHandler *h : httpHandlers_) {
    h->OnHttpRequest(uri, nc, hm, reply);
    if (!reply.empty()) {
      SendHttpResponse(nc, reply, withBody);
      return;
    }
  }
}

void CWebServer::WebsocketMessageHandle(mg_connection *nc, int ev, websocket_message *wm) {
  LogLog(kLogTrace, "start1 event_type = %d\n", ev);
  switch (ev) {
    case MG_EV_WEBSOCKET_HANDSHAKE_DONE: {
      LogLog(kLogTrace, "client websocket connected\n");
      char addr[kAddrTextSize] = "";
      mg_sock_addr_to_str(&nc->sa, addr, sizeof(addr),
                          MG_SOCK_STRINGIFY_IP | MG_SOCK_STRINGIFY_PORT);
      LogLog(kLogTrace, "client addr: %s\n", addr);
      websockets_.insert(nc);
      break;
    }
    case MG_EV_WEBSOCKET_FRAME: {
      // The payload lives in the receive buffer without a NUL: copy it.
      std::string msg(reinterpret_cast<const char *>(wm->data), wm->size);
      if (gate_ && !gate_->AdmitMessage(nc, msg.c_str(), msg.size())) break;
      DispatchWebsocketMsg(nc, msg.c_str());
      break;
    }
    case MG_EV_CLOSE:
      if (IsWebsocket(nc)) {
        LogLog(kLogTrace, "client websocket closed\n");
        websockets_.erase(nc);
      }
      break;
    default:
      break;
  }
}

void CWebServer::DispatchWebsocketMsg(mg_connection *nc, const char *msg) {
  std::string reply;
  for (IWebsocketHandler *h : wsHandlers_) {
    // A handler that deferred owns the answer even when it has already given
    // it (a call refused at once is answered through Answer during the
    // handler's own call): `reply` is then no answer and must not follow it.
    const uint64_t ticketsBefore = nextTicket_;
    if (h->OnWebsocketMsg(msg, nc, reply)) {
      if (nextTicket_ == ticketsBefore) SendWebsocketMsg(nc, reply);
      break;
    }
  }
}

CWebServer *CWebServer::Of(mg_connection *nc) {
  if (nc == nullptr || nc->mgr == nullptr) return nullptr;
  CWebServer *self = static_cast<CWebServer *>(nc->mgr->user_data);
  // Only connections the web front serves carry its handler.
  return self != nullptr && nc->handler == _HttpWebsocketEventHandler ? self : nullptr;
}

uint64_t CWebServer::DeferReply(mg_connection *nc, bool withBody) {
  const uint64_t ticket = nextTicket_++;
  deferred_[ticket] = Deferred{nc, withBody};
  deferredOf_[nc] = ticket;
  nc->flags |= MG_F_HOLD_INPUT;
  return ticket;
}

bool CWebServer::Answer(uint64_t ticket, const std::string &text) {
  auto it = deferred_.find(ticket);
  if (it == deferred_.end()) return false;
  Deferred d = it->second;
  deferred_.erase(it);
  deferredOf_.erase(d.nc);
  d.nc->flags &= ~MG_F_HOLD_INPUT;
  if (IsWebsocket(d.nc) && Closing(d.nc)) {
    // The peer's Close was answered: nothing may follow it (RFC 6455
    // section 5.5.1), so the client has left as far as we are concerned.
    return false;
  }
  if (IsWebsocket(d.nc)) {
    SendWebsocketMsg(d.nc, text);
  } else {
    std::string body = text;
    SendHttpResponse(d.nc, body, d.withBody);
  }
  return true;
}

bool CWebServer::SendProgress(uint64_t ticket, const std::string &text) {
  auto it = deferred_.find(ticket);
  if (it == deferred_.end() || !IsWebsocket(it->second.nc)) return false;
  mg_connection *nc = it->second.nc;
  if (nc->send_mbuf.len >= kMaxQueuedProgress || Closing(nc)) return false;
  mg_send_websocket_frame(nc, WEBSOCKET_OP_TEXT, text.data(), text.size());
  return true;
}

void CWebServer::SendHttpResponse(mg_connection *nc, std::string &text) {
  SendHttpResponse(nc, text, true);
}

void CWebServer::SendHttpResponse(mg_connection *nc, std::string &text, bool withBody) {
  // CR LF on every line (RFC 7230 section 3) and exactly Content-Length body
  // bytes, so the next response on a kept-alive connection starts clean.
  // Put together by copying, not formatted: this is the answer of every API
  // call. The body goes to the send buffer straight from `text`.
  static const char kHead[] =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/plain\r\n"
      "Cache-Control: no-cache\r\n"
      "Content-Length: ";
  auto cors = cors_.find(nc);
  std::string head(kHead, sizeof(kHead) - 1);
  head += std::to_string(text.size());
  head += "\r\n";
  if (cors != cors_.end()) head += cors->second;
  head += "\r\n";
  mg_send(nc, head.data(), static_cast<int>(head.size()));
  if (withBody) mg_send(nc, text.data(), static_cast<int>(text.size()));
}

void CWebServer::SendWebsocketMsg(mg_connection *nc, std::string text) {
  mg_send_websocket_frame(nc, WEBSOCKET_OP_TEXT, text.data(), text.size());
}

void CWebServer::BroadcastWebsocketMsg(std::string text) {
  for (mg_connection *nc : websockets_) SendWebsocketMsg(nc, text);
}

bool CWebServer::Closing(const mg_connection *nc) {
  return (nc->flags & (MG_F_SEND_AND_CLOSE | MG_F_CLOSE_IMMEDIATELY)) != 0;
}

int CWebServer::IsWebsocket(const mg_connection *nc) {
  return static_cast<int>(nc->flags & MG_F_IS_WEBSOCKET);
}

std::string SubReplace(std::string str, std::string from, std::string to) {
  if (from.empty()) return str;
  if (to.find(from) != std::string::npos) {
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = str.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
      out.append(str, pos, hit - pos);
      out += to;
    }
    out.append(str, pos, std::string::npos);
    return out;
  }
  for (size_t hit; (hit = str.find(from)) != std::string::npos;) str.replace(hit, from.size(), to);
  return str;
}
