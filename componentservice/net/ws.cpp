// WebSocket server side (RFC 6455): the upgrade and opening handshake, frame
// decoding with in-place unmasking, reassembly of fragmented messages inside
// the receive buffer, frame sending, and the idle ping.
//
// Reassembly keeps its state in the receive buffer: while a fragmented
// message is collected, the buffer starts with a 5-byte header (a non-final
// continuation byte and the 32-bit count of collected bytes, host order),
// then the collected payload, then whatever frames arrived after it. Nothing
// is copied out before delivery.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "base64.h"
#include "conn.h"
#include "sha1.h"
#include "ws.h"

#define MG_WS_REASSEMBLY_HDR 5
#define MG_WS_MAX_FRAME_HDR 14         // 2 + 8 length bytes + 4 mask bytes
#define MG_WS_MAX_CONTROL_PAYLOAD 125  // RFC 6455 section 5.5

// Most bytes buffered while frames wait: one message of the largest size
// being collected, its last frame's header, and room for a read.
#define MG_WS_MAX_HELD_INPUT (MG_MAX_RECV_BODY + 2 * (size_t)MG_MAX_HTTP_REQUEST_SIZE)

// Close status codes (RFC 6455 section 7.4.1).
#define MG_WS_STATUS_PROTOCOL_ERROR 1002
#define MG_WS_STATUS_TOO_BIG 1009

static const char kWsGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

/* ---- Per-connection record and state ------------------------------------ */

// Per-connection WebSocket record: proto_data from the upgrade on.
struct mg_ws_conn {
  int input_done;    // a protocol error was answered or the peer's Close taken: input is dropped
  int reassembling;  // recv_mbuf starts with the 5-byte reassembly header
  size_t held_skip;  // data frames stepped over while an answer is owed
};

static void mg_ws_conn_destructor(void *proto_data) {
  free(proto_data);
}

// The connection's record, created zero-filled on first use; NULL when
// allocation fails or the connection's record is another protocol's.
static struct mg_ws_conn *mg_ws_get_conn(struct mg_connection *nc) {
  if (nc->proto_data == NULL) {
    nc->proto_data = calloc(1, sizeof(struct mg_ws_conn));
    if (nc->proto_data == NULL) return NULL;
    nc->proto_data_destructor = mg_ws_conn_destructor;
  }
  if (nc->proto_data_destructor != mg_ws_conn_destructor) return NULL;
  return (struct mg_ws_conn *)nc->proto_data;
}

// Why a WebSocket connection takes no further frame, or answers none, now:
// one bit per reason, derived from the flags and the record each time. Every
// path that takes or answers frames asks mg_ws_waits through one of the
// masks below.
enum mg_ws_wait {
  MG_WS_OWED = 1 << 0,     // the application owes its answer (MG_F_HOLD_INPUT)
  MG_WS_BACKLOG = 1 << 1,  // much output waits for the peer (one that sends without reading)
  // This end sent its Close, or the peer ended its stream: frames are still
  // taken, but nothing is sent in answer.
  MG_WS_ENDING = 1 << 2,
  MG_WS_INPUT_DONE = 1 << 3,  // input is dropped (mg_ws_conn.input_done)
  MG_WS_DROPPED = 1 << 4,     // closing at once
};
// Data frames wait while the answer to the last message is owed; control
// frames go past an owed answer (RFC 6455 section 5.5 lets them come between
// the frames of a message and expects a prompt Pong and Close).
#define MG_WS_STOPS_DATA (MG_WS_OWED | MG_WS_BACKLOG | MG_WS_INPUT_DONE | MG_WS_DROPPED)
#define MG_WS_STOPS_CONTROL (MG_WS_BACKLOG | MG_WS_INPUT_DONE | MG_WS_DROPPED)
#define MG_WS_STOPS_ANSWERS (MG_WS_ENDING | MG_WS_DROPPED)

