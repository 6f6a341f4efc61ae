// HTTP/1.1 server protocol: the per-connection HTTP record, chunked bodies,
// endpoint routing, the connection's state and time limits, and delivery of
// requests to the application. Messages are parsed by http_parse.cpp.
//
// Every http_message view points into the connection's receive buffer. A
// header block is parsed again on each receive until its message is
// complete: simpler than keeping parser state, and cheap because a header
// block is at most MG_MAX_HTTP_REQUEST_SIZE bytes.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "internal.h"
#include "ws.h"

// Most bytes a connection may buffer: one request of the largest accepted
// size with its header block and chunk framing.
#define MG_HTTP_MAX_HELD_INPUT (MG_MAX_RECV_BODY + 2 * (size_t)MG_MAX_HTTP_REQUEST_SIZE)

/* ---- Per-connection record -------------------------------------------- */

void mg_http_free_proto_data_file(struct mg_http_proto_data_file *d) {
  if (d == NULL) return;
  if (d->type == DATA_FILE && d->fd >= 0) close(d->fd);
  memset(d, 0, sizeof(*d));
}

static void mg_http_free_proto_data_cgi(struct mg_http_proto_data_cgi *d) {
  if (d == NULL || d->cgi_nc == NULL) return;
  // The helper connection points back at us through its user_data; cut that
  // link before this connection goes away.
  d->cgi_nc->flags |= MG_F_CLOSE_IMMEDIATELY;
  d->cgi_nc->user_data = NULL;
  d->cgi_nc = NULL;
}

static void mg_http_free_endpoints(struct mg_http_endpoint *ep) {
  while (ep != NULL) {
    struct mg_http_endpoint *next = ep->next;
    free((void *)ep->uri_pattern.p);
    free(ep);
    ep = next;
  }
}

static void mg_http_conn_destructor(void *proto_data) {
  struct mg_http_proto_data *pd = (struct mg_http_proto_data *)proto_data;
  mg_http_free_proto_data_file(&pd->file);
  mg_http_free_proto_data_cgi(&pd->cgi);
  mg_http_free_endpoints(pd->endpoints);
  free(pd);
}

// The connection's HTTP record if it has one (none is created).
static struct mg_http_proto_data *mg_http_record_of(const struct mg_connection *c) {
  if (c->proto_data_destructor != mg_http_conn_destructor) return NULL;
  return (struct mg_http_proto_data *)c->proto_data;
}

struct mg_http_proto_data *mg_http_get_proto_data(struct mg_connection *c) {
  if (c->proto_data != NULL) return mg_http_record_of(c);
  c->proto_data = calloc(1, sizeof(struct mg_http_proto_data));
  if (c->proto_data == NULL) return NULL;
  c->proto_data_destructor = mg_http_conn_destructor;
  return (struct mg_http_proto_data *)c->proto_data;
}

void mg_http_transfer_file_data(struct mg_connection *nc) {
  struct mg_http_proto_data *pd = mg_http_get_proto_data(nc);
  if (pd == NULL || pd->file.type != DATA_FILE) return;
  struct mg_http_proto_data_file *f = &pd->file;
  if (f->attached) {
    // The loop sends it, and closes the connection itself should the file
    // end early.
    if (mg_sock_file_left(nc) > 0) return;
    mg_sock_detach_file(nc);
  } else {
    // No socket of the loop's own (a connection driven by hand): slices
    // through the send buffer, topped up as it drains.
    if (nc->send_mbuf.len >= MG_MAX_HTTP_SEND_MBUF) return;
    char buf[MG_MAX_HTTP_SEND_MBUF];
    size_t want = MG_MAX_HTTP_SEND_MBUF - nc->send_mbuf.len;
    int64_t left = f->cl - f->sent;
    if (left < (int64_t)want) want = left > 0 ? (size_t)left : 0;
    ssize_t n = want > 0 ? pread(f->fd, buf, want, (off_t)(f->off + f->sent)) : 0;
    if (n > 0) {
      mg_send(nc, buf, (int)n);
      f->sent += n;
    }
    if (f->sent < f->cl && n > 0) return;
    if (f->sent < f->cl) {
      // The file ended early (truncated meanwhile, or a read error). A body
      // shorter than its Content-Length can only be ended by closing: the peer
      // would otherwise read the next response as the rest of this body
      // (RFC 7230 section 3.3.3 item 5, seen from the sending side).
      mg_http_free_proto_data_file(f);
      nc->flags |= MG_F_SEND_AND_CLOSE;
      pd->response_closes = 1;
      return;
    }
  }
  int keepalive = f->keepalive;
  mg_http_free_proto_data_file(f);
  if (!keepalive) {
    nc->flags |= MG_F_SEND_AND_CLOSE;
    pd->response_closes = 1;
  }
}

