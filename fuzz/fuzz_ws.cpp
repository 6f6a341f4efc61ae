// Fuzzes WebSocket frame delivery: bytes go into the receive buffer of an
// upgraded server-side connection, in pieces whose size the first byte picks
// (its top bit also turns reassembly off), with a poll after each piece.
// Every delivered payload must lie inside the receive buffer, and the layer
// must never abort. The bytes are also read as a frame head, whole and cut
// short: every cut before the head's end asks for more, and none after it
// changes what was read.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "fuzz_conn.h"
#include "ws.h"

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

static void CheckHead(const uint8_t *data, size_t size) {
  std::vector<unsigned char> copy(data, data + size);  // exact size: no look past it
  mg_ws_frame_head whole;
  const mg_ws_head_result got = mg_ws_parse_frame_head(copy.data(), size, &whole);
  if (got == MG_WS_HEAD_NEED_MORE) return;
  if (whole.header_size < 2 || whole.header_size > 14 || whole.header_size > size) __builtin_trap();
  if ((got == MG_WS_HEAD_ERROR) != (whole.payload_len >> 63 != 0)) __builtin_trap();
  for (size_t n = 0; n <= whole.header_size + 1 && n <= size; n++) {
    mg_ws_frame_head head;
    const mg_ws_head_result r = mg_ws_parse_frame_head(copy.data(), n, &head);
    if ((r == MG_WS_HEAD_NEED_MORE) != (n < whole.header_size)) __builtin_trap();
    if (r != MG_WS_HEAD_NEED_MORE &&
        (r != got || head.fin != whole.fin || head.opcode != whole.opcode ||
         head.masked != whole.masked || head.payload_len != whole.payload_len ||
         head.header_size != whole.header_size))
      __builtin_trap();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  size_t piece = (data[0] & 0x7f) + 1;
  int no_defrag = data[0] & 0x80;
  data++;
  size--;
  CheckHead(data, size);

  mg_connection *nc = FuzzServerConn(Handler);
  if (nc == nullptr) return 0;
  nc->proto_handler = mg_ws_handler;
  nc->flags |= MG_F_IS_WEBSOCKET | (no_defrag ? MG_F_WEBSOCKET_NO_DEFRAG : 0);
  // Polls take up held frames and ping idle connections.
  FuzzFeedAndClose(nc, data, size, piece,
                   [](mg_connection *c, size_t i) { return c->last_io_time + (time_t)(i % 8); });
  return 0;
}