static unsigned mg_ws_waits(const struct mg_connection *nc, const struct mg_ws_conn *wc) {
  unsigned w = 0;
  if (nc->flags & MG_F_HOLD_INPUT) w |= MG_WS_OWED;
  if (nc->send_mbuf.len >= MG_MAX_HTTP_QUEUED_OUTPUT) w |= MG_WS_BACKLOG;
  if (nc->flags & (MG_F_SEND_AND_CLOSE | MG_F_RECV_EOF)) w |= MG_WS_ENDING;
  if (wc->input_done) w |= MG_WS_INPUT_DONE;
  if (nc->flags & MG_F_CLOSE_IMMEDIATELY) w |= MG_WS_DROPPED;
  return w;
}

/* ---- Sending ------------------------------------------------------------ */

// Where the payload to be masked starts in the send buffer (0 = no masking)
// and the key; only client-side connections mask (RFC 6455 section 5.3).
struct ws_mask_ctx {
  size_t pos;
  uint32_t mask;
};

static void mg_ws_send_bytes(struct mg_connection *nc, const void *data, size_t len) {
  const char *p = (const char *)data;
  while (len > 0) {
    size_t n = len > (size_t)INT_MAX ? (size_t)INT_MAX : len;
    mg_send(nc, p, (int)n);
    p += n;
    len -= n;
  }
}

static void mg_ws_send_header(struct mg_connection *nc, int op_and_flags, size_t len,
                              struct ws_mask_ctx *ctx) {
  unsigned char h[MG_WS_MAX_FRAME_HDR];
  size_t n;
  h[0] = (unsigned char)(((op_and_flags & WEBSOCKET_DONT_FIN) ? 0 : 0x80) | (op_and_flags & 0x0f));
  if (len < 126) {
    h[1] = (unsigned char)len;
    n = 2;
  } else if (len < 65535) {
    h[1] = 126;
    h[2] = (unsigned char)(len >> 8);
    h[3] = (unsigned char)len;
    n = 4;
  } else {
    // 65535 itself takes the 8-byte form as well.
    h[1] = 127;
    for (int i = 0; i < 8; i++) h[2 + i] = (unsigned char)((uint64_t)len >> (56 - 8 * i));
    n = 10;
  }
  if (nc->listener == NULL) {
    ctx->mask = (uint32_t)rand();
    h[1] |= 0x80;
    memcpy(h + n, &ctx->mask, 4);
    n += 4;
  }
  mg_ws_send_bytes(nc, h, n);
  ctx->pos = nc->listener == NULL ? nc->send_mbuf.len : 0;
}

static void mg_ws_mask_payload(struct mg_connection *nc, const struct ws_mask_ctx *ctx) {
  if (ctx->pos == 0) return;
  const unsigned char *key = (const unsigned char *)&ctx->mask;
  for (size_t i = 0; ctx->pos + i < nc->send_mbuf.len; i++) {
    nc->send_mbuf.buf[ctx->pos + i] ^= key[i % 4];
  }
}

void mg_send_websocket_frame(struct mg_connection *nc, int op_and_flags, const void *data,
                             size_t data_len) {
  struct ws_mask_ctx ctx;
  mg_ws_send_header(nc, op_and_flags, data_len, &ctx);
  if (data_len > 0) mg_ws_send_bytes(nc, data, data_len);
  mg_ws_mask_payload(nc, &ctx);
  if (op_and_flags == WEBSOCKET_OP_CLOSE) nc->flags |= MG_F_SEND_AND_CLOSE;
}

void mg_send_websocket_framev(struct mg_connection *nc, int op_and_flags,
                              const struct mg_str *strings, int num_strings) {
  size_t len = 0;
  for (int i = 0; i < num_strings; i++) len += strings[i].len;
  struct ws_mask_ctx ctx;
  mg_ws_send_header(nc, op_and_flags, len, &ctx);
  for (int i = 0; i < num_strings; i++) {
    if (strings[i].len > 0) mg_ws_send_bytes(nc, strings[i].p, strings[i].len);
  }
  mg_ws_mask_payload(nc, &ctx);
  if (op_and_flags == WEBSOCKET_OP_CLOSE) nc->flags |= MG_F_SEND_AND_CLOSE;
}