/* ---- Chunked bodies (RFC 7230 section 4.1) ------------------------------ */

// Decodes the whole chunks buffered after the header block in place, so that
// the decoded body follows the header block. Returns the decoded length so
// far, or -1 when a chunk is larger than MG_MAX_RECV_BODY.
static long mg_handle_chunked(struct mg_connection *nc, struct http_message *hm, char *buf,
                              size_t blen) {
  struct mg_http_proto_data *pd = mg_http_get_proto_data(nc);
  size_t body_len = pd->chunk_body_len;
  size_t i = body_len;
  int last_chunk = 0;

  while (i < blen) {
    char *data;
    size_t data_len;
    long n = mg_http_parse_chunk(buf + i, blen - i, &data, &data_len);
    if (n < 0) return -1;
    if (n == 0) break;
    memmove(buf + body_len, data, data_len);
    body_len += data_len;
    hm->body.len = body_len;
    i += (size_t)n;
    if (data_len == 0) {
      last_chunk = 1;
      break;
    }
  }

  if (i > pd->chunk_body_len) {
    // Close the gap left by the framing and drop it from the buffer.
    memmove(buf + body_len, buf + i, blen - i);
    memset(buf + body_len + (blen - i), 0, i - body_len);
    nc->recv_mbuf.len -= i - body_len;
    pd->chunk_body_len = body_len;
    nc->flags &= ~(unsigned long)MG_F_DELETE_CHUNK;
    mg_call(nc, nc->handler, MG_EV_HTTP_CHUNK, hm);
    if (nc->flags & MG_F_DELETE_CHUNK) {
      // The application consumed the chunks; keep only what follows them.
      memmove(buf, buf + body_len, blen - i);
      nc->recv_mbuf.len -= body_len;
      hm->body.len = 0;
      pd->chunk_body_len = body_len = 0;
    }
    if (last_chunk) {
      // The request ends with the decoded body; whatever follows it is the
      // next request and stays buffered.
      hm->message.len = (size_t)(hm->body.p - hm->message.p) + pd->chunk_body_len;
    }
  }
  return (long)body_len;
}

/* ---- Endpoints ---------------------------------------------------------- */

void mg_register_http_endpoint(struct mg_connection *nc, const char *uri_path,
                               mg_event_handler_t handler) {
  if (nc == NULL || uri_path == NULL) return;
  struct mg_http_proto_data *pd = mg_http_get_proto_data(nc);
  struct mg_http_endpoint *ep = (struct mg_http_endpoint *)calloc(1, sizeof(*ep));
  if (pd == NULL || ep == NULL) {
    free(ep);
    return;
  }
  char *copy = strdup(uri_path);
  if (copy == NULL) {
    free(ep);
    return;
  }
  ep->uri_pattern = mg_mk_str(copy);
  ep->handler = handler;
  ep->next = pd->endpoints;
  pd->endpoints = ep;
}

