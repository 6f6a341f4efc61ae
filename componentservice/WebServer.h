// CWebServer: the service's web front. Turns the network layer's events into
// calls of two small handler interfaces and sends what a handler produces
// back: as a plain-text HTTP response or as one WebSocket text frame.
//
// Ownership and lifetimes:
// - CWebServer keeps raw pointers to its handlers and owns none; they must
//   outlive the server's use (main keeps them on its stack).
// - Texts and records handed to handlers point into the connection's receive
//   buffer and are valid only during the call.
// - Everything a handler queues goes out when the poll loop next runs, after
//   the handler has returned.
// - A handler may answer later: it calls DeferReply during its call and
//   later Answer with the ticket (which may come before its call returns:
//   the deferred answer is still the only one sent). Until then the connection takes up no
//   further request or message, so each client sees its answers in the order
//   of its requests. A client that leaves first makes its ticket unknown;
//   Answer then drops the text and says so.
// - Single-threaded: every handler runs on the thread that calls Start/Run.
#ifndef WEBSERVER_H
#define WEBSERVER_H

#include <signal.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vlweb.h"

// An HTTP request handler.
class IHttpHandler {
 public:
  // Either answers through the network layer itself and leaves `reply` empty,
  // or puts the response body into `reply`, which the web front then sends as
  // a 200 "text/plain" response. The result is not looked at.
  virtual bool OnHttpRequest(std::string &uri, mg_connection *nc, http_message *hm,
                             std::string &reply) = 0;
};

// A WebSocket message handler.
class IWebsocketHandler {
 public:
  // `msg` is the message payload with a NUL added. True: handled, and `reply`
  // is sent as one text frame (also when empty) unless the handler deferred
  // its answer (CWebServer::DeferReply). False: ask the next handler.
  virtual bool OnWebsocketMsg(const char *msg, mg_connection *nc, std::string &reply) = 0;
};

// Admission of every request before a handler sees it (AccessControl.h).
// Each call either lets the request through (true) or has answered, refused
// or held it itself (false); a held request is handed back later through
// CWebServer::DispatchHttp or DispatchWebsocketMsg.
class IRequestGate {
 public:
  // An HTTP request (not an upgrade). On true, `cors` holds header lines
  // ("Name: value\r\n" each) that the replies to it carry; may stay empty.
  virtual bool AdmitHttp(mg_connection *nc, http_message *hm, std::string *cors) = 0;
  // A WebSocket upgrade request; false: refused (no 101).
  virtual bool AdmitUpgrade(mg_connection *nc, http_message *hm) = 0;
  // One WebSocket message of `len` bytes (NUL added after them).
  virtual bool AdmitMessage(mg_connection *nc, const char *msg, size_t len) = 0;
  // `nc` is closing: drop whatever is held for it.
  virtual void Forget(mg_connection *nc) = 0;
};

class CWebServer {
 public:
  using HttpPathHandler =
      std::function<bool(std::string, mg_connection *, http_message *, std::string &)>;

  // Poll time-out of the main loop.
  static const int kPollMs = 3000;

  CWebServer() = default;
  CWebServer(const CWebServer &) = delete;
  CWebServer &operator=(const CWebServer &) = delete;

  // Stores the listen address: "7999", ":7999" or "IP:PORT" (port 0 picks a
  // free port).
  void Init(const std::string &addr);

  // Creates the manager and the listening connection with the HTTP/WebSocket
  // protocol. False when the address cannot be bound; `error` then holds the
  // reason. Does not block.
  bool Listen(std::string *error = nullptr);

  // "IP:PORT" actually bound (the real port also when 0 was asked); empty
  // before Listen.
  std::string BoundAddress() const;

  // Limits of the connections (see struct mg_limits); kept for Listen when
  // called before it.
  void SetLimits(const mg_limits &limits);

  // Polls (at most kPollMs per round) until `stop` becomes non-zero. With a
  // null `stop` it never returns.
  void Run(volatile sig_atomic_t *stop);

  // One poll round of at most `ms` milliseconds.
  void Poll(int ms);

  // Listen, then Run for ever. Returns false only when the address cannot be
  // bound.
  bool Start();

  // A socket whose writing makes the current poll round end at once (for a
  // signal handler: write one byte). The caller owns and closes it; the
  // other end belongs to the manager. -1 when it cannot be made. After Listen.
  int CreateWakeupFd();

  // The event manager, for other parts that watch descriptors in the same
  // poll loop; null before Listen and after Close.
  mg_mgr *Manager() { return mgrActive_ ? &mgr_ : nullptr; }

  // Closes every connection and frees the manager. Idempotent.
  void Close();