void mg_printf_websocket_frame(struct mg_connection *nc, int op_and_flags, const char *fmt, ...) {
  char mem[100], *buf = mem;
  va_list ap;
  va_start(ap, fmt);
  int len = mg_avprintf(&buf, sizeof(mem), fmt, ap);
  va_end(ap);
  if (len > 0) mg_send_websocket_frame(nc, op_and_flags, buf, (size_t)len);
  if (buf != mem) free(buf);
}

// Sends a close frame with `status` and drops all further input: used for
// errors after which the stream cannot be trusted (RFC 6455 section 7.1.7).
static void mg_ws_fail(struct mg_connection *nc, struct mg_ws_conn *wc, int status) {
  unsigned char payload[2] = {(unsigned char)(status >> 8), (unsigned char)status};
  wc->input_done = 1;
  wc->reassembling = 0;
  mbuf_remove(&nc->recv_mbuf, nc->recv_mbuf.len);
  mg_send_websocket_frame(nc, WEBSOCKET_OP_CLOSE, payload, sizeof(payload));
}

/* ---- Handshake ---------------------------------------------------------- */

void mg_ws_handshake(struct mg_connection *nc, const struct mg_str *key) {
  // RFC 6455 section 4.2.2: accept = base64(SHA-1(key + GUID)).
  unsigned char digest[MG_SHA1_DIGEST_SIZE];
  struct mg_sha1_ctx sha;
  mg_sha1_init(&sha);
  mg_sha1_update(&sha, key->p, key->len);
  mg_sha1_update(&sha, kWsGuid, sizeof(kWsGuid) - 1);
  mg_sha1_final(&sha, digest);
  char accept[MG_BASE64_ENCODED_LEN(MG_SHA1_DIGEST_SIZE) + 1];
  mg_base64_encode(digest, sizeof(digest), accept);
  mg_printf(nc, "%s%s%s",
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Accept: ",
            accept, "\r\n\r\n");
}

void mg_ws_upgrade(struct mg_connection *nc, struct http_message *hm, mg_event_handler_t handler) {
  nc->flags |= MG_F_IS_WEBSOCKET;
  nc->proto_handler = mg_ws_handler;
  nc->handler = handler;
  struct mg_ws_conn *wc = mg_ws_get_conn(nc);
  if (wc == NULL) {
    nc->flags |= MG_F_CLOSE_IMMEDIATELY;  // out of memory
    return;
  }

  // Output of an earlier response may still be queued; only what the handler
  // adds now counts as its own answer.
  const size_t queued_before = nc->send_mbuf.len;
  mg_call(nc, nc->handler, MG_EV_WEBSOCKET_HANDSHAKE_REQUEST, hm);
  if (!(mg_ws_waits(nc, wc) & MG_WS_STOPS_ANSWERS) && nc->send_mbuf.len == queued_before) {
    // A handler that queued bytes answered the handshake itself.
    struct mg_str *key = mg_get_http_header(hm, "Sec-WebSocket-Key");
    if (key != NULL) mg_ws_handshake(nc, key);
  }
  mbuf_remove(&nc->recv_mbuf, (size_t)(hm->body.p - hm->message.p));
  if (mg_ws_waits(nc, wc) & MG_WS_STOPS_ANSWERS) return;  // the handler refused the upgrade

  mg_call(nc, nc->handler, MG_EV_WEBSOCKET_HANDSHAKE_DONE, NULL);
  // Frames that came with the request.
  int n = (int)(nc->recv_mbuf.len > INT_MAX ? INT_MAX : nc->recv_mbuf.len);
  mg_ws_handler(nc, MG_EV_RECV, &n);
  // The request's time limits end here; pings keep the connection in check.
  // One that is closing keeps its deadline (the grace of a final answer).
  if (!(mg_ws_waits(nc, wc) & (MG_WS_STOPS_ANSWERS | MG_WS_INPUT_DONE)))
    mg_sock_set_deadline(nc, 0);
}

