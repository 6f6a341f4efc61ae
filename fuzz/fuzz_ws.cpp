// Fuzzes WebSocket frame delivery: bytes go into the receive buffer of an
// upgraded server-side connection, in pieces whose size the first byte picks
// (its top bit also turns reassembly off), with a poll after each piece.
// Every delivered payload must lie inside the receive buffer, and the layer
// must never abort.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "internal.h"
#include "vlweb.h"

static void Handler(mg_connection *nc, int ev, void *ev_data) {
  if (ev != MG_EV_WEBSOCKET_FRAME && ev != MG_EV_WEBSOCKET_CONTROL_FRAME) return;
  auto *wm = static_cast<websocket_message *>(ev_data);
  const unsigned char *lo = (const unsigned char *)nc->recv_mbuf.buf;
  if (wm->size > 0 && (wm->data < lo || wm->data + wm->size > lo + nc->recv_mbuf.len)) {
    __builtin_trap();
  }
  volatile unsigned char sink = 0;
  for (size_t i = 0; i < wm->size; i++) sink ^= wm->data[i];
  (void)sink;
  // Echo like an application would, so sending is exercised as well.
  if (ev == MG_EV_WEBSOCKET_FRAME)
    mg_send_websocket_frame(nc, WEBSOCKET_OP_TEXT, wm->data, wm->size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  static mg_mgr mgr;
  static bool ready = false;
  if (!ready) {
    cs_log_set_level(LL_NONE);
    mg_mgr_init(&mgr, nullptr);
    ready = true;
  }
  size_t piece = (data[0] & 0x7f) + 1;
  int no_defrag = data[0] & 0x80;
  data++;
  size--;

  mg_add_sock_opts opts;
  memset(&opts, 0, sizeof(opts));
  mg_connection *nc = mg_create_connection(&mgr, Handler, opts);
  if (nc == nullptr) return 0;
  static mg_connection listener;  // only marks nc as server side
  nc->listener = &listener;
  nc->proto_handler = mg_ws_handler;
  nc->flags |= MG_F_IS_WEBSOCKET | (no_defrag ? MG_F_WEBSOCKET_NO_DEFRAG : 0);
  mg_add_conn(&mgr, nc);
  for (size_t i = 0; i < size && !(nc->flags & MG_F_CLOSE_IMMEDIATELY); i += piece) {
    size_t n = size - i < piece ? size - i : piece;
    mg_recv_common(nc, const_cast<uint8_t *>(data + i), (int)n, 0);
    mbuf_remove(&nc->send_mbuf, nc->send_mbuf.len);
    // Polls take up held frames and ping idle connections.
    time_t now = nc->last_io_time + (time_t)(i % 8);
    mg_call(nc, nullptr, MG_EV_POLL, &now);
    mbuf_remove(&nc->send_mbuf, nc->send_mbuf.len);
  }
  mg_close_conn(nc);
  return 0;
}