// Handler of the endpoint on `listener` whose pattern matches `uri` longest, or NULL.
static mg_event_handler_t mg_http_get_endpoint_handler(struct mg_connection *listener,
                                                       const struct mg_str *uri) {
  struct mg_http_proto_data *pd = listener != NULL ? mg_http_record_of(listener) : NULL;
  if (pd == NULL) return NULL;
  mg_event_handler_t best = NULL;
  int best_len = 0;
  // Strictly longer wins, so among equal matches the most recently
  // registered (the list head) is kept.
  for (struct mg_http_endpoint *ep = pd->endpoints; ep != NULL; ep = ep->next) {
    int n = mg_match_prefix_n(ep->uri_pattern, *uri);
    if (n > best_len) {
      best_len = n;
      best = ep->handler;
    }
  }
  return best;
}

// The handler of the endpoint hm's URI chose, or the connection's own (a
// client connection has no endpoints: its replies go there).
static mg_event_handler_t mg_http_handler_for(struct mg_connection *nc,
                                              const struct http_message *hm) {
  mg_event_handler_t ep = mg_http_get_endpoint_handler(nc->listener, &hm->uri);
  return ep != NULL ? ep : nc->handler;
}

/* ---- Connection state --------------------------------------------------- */

// Why an HTTP connection takes no further request now, one bit per reason;
// none means it takes the next one (a head or a body may be arriving, or
// nothing is). Every path that takes input asks mg_http_waits and nothing
// else: the next request, input held past its bound, a body that the end of
// the stream ends, the time limits. The peer's end of stream (MG_F_RECV_EOF)
// is no reason: a half-closed client still gets every request it sent
// answered. Reasons are derived from the flags and the record each time, so
// an answer given outside an event (MG_F_HOLD_INPUT cleared later, a close
// flag set later) counts at once.
enum mg_http_wait {
  MG_HTTP_OWED = 1 << 0,       // the application owes the answer (MG_F_HOLD_INPUT)
  MG_HTTP_STREAMING = 1 << 1,  // the layer sends a file or a CGI program's output
  MG_HTTP_BACKLOG = 1 << 2,    // much output waits for the peer to read it
  // This end's last answer ends with the close, or a fatal error was
  // answered: nothing after it could be told apart from its body (RFC 7230
  // section 6.6), so nothing more is taken, not even at the close.
  MG_HTTP_ENDED = 1 << 3,
  MG_HTTP_DROPPED = 1 << 4,  // closing at once
};
// A response is still being produced: a pipelined request waits for it so
// that responses do not interleave.
#define MG_HTTP_ANSWERING (MG_HTTP_OWED | MG_HTTP_STREAMING)

static unsigned mg_http_waits(const struct mg_connection *nc, const struct mg_http_proto_data *pd) {
  unsigned w = 0;
  if (nc->flags & MG_F_HOLD_INPUT) w |= MG_HTTP_OWED;
  if (pd->file.type != DATA_NONE || pd->cgi.cgi_nc != NULL) w |= MG_HTTP_STREAMING;
  // Taken up again once MG_EV_SEND shows the peer reading. A chunked request
  // whose decoding has begun is finished first.
  if (nc->send_mbuf.len >= MG_MAX_HTTP_QUEUED_OUTPUT && pd->chunk_body_len == 0) {
    w |= MG_HTTP_BACKLOG;
  }
  // On an HTTP connection the close flag is always this end's: the peer's
  // end of stream sets MG_F_RECV_EOF alone.
  if ((nc->flags & MG_F_SEND_AND_CLOSE) || pd->response_closes || pd->discard_input) {
    w |= MG_HTTP_ENDED;
  }
  if (nc->flags & MG_F_CLOSE_IMMEDIATELY) w |= MG_HTTP_DROPPED;
  return w;
}

// The connection is winding down: this end ends it, or the peer ended its
// stream. Only a peer that stops taking the output is then timed (a final
// answer keeps the grace the socket layer gave it).
static int mg_http_closing(const struct mg_connection *nc, const struct mg_http_proto_data *pd) {
  return (mg_http_waits(nc, pd) & (MG_HTTP_ENDED | MG_HTTP_DROPPED)) != 0 ||
         (nc->flags & MG_F_RECV_EOF) != 0;
}

