// WebSocket's private interface within the network layer: the hand-over from
// HTTP at the upgrade and the frame head reader. The HTTP layer calls into
// it; WebSocket knows nothing of HTTP's records. Never included outside
// componentservice/net/ (and its tests).
#ifndef VLWEB_WS_H
#define VLWEB_WS_H

#include "vlweb.h"

// Takes over the server-side connection `nc` whose request `hm` asks for the
// upgrade: from here on its protocol is WebSocket and its events go to
// `handler` (the application's handler, or the endpoint's the HTTP layer
// chose for the URI). The HTTP layer has detached its own record; WebSocket
// creates its own. Delivers MG_EV_WEBSOCKET_HANDSHAKE_REQUEST, answers it
// (unless the handler answered or refused it), removes the request head from
// the receive buffer and delivers the frames that came with it.
void mg_ws_upgrade(struct mg_connection *nc, struct http_message *hm, mg_event_handler_t handler);

// The head of one WebSocket frame (ws_frame.cpp).
struct mg_ws_frame_head {
  int fin;               // the final frame of its message
  int opcode;            // WEBSOCKET_OP_*, the low four bits of byte 0
  int masked;            // a masking key follows the length
  uint64_t payload_len;  // bytes of payload after the head
  size_t header_size;    // bytes of the head: 2, 4 or 10, plus 4 for the key
};
enum mg_ws_head_result {
  MG_WS_HEAD_NEED_MORE,  // the head (masking key included) is not complete yet
  MG_WS_HEAD_OK,
  MG_WS_HEAD_ERROR,  // a 64-bit length with its top bit set (RFC 6455 §5.2)
};
// Reads the frame head at p (avail bytes). fin, opcode and masked are set once
// two bytes are there; payload_len and header_size when the whole head is,
// for MG_WS_HEAD_ERROR as well. Limits on the length are the caller's.
enum mg_ws_head_result mg_ws_parse_frame_head(const unsigned char *p, size_t avail,
                                              struct mg_ws_frame_head *head);

#endif  // VLWEB_WS_H