/* ---- Receiving ---------------------------------------------------------- */

static uint32_t mg_ws_collected(const struct mbuf *io) {
  uint32_t n;
  memcpy(&n, io->buf + 1, sizeof(n));
  return n;
}

static void mg_ws_set_collected(struct mbuf *io, uint32_t n) {
  memcpy(io->buf + 1, &n, sizeof(n));
}

// Removes `n` bytes at `off` from the receive buffer.
static void mg_ws_cut(struct mbuf *io, size_t off, size_t n) {
  memmove(io->buf + off, io->buf + off + n, io->len - off - n);
  io->len -= n;
}

// Answers what RFC 6455 requires of the receiving endpoint, after the
// application has seen the frame: a Pong with the Ping's payload (section
// 5.5.2) and a Close echoing the peer's status (section 5.5.1). Nothing is
// added when the application is already closing the connection.
static void mg_ws_answer_control(struct mg_connection *nc, const struct mg_ws_conn *wc,
                                 const struct websocket_message *wm) {
  int op = wm->flags & 0x0f;
  const int answers = !(mg_ws_waits(nc, wc) & MG_WS_STOPS_ANSWERS);
  if (op == WEBSOCKET_OP_CLOSE) {
    if (answers) mg_send_websocket_frame(nc, WEBSOCKET_OP_CLOSE, wm->data, wm->size >= 2 ? 2 : 0);
    nc->flags |= MG_F_SEND_AND_CLOSE;
  } else if (op == WEBSOCKET_OP_PING) {
    if (answers) mg_send_websocket_frame(nc, WEBSOCKET_OP_PONG, wm->data, wm->size);
  }
}

static void mg_ws_unmask(unsigned char *p, size_t hdr, uint64_t len) {
  if (!(p[1] & 0x80)) return;
  unsigned char *payload = p + hdr;
  const unsigned char *key = payload - 4;
  for (size_t i = 0; i < len; i++) payload[i] ^= key[i % 4];
}

// Delivers the complete frame at `off` on its own (a control frame, or any
// frame with MG_F_WEBSOCKET_NO_DEFRAG), answers what a control frame asks
// for and removes the frame from the buffer; a message being collected in
// front of it stays as it is. Returns 1 when more frames may be taken.
static int mg_ws_deliver_single(struct mg_connection *nc, struct mg_ws_conn *wc, size_t off,
                                size_t hdr, uint64_t len) {
  struct mbuf *io = &nc->recv_mbuf;
  unsigned char *p = (unsigned char *)io->buf + off;
  mg_ws_unmask(p, hdr, len);
  struct websocket_message wm;
  wm.flags = p[0];
  wm.data = p + hdr;
  wm.size = (size_t)len;
  int op = p[0] & 0x0f, is_control = op & 0x08;
  mg_call(nc, nc->handler, is_control ? MG_EV_WEBSOCKET_CONTROL_FRAME : MG_EV_WEBSOCKET_FRAME, &wm);
  if (is_control) mg_ws_answer_control(nc, wc, &wm);
  if (wc->input_done) return 0;
  mg_ws_cut(io, off, hdr + (size_t)len);
  if (op == WEBSOCKET_OP_CLOSE) {
    // The peer sends nothing after its Close (RFC 6455 section 5.5.1).
    wc->input_done = 1;
    mbuf_remove(io, io->len);
    return 0;
  }
  return 1;
}