// An answer is owed or on its way out (queued, or a file the loop sends).
static int mg_http_busy(const struct mg_connection *nc, const struct mg_http_proto_data *pd) {
  return (mg_http_waits(nc, pd) & MG_HTTP_ANSWERING) != 0 || nc->send_mbuf.len > 0 ||
         mg_sock_file_left(nc) > 0;
}

/* ---- Protocol handler --------------------------------------------------- */

// Answers a request that cannot be served with `code` and stops reading:
// 413 for a body past MG_MAX_RECV_BODY, 400 for a length that cannot be
// trusted (after which the rest of the stream cannot be framed either).
static void mg_http_reject(struct mg_connection *nc, struct mg_http_proto_data *pd, int code,
                           const char *reason) {
  pd->discard_input = 1;
  mbuf_remove(&nc->recv_mbuf, nc->recv_mbuf.len);
  mg_http_send_error(nc, code, reason);
}

/* ---- Time limits (struct mg_limits) ------------------------------------- */

// A request is about to be delivered: its answer is owed from now on, and
// the next request's clock starts once that answer has left.
static void mg_http_request_taken(struct mg_connection *nc, struct mg_http_proto_data *pd) {
  pd->requests++;
  pd->in_body = 0;
  pd->first_byte = 0;
  pd->was_busy = 1;
  mg_sock_set_deadline(nc, 0);
}

// Sets the connection's deadline for what it is doing now: no limit while an
// answer is owed or being sent (the application has its own limits); the
// head limit while a head arrives; the body limit, from the last byte, while
// a body arrives; the idle limit between requests. A connection that is
// closing gets the output deadline only (the socket layer's grace for a
// final answer, once started, overrides it). Output waits for the peer to take it: the idle limit
// then runs from the last time it took some (or sent some), so a peer that stops reading in the
// middle of an answer cannot hold the connection, its file and its buffers
// for ever. An answer still being worked out (a component's) has no limit
// here.
static double mg_http_output_deadline(const struct mg_connection *nc,
                                      const struct mg_http_proto_data *pd) {
  double idle = nc->mgr->limits.idle_timeout;
  if (idle <= 0 || (nc->send_mbuf.len == 0 && mg_sock_file_left(nc) == 0)) return 0;
  double since = pd->last_sent > pd->last_byte ? pd->last_sent : pd->last_byte;
  return since + idle;
}

static void mg_http_update_deadline(struct mg_connection *nc, struct mg_http_proto_data *pd) {
  if (nc->listener == NULL || (nc->flags & MG_F_CLOSE_IMMEDIATELY)) return;
  if (mg_http_closing(nc, pd)) {
    // It closes once its output is out: only a peer that stopped reading
    // can hold it.
    mg_sock_set_deadline(nc, mg_http_output_deadline(nc, pd));
    return;
  }
  if (mg_http_busy(nc, pd)) {
    pd->was_busy = 1;
    pd->deadline_answers = 0;
    mg_sock_set_deadline(nc, mg_http_output_deadline(nc, pd));
    return;
  }
  const struct mg_limits *lim = &nc->mgr->limits;
  double now = mg_pass_time(nc->mgr);
  if (pd->was_busy) {
    pd->was_busy = 0;
    pd->ready_since = now;
  }
  double when = 0;
  int answers = 0;
  if (nc->recv_mbuf.len == 0) {
    if (lim->idle_timeout > 0) when = pd->ready_since + lim->idle_timeout;
    // A connection that never sent a whole request is on the head's clock
    // from its start.
    if (pd->requests == 0 && lim->header_timeout > 0 &&
        (when == 0 || pd->ready_since + lim->header_timeout <= when)) {
      when = pd->ready_since + lim->header_timeout;
      answers = 1;
    }
  } else if (pd->in_body) {
    if (lim->body_timeout > 0) when = pd->last_byte + lim->body_timeout;
    answers = 1;
  } else if (lim->header_timeout > 0) {
    double start = pd->ready_since;
    if (pd->requests > 0 && pd->first_byte > start) start = pd->first_byte;
    when = start + lim->header_timeout;
    answers = 1;
  }
  pd->deadline_answers = answers;
  mg_sock_set_deadline(nc, when);
}