  // Registers `fn` for the exact path; false (keeping the first) when the path
  // is taken. Path handlers are asked before the handler list.
  bool RegisterHttpHandler(const char *path, HttpPathHandler fn);
  // Appends to the handlers asked, in order, for every other HTTP request.
  void RegisterHttpHandler(IHttpHandler *h);
  // Appends to the handlers asked, in order, for every WebSocket message.
  void RegisterWebsocketHandler(IWebsocketHandler *h);
  // Every request passes `gate` first (null, the default: every request is
  // taken and no reply carries CORS headers). Not owned.
  void SetRequestGate(IRequestGate *gate) { gate_ = gate; }

  // Hands a request to the handlers as if just received, with `cors` (header
  // lines) on the replies: for a gate that held it. `hm` may be a copy.
  void DispatchHttp(mg_connection *nc, http_message *hm, const std::string &cors);
  // Hands a WebSocket message (NUL-terminated) to the handlers.
  void DispatchWebsocketMsg(mg_connection *nc, const char *msg);

  // The single event callback of the listener and every accepted connection.
  static void _HttpWebsocketEventHandler(mg_connection *nc, int ev, void *ev_data);

  void HttpEventHandle(mg_connection *nc, http_message *hm);
  void WebsocketMessageHandle(mg_connection *nc, int ev, websocket_message *wm);

  // Queues a 200 "text/plain" response carrying exactly `text`, and the CORS
  // header lines the gate gave the connection's current request.
  void SendHttpResponse(mg_connection *nc, std::string &text);
  // As above; without the body when `withBody` is false (the answer to a HEAD
  // request, RFC 7230 section 3.3.3: the headers still give its length).
  void SendHttpResponse(mg_connection *nc, std::string &text, bool withBody);
  // Queues `text` as one WebSocket text frame.
  void SendWebsocketMsg(mg_connection *nc, std::string text);
  // Queues `text` as one text frame to every WebSocket connection.
  void BroadcastWebsocketMsg(std::string text);
  // Non-zero for a connection that completed the WebSocket handshake.
  int IsWebsocket(const mg_connection *nc);

  // Open WebSocket connections.
  size_t WebsocketCount() const { return websockets_.size(); }

  // Progress output queued for one client beyond which further progress
  // frames are dropped (a client that does not read must not grow the
  // service without bound).
  static const size_t kMaxQueuedProgress = 1024 * 1024;

  // The web front that owns `nc`'s manager (null for a manager it does not own).
  static CWebServer *Of(mg_connection *nc);
  // During a handler's call: the answer to the request just delivered on `nc`
  // will come later through Answer. `withBody` false: an HTTP answer without
  // body (HEAD). Returns the ticket (never 0).
  uint64_t DeferReply(mg_connection *nc, bool withBody);
  // Sends the deferred answer as the original handler would have (HTTP 200
  // text/plain, or one WebSocket text frame) and lets the connection take up
  // its next request. False when the client has left (nothing sent).
  bool Answer(uint64_t ticket, const std::string &text);
  // Queues one WebSocket text frame for a deferred request. False when the
  // client has left, is no WebSocket, or has kMaxQueuedProgress bytes unread
  // (the frame is dropped).
  bool SendProgress(uint64_t ticket, const std::string &text);

 private:
  // The connection is ending (a Close sent or an error answered): nothing more
  // is queued for it.
  static bool Closing(const mg_connection *nc);

  std::string addr_;                                        // listen address
  mg_mgr mgr_{};                                            // event manager; user_data = this
  bool mgrActive_ = false;                                  // mg_mgr_init done, not yet freed
  mg_connection *listener_ = nullptr;                       // listening connection
  mg_limits limits_{};                                      // applied at Listen
  std::unordered_set<mg_connection *> websockets_;          // handshake done, not closed
  std::unordered_map<std::string, HttpPathHandler> paths_;  // exact-path handlers
  std::vector<IHttpHandler *> httpHandlers_;                // asked in order
  std::vector<IWebsocketHandler *> wsHandlers_;             // asked in order
  IRequestGate *gate_ = nullptr;                            // admission; not owned
  std::unordered_map<mg_connection *, std::string> cors_;   // CORS lines of the current request

  struct Deferred {
    mg_connection *nc;  // the client
    bool withBody;      // HTTP: send the body (not HEAD)
  };
  uint64_t nextTicket_ = 1;
  std::unordered_map<uint64_t, Deferred> deferred_;           // by ticket
  std::unordered_map<mg_connection *, uint64_t> deferredOf_;  // ticket by client
};

// Replaces the first occurrence of `from` in `str` by `to`, again and again
// from the start, until none is left (so occurrences that a replacement forms
// are replaced too). When `to` holds `from`, that would never end: then every
// occurrence of the original text is replaced once, left to right. An empty
// `from` returns `str` unchanged.
std::string SubReplace(std::string str, std::string from, std::string to);

#endif  // WEBSERVER_H
