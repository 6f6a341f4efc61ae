// Shared by the fuzz targets that drive a connection without a socket: one
// quiet manager for the whole run, a server-side connection on it, and the
// input fed in pieces with a poll after each, as the poll loop would.
#ifndef FUZZ_FUZZ_CONN_H
#define FUZZ_FUZZ_CONN_H

#include <string.h>
#include <time.h>

#include "internal.h"
#include "vlweb.h"

// The manager every input of this run uses, with the diagnostic log off.
static inline mg_mgr *FuzzManager() {
  static mg_mgr mgr;
  static bool ready = false;
  if (!ready) {
    cs_log_set_level(LL_NONE);
    mg_mgr_init(&mgr, nullptr);
    ready = true;
  }
  return &mgr;
}

// A server-side connection (it has a listener) with `handler`, or NULL.
static inline mg_connection *FuzzServerConn(mg_event_handler_t handler) {
  mg_add_sock_opts opts;
  memset(&opts, 0, sizeof(opts));
  mg_connection *nc = mg_create_connection(FuzzManager(), handler, opts);
  if (nc == nullptr) return nullptr;
  static mg_connection listener;  // only marks nc as server side
  nc->listener = &listener;
  return nc;
}

// Feeds data in pieces of `piece` bytes, each followed by MG_EV_POLL at the
// time poll_time gives for the offset; whatever is queued for sending is
// dropped, as a reading peer would. Then closes the connection.
template <typename PollTime>
static inline void FuzzFeedAndClose(mg_connection *nc, const uint8_t *data, size_t size,
                                    size_t piece, PollTime poll_time) {
  mg_add_conn(nc->mgr, nc);
  for (size_t i = 0; i < size && !(nc->flags & MG_F_CLOSE_IMMEDIATELY); i += piece) {
    size_t n = size - i < piece ? size - i : piece;
    mg_recv_common(nc, const_cast<uint8_t *>(data + i), (int)n, 0);
    mbuf_remove(&nc->send_mbuf, nc->send_mbuf.len);
    time_t now = poll_time(nc, i);
    mg_call(nc, nullptr, MG_EV_POLL, &now);
    mbuf_remove(&nc->send_mbuf, nc->send_mbuf.len);
  }
  mg_close_conn(nc);
}

#endif  // FUZZ_FUZZ_CONN_H