// The deadline passed: 408 for a request that did not arrive in time
// (RFC 7231 section 6.5.7), a silent close for an idle connection.
static void mg_http_deadline_passed(struct mg_connection *nc, struct mg_http_proto_data *pd) {
  if (mg_http_closing(nc, pd)) return;  // the loop closes it
  if (!pd->deadline_answers) {
    DBG(("%p idle too long", (void *)nc));
    nc->flags |= MG_F_CLOSE_IMMEDIATELY;
    return;
  }
  LOG(LL_DEBUG, ("%p request not received in time", (void *)nc));
  mg_http_reject(nc, pd, 408, "request not received in time\n");
}

// The receive buffer would pass the manager's budget: 503 unless a response
// is under way (an answer now would corrupt it), then only the close.
static void mg_http_over_budget(struct mg_connection *nc, struct mg_http_proto_data *pd) {
  if (mg_http_closing(nc, pd) || mg_http_busy(nc, pd)) {
    nc->flags |= MG_F_CLOSE_IMMEDIATELY;
    return;
  }
  mg_http_reject(nc, pd, 503, "too much request data buffered; try again later\n");
}

/* ---- Delivery ----------------------------------------------------------- */

// Hands the connection over to WebSocket with the handler of the endpoint
// the request's URI chose. The HTTP record is detached here and freed by
// mg_http_handler once the event is over: its callers still hold it.
static void mg_http_upgrade(struct mg_connection *nc, struct http_message *hm) {
  mg_event_handler_t handler = mg_http_handler_for(nc, hm);
  nc->proto_data = NULL;
  nc->proto_data_destructor = NULL;
  mg_ws_upgrade(nc, hm, handler);
}