// While the answer to the last message is owed (MG_F_HOLD_INPUT), data frames
// wait but control frames are answered at once: RFC 6455 section 5.5 lets
// them come between the frames of a message and expects a prompt Pong and
// Close, and a peer's keep-alive must not time out while a long call runs.
// Complete data frames are stepped over, left masked for their delivery in
// order later; the scan stops at the first incomplete frame.
// wc->held_skip keeps how far the complete data frames reach, so that a
// receive looks only at what is new.
static void mg_ws_answer_held_controls(struct mg_connection *nc, struct mg_ws_conn *wc) {
  struct mbuf *io = &nc->recv_mbuf;
  const size_t start = wc->reassembling ? MG_WS_REASSEMBLY_HDR + mg_ws_collected(io) : 0;
  while (!(mg_ws_waits(nc, wc) & MG_WS_STOPS_CONTROL)) {
    const size_t off = start + wc->held_skip;
    if (io->len < off) return;
    const unsigned char *p = (const unsigned char *)io->buf + off;
    const size_t avail = io->len - off;
    struct mg_ws_frame_head head;
    const enum mg_ws_head_result got = mg_ws_parse_frame_head(p, avail, &head);
    if (got == MG_WS_HEAD_NEED_MORE) return;
    const uint64_t len = head.payload_len;
    const size_t hdr = head.header_size;
    if (!(head.opcode & 0x08)) {
      // A data frame's length is judged when it is delivered.
      if (got == MG_WS_HEAD_ERROR || avail - hdr < len) return;
      wc->held_skip += hdr + (size_t)len;
      continue;
    }
    if (got == MG_WS_HEAD_ERROR || len > MG_WS_MAX_CONTROL_PAYLOAD) {
      mg_ws_fail(nc, wc, MG_WS_STATUS_PROTOCOL_ERROR);
      return;
    }
    if (avail - hdr < len) return;
    if (!mg_ws_deliver_single(nc, wc, off, hdr, len)) return;
  }
}

// Delivers the next complete frame. Returns 1 when a frame was consumed (more
// may follow), 0 when the buffered data holds no complete frame.
static int mg_ws_deliver_one(struct mg_connection *nc, struct mg_ws_conn *wc) {
  struct mbuf *io = &nc->recv_mbuf;
  int reassembling = wc->reassembling;
  size_t start = reassembling ? MG_WS_REASSEMBLY_HDR + mg_ws_collected(io) : 0;
  if (io->len < start) return 0;

  unsigned char *p = (unsigned char *)io->buf + start;
  size_t avail = io->len - start;
  struct mg_ws_frame_head head;
  const enum mg_ws_head_result got = mg_ws_parse_frame_head(p, avail, &head);
  if (got == MG_WS_HEAD_NEED_MORE) return 0;
  unsigned char b0 = p[0];
  int op = head.opcode, fin = head.fin;
  const uint64_t len = head.payload_len;
  const size_t hdr = head.header_size;

  // Check the size before waiting for (and buffering) the payload; a length
  // with its top bit set is too big for any frame.
  int is_control = op & 0x08;
  uint64_t total = len;
  if (!is_control && op == WEBSOCKET_OP_CONTINUE && reassembling) total += mg_ws_collected(io);
  if (is_control && (got == MG_WS_HEAD_ERROR || len > MG_WS_MAX_CONTROL_PAYLOAD)) {
    mg_ws_fail(nc, wc, MG_WS_STATUS_PROTOCOL_ERROR);
    return 0;
  }
  if (got == MG_WS_HEAD_ERROR || total > MG_MAX_RECV_BODY) {
    mg_ws_fail(nc, wc, MG_WS_STATUS_TOO_BIG);
    return 0;
  }
  if (avail - hdr < len) return 0;

  if (is_control || (nc->flags & MG_F_WEBSOCKET_NO_DEFRAG)) {
    return mg_ws_deliver_single(nc, wc, start, hdr, len);
  }

  mg_ws_unmask(p, hdr, len);
  unsigned char *payload = p + hdr;
  struct websocket_message wm;
  wm.flags = b0;

  if (op != WEBSOCKET_OP_CONTINUE) {
    if (reassembling) {
      // RFC 6455 section 5.4: a new message may not start inside a fragmented one.
      mg_ws_fail(nc, wc, MG_WS_STATUS_PROTOCOL_ERROR);
      return 0;
    }
    if (fin) {
      wm.data = payload;
      wm.size = (size_t)len;
      mg_call(nc, nc->handler, MG_EV_WEBSOCKET_FRAME, &wm);
      if (!wc->input_done) mg_ws_cut(io, 0, hdr + (size_t)len);
      return 1;
    }
    // First fragment: its header becomes the reassembly header.
    if (hdr < MG_WS_REASSEMBLY_HDR) {
      if (mbuf_insert(io, hdr, NULL, MG_WS_REASSEMBLY_HDR - hdr) == 0) {
        nc->flags |= MG_F_CLOSE_IMMEDIATELY;  // out of memory
        return 0;
      }
    } else {
      mg_ws_cut(io, MG_WS_REASSEMBLY_HDR, hdr - MG_WS_REASSEMBLY_HDR);
    }
    io->buf[0] = (char)(b0 & 0xf0);
    mg_ws_set_collected(io, (uint32_t)len);
    wc->reassembling = 1;
    return 1;
  }

  if (!reassembling) {
    // A continuation with no message being collected (RFC 6455 section 5.4).
    mg_ws_fail(nc, wc, MG_WS_STATUS_PROTOCOL_ERROR);
    return 0;
  }
  // Later fragment: drop its header so the payload joins the collected bytes.
  mg_ws_cut(io, start, hdr);
  uint32_t collected = mg_ws_collected(io) + (uint32_t)len;
  mg_ws_set_collected(io, collected);
  if (!fin) return 1;

  wc->reassembling = 0;
  wm.data = (unsigned char *)io->buf + MG_WS_REASSEMBLY_HDR;
  wm.size = collected;
  mg_call(nc, nc->handler, MG_EV_WEBSOCKET_FRAME, &wm);
  if (!wc->input_done) mg_ws_cut(io, 0, MG_WS_REASSEMBLY_HDR + collected);
  return 1;
}

