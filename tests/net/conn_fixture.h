// A server-side HTTP connection without a socket: bytes are fed into its
// receive buffer as the poll loop would, events reaching the application are
// recorded, and what the layer queued is read back from the send buffer.
#ifndef TESTS_NET_CONN_FIXTURE_H
#define TESTS_NET_CONN_FIXTURE_H

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "internal.h"
#include "vlweb.h"

struct RecordedEvent {
  int ev;
  std::string method, uri, query, body, message;  // HTTP events
  std::string data;                               // WebSocket events
  unsigned char flags = 0;
};

class FakeConn {
 public:
  // Called for every event after it has been recorded.
  std::function<void(mg_connection *, int, void *)> on_event;

  FakeConn() {
    mg_mgr_init(&mgr_, this);
    mg_add_sock_opts opts;
    memset(&opts, 0, sizeof(opts));
    opts.user_data = this;
    listener_ = mg_create_connection(&mgr_, &FakeConn::Handler, opts);
    listener_->flags |= MG_F_LISTENING;
    mg_set_protocol_http_websocket(listener_);
    mg_add_conn(&mgr_, listener_);
    nc_ = mg_create_connection(&mgr_, &FakeConn::Handler, opts);
    nc_->listener = listener_;
    nc_->proto_handler = listener_->proto_handler;
    mg_add_conn(&mgr_, nc_);
  }
  ~FakeConn() {
    if (nc_ != nullptr) Close();
    mg_mgr_free(&mgr_);
  }
  FakeConn(const FakeConn &) = delete;
  FakeConn &operator=(const FakeConn &) = delete;

  mg_connection *nc() { return nc_; }
  mg_connection *listener() { return listener_; }

  // Appends bytes to the receive buffer and delivers MG_EV_RECV, as a read does.
  void Feed(const std::string &bytes) {
    if (bytes.empty()) return;
    mg_recv_common(nc_, const_cast<char *>(bytes.data()), (int)bytes.size(), 0);
  }
  void FeedBytewise(const std::string &bytes, size_t piece = 1) {
    for (size_t i = 0; i < bytes.size(); i += piece) Feed(bytes.substr(i, piece));
  }
  void Poll(time_t now) { mg_call(nc_, nullptr, MG_EV_POLL, &now); }
  // Closes the connection the way the poll loop does (MG_EV_CLOSE last).
  void Close() {
    mg_close_conn(nc_);
    nc_ = nullptr;
  }

  // Takes everything queued for sending so far.
  std::string TakeSent() {
    std::string s(nc_->send_mbuf.buf == nullptr ? "" : nc_->send_mbuf.buf, nc_->send_mbuf.len);
    mbuf_remove(&nc_->send_mbuf, nc_->send_mbuf.len);
    return s;
  }
  bool Closing() const {
    return nc_ == nullptr || (nc_->flags & (MG_F_SEND_AND_CLOSE | MG_F_CLOSE_IMMEDIATELY));
  }

  // Recorded events with the given number.
  std::vector<RecordedEvent> Of(int ev) const {
    std::vector<RecordedEvent> out;
    for (const auto &e : events) {
      if (e.ev == ev) out.push_back(e);
    }
    return out;
  }

  std::vector<RecordedEvent> events;

 private:
  static std::string S(const mg_str &s) {
    return s.p == nullptr || s.len == ~(size_t)0 ? std::string() : std::string(s.p, s.len);
  }

  static void Handler(mg_connection *nc, int ev, void *ev_data) {
    FakeConn *self = static_cast<FakeConn *>(nc->user_data);
    if (self == nullptr || nc->flags & MG_F_LISTENING) return;
    RecordedEvent r;
    r.ev = ev;
    if (ev == MG_EV_HTTP_REQUEST || ev == MG_EV_HTTP_CHUNK ||
        ev == MG_EV_WEBSOCKET_HANDSHAKE_REQUEST) {
      auto *hm = static_cast<http_message *>(ev_data);
      r.method = S(hm->method);
      r.uri = S(hm->uri);
      r.query = S(hm->query_string);
      r.body = S(hm->body);
      r.message = S(hm->message);
    } else if (ev == MG_EV_WEBSOCKET_FRAME || ev == MG_EV_WEBSOCKET_CONTROL_FRAME) {
      auto *wm = static_cast<websocket_message *>(ev_data);
      r.data.assign(reinterpret_cast<const char *>(wm->data), wm->size);
      r.flags = wm->flags;
    }
    if (ev != MG_EV_POLL) self->events.push_back(r);
    if (self->on_event) self->on_event(nc, ev, ev_data);
  }

  mg_mgr mgr_;
  mg_connection *listener_ = nullptr;
  mg_connection *nc_ = nullptr;
};

#endif  // TESTS_NET_CONN_FIXTURE_H