// Delivers every complete message in the receive buffer while the connection
// takes requests (mg_http_waits). A request that asks for the upgrade hands
// the connection over to WebSocket and ends the loop.
static void mg_http_process_input(struct mg_connection *nc, struct mg_http_proto_data *pd) {
  struct mbuf *io = &nc->recv_mbuf;
  int is_req = nc->listener != NULL;

  while (io->len > 0 && mg_http_waits(nc, pd) == 0) {
    struct http_message hm;
    int avail = io->len > (size_t)MG_MAX_HTTP_REQUEST_SIZE * 2 ? MG_MAX_HTTP_REQUEST_SIZE * 2
                                                               : (int)io->len;
    int bad_length;
    int req_len = mg_http_parse(io->buf, avail, &hm, is_req, &bad_length);

    if (req_len < 0 && bad_length && is_req) {
      LOG(LL_DEBUG, ("%p conflicting or malformed Content-Length", (void *)nc));
      mg_http_reject(nc, pd, 400, NULL);
      return;
    }
    if (req_len < 0 || (req_len == 0 && io->len >= MG_MAX_HTTP_REQUEST_SIZE) ||
        req_len > MG_MAX_HTTP_REQUEST_SIZE) {
      LOG(LL_DEBUG, ("%p invalid request", (void *)nc));
      nc->flags |= MG_F_CLOSE_IMMEDIATELY;
      return;
    }
    if (req_len == 0) {  // the rest of the header block is still on its way
      pd->in_body = 0;
      return;
    }

    struct mg_str *te = mg_get_http_header(&hm, "Transfer-Encoding");
    if (te != NULL && mg_vcasecmp(te, "chunked") == 0) {
      // RFC 7230 section 3.3.3: Transfer-Encoding overrides Content-Length.
      hm.message.len = hm.body.len = MG_HTTP_UNKNOWN_LEN;
      if (mg_handle_chunked(nc, &hm, io->buf + req_len, io->len - (size_t)req_len) < 0) {
        mg_http_reject(nc, pd, 413, NULL);
        return;
      }
      if (nc->flags & MG_F_CLOSE_IMMEDIATELY) return;
    }

    // Bodies are buffered whole before delivery, so their size is capped: by
    // the announced (or decoded) length, and for a body of unknown length by
    // the bytes buffered after the header block (with room for chunk framing).
    int unknown_len = hm.message.len == MG_HTTP_UNKNOWN_LEN;
    if (is_req && ((hm.body.len != MG_HTTP_UNKNOWN_LEN && hm.body.len > MG_MAX_RECV_BODY) ||
                   (unknown_len &&
                    io->len - (size_t)req_len > MG_MAX_RECV_BODY + MG_MAX_HTTP_REQUEST_SIZE))) {
      mg_http_reject(nc, pd, 413, NULL);
      return;
    }

    if (is_req && mg_get_http_header(&hm, "Sec-WebSocket-Key") != NULL) {
      mg_http_upgrade(nc, &hm);
      return;
    }

    if (hm.message.len > io->len) {  // body incomplete or running until close
      pd->in_body = 1;
      return;
    }
    mg_http_request_taken(nc, pd);
    mg_call(nc, mg_http_handler_for(nc, &hm), is_req ? MG_EV_HTTP_REQUEST : MG_EV_HTTP_REPLY, &hm);
    // An answer that ends with the close ends the connection's requests, even
    // should the application clear the flag again.
    if (nc->flags & MG_F_SEND_AND_CLOSE) pd->response_closes = 1;
    mbuf_remove(io, hm.message.len);
    pd->chunk_body_len = 0;
  }
}

// A body that the end of the peer's stream ends (no length given, or cut
// short) is delivered with everything after its header block. Called once
// the peer has ended its stream, while the connection takes requests, and
// again at the close for a stream that ended otherwise. A message that was
// complete but held (behind a response, or behind one that ends with the
// close) is not delivered: its turn comes in mg_http_process_input, or its
// answer could no longer be sent, so it must not act either.
static void mg_http_deliver_at_end_of_input(struct mg_connection *nc,
                                            struct mg_http_proto_data *pd) {
  struct mbuf *io = &nc->recv_mbuf;
  if (io->len == 0 || (mg_http_waits(nc, pd) & MG_HTTP_ENDED)) return;
  struct http_message hm;
  int is_req = nc->listener != NULL;
  int req_len =
      mg_parse_http(io->buf, (int)(io->len > INT32_MAX ? INT32_MAX : io->len), &hm, is_req);
  // hm is filled only for a whole header block; a header block past the size
  // limit is invalid here as on receipt.
  if (req_len <= 0 || req_len > MG_MAX_HTTP_REQUEST_SIZE) return;
  int held_whole = hm.message.len != MG_HTTP_UNKNOWN_LEN && hm.message.len <= io->len &&
                   mg_get_http_header(&hm, "Transfer-Encoding") == NULL;
  if (held_whole || (is_req && mg_get_http_header(&hm, "Sec-WebSocket-Key") != NULL)) return;
  hm.message.len = io->len;
  hm.body.len = io->len - (size_t)req_len;
  mg_http_request_taken(nc, pd);
  mg_call(nc, mg_http_handler_for(nc, &hm), is_req ? MG_EV_HTTP_REQUEST : MG_EV_HTTP_REPLY, &hm);
  // Nothing can follow a body that ran to the end of the stream.
  mbuf_remove(io, io->len);
  pd->chunk_body_len = 0;
  pd->response_closes = 1;
}