// Takes up buffered frames: those that came now (MG_EV_RECV), or those held
// while output was backlogged or an answer owed (MG_EV_SEND, MG_EV_POLL).
static void mg_ws_take_input(struct mg_connection *nc, struct mg_ws_conn *wc, int ev) {
  if (nc->flags & MG_F_HOLD_INPUT) {
    mg_ws_answer_held_controls(nc, wc);
  } else {
    wc->held_skip = 0;
  }
  while (!(mg_ws_waits(nc, wc) & MG_WS_STOPS_DATA) && mg_ws_deliver_one(nc, wc)) {
  }
  if (ev == MG_EV_RECV && !wc->input_done && nc->recv_mbuf.len > MG_WS_MAX_HELD_INPUT) {
    // Held frames past what one message may need.
    mg_ws_fail(nc, wc, MG_WS_STATUS_TOO_BIG);
  }
}

void mg_ws_handler(struct mg_connection *nc, int ev, void *ev_data) {
  // A peer that ended its stream has left (RFC 6455 section 7.1.1): the
  // connection closes once its output is out.
  if (nc->flags & MG_F_RECV_EOF) nc->flags |= MG_F_SEND_AND_CLOSE;
  mg_call(nc, nc->handler, ev, ev_data);

  struct mg_ws_conn *wc = mg_ws_get_conn(nc);
  if (wc == NULL) {
    nc->flags |= MG_F_CLOSE_IMMEDIATELY;
    return;
  }
  if (ev == MG_EV_RECV && wc->input_done) {
    mbuf_remove(&nc->recv_mbuf, nc->recv_mbuf.len);
    return;
  }
  if (ev == MG_EV_RECV || ((ev == MG_EV_SEND || ev == MG_EV_POLL) && nc->recv_mbuf.len > 0)) {
    mg_ws_take_input(nc, wc, ev);
  }
  if (ev == MG_EV_POLL && (nc->flags & MG_F_IS_WEBSOCKET)) {
    time_t now = *(time_t *)ev_data;
    if (now > nc->last_io_time + MG_WS_PING_IDLE_SECONDS) {
      mg_send_websocket_frame(nc, WEBSOCKET_OP_PING, "", 0);
    }
  }
}
