// The head of a WebSocket frame (RFC 6455 §5.2), read from bytes alone.
#include "ws.h"

enum mg_ws_head_result mg_ws_parse_frame_head(const unsigned char *p, size_t avail,
                                              struct mg_ws_frame_head *head) {
  if (avail < 2) return MG_WS_HEAD_NEED_MORE;
  head->fin = (p[0] & 0x80) != 0;
  head->opcode = p[0] & 0x0f;
  head->masked = (p[1] & 0x80) != 0;
  uint64_t len = p[1] & 0x7f;
  size_t size = 2;
  if (len == 126) {
    if (avail < 4) return MG_WS_HEAD_NEED_MORE;
    len = (uint64_t)p[2] << 8 | p[3];
    size = 4;
  } else if (len == 127) {
    if (avail < 10) return MG_WS_HEAD_NEED_MORE;
    len = 0;
    for (int i = 0; i < 8; i++) len = len << 8 | p[2 + i];
    size = 10;
  }
  if (head->masked) size += 4;
  if (avail < size) return MG_WS_HEAD_NEED_MORE;
  head->payload_len = len;
  head->header_size = size;
  // "the most significant bit MUST be 0" (RFC 6455 §5.2).
  return len >> 63 ? MG_WS_HEAD_ERROR : MG_WS_HEAD_OK;
}