// Input held behind a response (or behind the close) is not parsed, so the
// body limit never sees it; a peer that sends without reading would
// otherwise grow the buffer without bound. No request can be this long: the
// input is dropped and the connection closes. Returns 1 when that happened.
static int mg_http_drop_held_excess(struct mg_connection *nc, struct mg_http_proto_data *pd) {
  const unsigned waits = mg_http_waits(nc, pd);
  if (waits == 0 || nc->recv_mbuf.len <= MG_HTTP_MAX_HELD_INPUT) return 0;
  LOG(LL_DEBUG, ("%p held input too large", (void *)nc));
  pd->discard_input = 1;
  mbuf_remove(&nc->recv_mbuf, nc->recv_mbuf.len);
  // A response still being produced cannot be finished with an error, and
  // the connection could not serve another request after it.
  if (waits & MG_HTTP_ANSWERING) nc->flags |= MG_F_CLOSE_IMMEDIATELY;
  nc->flags |= MG_F_SEND_AND_CLOSE;
  return 1;
}

static void mg_http_handle_event(struct mg_connection *nc, struct mg_http_proto_data *pd, int ev,
                                 void *ev_data);

void mg_http_handler(struct mg_connection *nc, int ev, void *ev_data) {
  struct mg_http_proto_data *pd = mg_http_get_proto_data(nc);
  if (pd == NULL) {
    // Without its record the connection cannot be served.
    nc->flags |= MG_F_CLOSE_IMMEDIATELY;
    if (ev != MG_EV_DEADLINE && ev != MG_EV_OVER_BUDGET) mg_call(nc, nc->handler, ev, ev_data);
    return;
  }
  switch (ev) {
    case MG_EV_DEADLINE:
      mg_http_deadline_passed(nc, pd);
      return;
    case MG_EV_OVER_BUDGET:
      mg_http_over_budget(nc, pd);
      return;
    case MG_EV_ACCEPT:
      pd->ready_since = pd->last_byte = mg_pass_time(nc->mgr);
      break;
    case MG_EV_RECV:
      pd->last_byte = mg_pass_time(nc->mgr);
      if (pd->first_byte == 0) pd->first_byte = pd->last_byte;
      break;
    case MG_EV_SEND:
      pd->last_sent = mg_pass_time(nc->mgr);
      break;
    default:
      break;
  }
  mg_http_handle_event(nc, pd, ev, ev_data);
  if (nc->proto_data != pd) {  // handed over to WebSocket during the event
    mg_http_conn_destructor(pd);
    return;
  }
  if (ev != MG_EV_CLOSE) mg_http_update_deadline(nc, pd);
}

static void mg_http_handle_event(struct mg_connection *nc, struct mg_http_proto_data *pd, int ev,
                                 void *ev_data) {
  if (ev == MG_EV_CLOSE) {
    mg_http_free_proto_data_cgi(&pd->cgi);
    mg_http_deliver_at_end_of_input(nc, pd);
  } else {
    mg_http_transfer_file_data(nc);
  }

  mg_call(nc, nc->handler, ev, ev_data);

  if (ev == MG_EV_RECV && pd->discard_input) {
    mbuf_remove(&nc->recv_mbuf, nc->recv_mbuf.len);
    return;
  }
  if (ev == MG_EV_RECV && mg_http_drop_held_excess(nc, pd)) return;
  // Input held back is taken up again once what held it is done.
  if (ev == MG_EV_RECV || ((ev == MG_EV_SEND || ev == MG_EV_POLL) && pd->chunk_body_len == 0)) {
    mg_http_process_input(nc, pd);
    if (nc->proto_data != pd) return;  // handed over to WebSocket
  }
  // The peer ended its stream: what it sent last may be a body that only
  // this end delimits. Its turn comes once the responses before it are out.
  if ((nc->flags & MG_F_RECV_EOF) && ev != MG_EV_CLOSE && mg_http_waits(nc, pd) == 0) {
    mg_http_deliver_at_end_of_input(nc, pd);
  }
}

void mg_set_protocol_http_websocket(struct mg_connection *nc) {
  nc->proto_handler = mg_http_handler;
}
