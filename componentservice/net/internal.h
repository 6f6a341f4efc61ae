// Internals shared between the network layer's own files; never included
// outside componentservice/net/.
#ifndef VLWEB_INTERNAL_H
#define VLWEB_INTERNAL_H

#include "vlweb.h"

/* ---- Manager and connections (manager.cpp) ----------------------------- */

// Layer-private flag: the peer ended its stream. Such a socket is no longer
// watched for reading: end of stream stays readable for ever, so watching it
// would turn every wait into a busy loop until the queued output drains. Bit
// 4 is outside both flag masks, so no handler or option can change it. The
// HTTP protocol uses it to deliver a body that the end of stream ends.
#define MG_F_RECV_EOF (1UL << 4)

// Layer-private events, delivered to the protocol handler (or, without
// one, the application's) by the socket interface; the HTTP layer answers
// them and passes neither on. A connection whose handler sets neither close
// flag nor (for MG_EV_DEADLINE) a new deadline is closed at once.
// - MG_EV_DEADLINE (double *: the deadline): the time set with
//   mg_sock_set_deadline has passed.
// - MG_EV_OVER_BUDGET (NULL): the bytes just read would have grown the
//   receive buffer past the manager's max_buffered; they were dropped.
#define MG_EV_DEADLINE 90
#define MG_EV_OVER_BUDGET 91

// A zero-filled connection of `mgr` set up from the options, or NULL (with the
// failure text stored through opts.error_string).
struct mg_connection *mg_create_connection(struct mg_mgr *mgr, mg_event_handler_t callback,
                                           struct mg_add_sock_opts opts);
void mg_add_conn(struct mg_mgr *mgr, struct mg_connection *c);  // push at the head
void mg_remove_conn(struct mg_connection *c);                   // unlink
// Unlinks, closes the socket, delivers MG_EV_CLOSE, destroys.
void mg_close_conn(struct mg_connection *conn);
void mg_destroy_conn(struct mg_connection *conn);
// The second the current loop pass woke (the clock before the first pass).
time_t mg_pass_seconds(const struct mg_mgr *mgr);

/* ---- Socket interface and poll loop (sock.cpp) ------------------------- */

// Handles one connection's readiness: accept/read, write, MG_EV_POLL, MG_EV_TIMER.
void mg_mgr_handle_conn(struct mg_connection *nc, int fd_flags, double now);
// The loop looks at `nc` in its next pass and delivers MG_EV_POLL to it: for
// changes made outside the connection's own turn (output queued, a timer set).
// mg_send and mg_set_timer call it; no-op for other interfaces.
void mg_sock_touch(struct mg_connection *nc);
// Sends `len` bytes of file `fd` from offset `off` once the send buffer has
// drained, with sendfile(2), as much as the socket takes per writable pass.
// The descriptor stays the caller's. A file that ends before `len` bytes
// (it shrank meanwhile) or fails closes the connection: the body is short and
// only the close can tell the peer. 0 when the connection has no socket of
// this interface (the caller then sends the bytes itself).
int mg_sock_attach_file(struct mg_connection *nc, int fd, int64_t off, int64_t len);
// Bytes of the attached file not yet sent (0 when none is attached).
int64_t mg_sock_file_left(const struct mg_connection *nc);
void mg_sock_detach_file(struct mg_connection *nc);
// Time limit of a connection: past `when` (absolute, mg_time seconds; 0 =
// none), checked in the once-a-second pass, so up to a second late, the
// connection gets MG_EV_DEADLINE. When its handler then starts a final answer
// (MG_F_SEND_AND_CLOSE), that answer has MG_DEADLINE_GRACE_SECONDS to leave
// before the connection is closed regardless.
void mg_sock_set_deadline(struct mg_connection *nc, double when);
double mg_sock_deadline(const struct mg_connection *nc);
#define MG_DEADLINE_GRACE_SECONDS 10
// Stops (paused 1) or resumes (0) watching listener `lc` for connections; a
// paused listener's pending connections wait in the kernel's backlog. The
// loop also stops watching listeners by itself while the manager is at its
// connection cap or out of descriptors; either pause keeps it unwatched.
void mg_sock_pause_listener(struct mg_connection *lc, int paused);
// Appends received bytes (adopting `buf` when own and the buffer is empty) and
// delivers MG_EV_RECV; discards them on a connection closing immediately.
void mg_recv_common(struct mg_connection *nc, void *buf, int len, int own);

/* ---- HTTP per-connection state (http.cpp) ------------------------------ */

// An ongoing file response.
struct mg_http_proto_data_file {
  int fd;         // open file while type is DATA_FILE
  int64_t off;    // file offset of the body's first byte
  int64_t cl;     // bytes to transfer
  int64_t sent;   // bytes queued so far (slices only)
  int keepalive;  // keep the connection after the last byte
  int type;       // DATA_NONE / DATA_FILE / DATA_PUT
  int attached;   // the loop sends it (mg_sock_attach_file); else slices
};
enum mg_http_proto_data_type { DATA_NONE, DATA_FILE, DATA_PUT };

// The helper connection that carries a CGI program's output.
struct mg_http_proto_data_cgi {
  struct mg_connection *cgi_nc;
};

struct mg_http_endpoint {
  struct mg_http_endpoint *next;
  struct mg_str uri_pattern;  // heap copy
  mg_event_handler_t handler;
};

struct mg_reverse_proxy_data {
  struct mg_connection *linked_conn;  // unused by the service
};

// Per-connection HTTP record: proto_data of every HTTP connection.
struct mg_http_proto_data {
  struct mg_http_proto_data_file file;
  struct mg_http_proto_data_cgi cgi;
  size_t chunk_body_len;                // decoded chunked body bytes so far
  struct mg_http_endpoint *endpoints;   // on a listener
  mg_event_handler_t endpoint_handler;  // chosen for the current request
  struct mg_reverse_proxy_data reverse_proxy_data;
  double cgi_deadline;  // when a running CGI program is killed; 0 = none
  pid_t cgi_pid;        // running CGI program, 0 = none
  int discard_input;    // a fatal error was answered; input is dropped
  int response_closes;  // a response ending with the close was started
  int ws_reassembling;  // recv_mbuf starts with the 5-byte reassembly header
  size_t ws_held_skip;  // data frames stepped over while an answer is owed
  // Time limits (struct mg_limits), in mg_time seconds.
  double ready_since;      // opened, or its last response ended
  double first_byte;       // first byte of the pending request arrived; 0 = none yet
  double last_byte;        // last byte received
  unsigned long requests;  // requests delivered so far
  int in_body;             // the pending request's head is complete, its body not
  int was_busy;            // a response was in progress at the last look
  int deadline_answers;    // the deadline set is one answered 408 (else a silent close)
};

// The connection's HTTP record, created zero-filled on first use (NULL only
// when allocation fails).
struct mg_http_proto_data *mg_http_get_proto_data(struct mg_connection *c);
// Tops the send buffer up from an ongoing file response; ends it when done.
void mg_http_transfer_file_data(struct mg_connection *nc);
void mg_http_free_proto_data_file(struct mg_http_proto_data_file *d);
void mg_http_free_proto_data_cgi(struct mg_http_proto_data_cgi *d);
// Handler of the endpoint on `listener` whose pattern matches `uri` longest, or NULL.
mg_event_handler_t mg_http_get_endpoint_handler(struct mg_connection *listener,
                                                const struct mg_str *uri);
// Delivers ev to the endpoint chosen for hm's URI, or to the connection's handler.
void mg_http_call_endpoint_handler(struct mg_connection *nc, int ev, struct http_message *hm);
// Starts the WebSocket upgrade of a server-side connection (ws.cpp).
void mg_ws_handle_upgrade(struct mg_connection *nc, struct http_message *hm);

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

/* ---- Response heads (http_response.cpp) -------------------------------- */

// Decimal digits of `v` into `out` (room for 20, no NUL); returns how many.
size_t mg_fmt_u64(char *out, uint64_t v);
// Queues the NUL-terminated `text`.
void mg_send_cstr(struct mg_connection *nc, const char *text);

/* ---- The Range header (range.cpp) -------------------------------------- */

enum mg_range_result {
  MG_RANGE_IGNORE,         // no byte range this layer reads: the whole file, 200
  MG_RANGE_SATISFIABLE,    // *first..*last (inclusive) lie in the file: 206
  MG_RANGE_UNSATISFIABLE,  // a range the file cannot give: 416
};
// Reads a "Range" value against a file of `size` bytes: "bytes=" (as
// written), then the first pair "first-last" or "first-" of decimal
// positions (blanks before a number and a sign allowed, numbers clamped to
// int64_t), anything after the pair ignored, so only the first range of a
// multi-range request counts. A suffix range ("bytes=-3"), a negative
// position or no start is ignored; a last position before the first or past
// the end is unsatisfiable. Only the first 99 bytes are read, up to a NUL.
// *first and *last are set only for MG_RANGE_SATISFIABLE.
enum mg_range_result mg_http_parse_range(struct mg_str value, int64_t size, int64_t *first,
                                         int64_t *last);

/* ---- Directory listings (listing.cpp) ---------------------------------- */

// Size text of a listing row: "1023", "1.0k", "1.5M", "2.0G".
void mg_format_listing_size(int64_t size, char *buf, size_t len);

/* ---- CGI (cgi.cpp) ----------------------------------------------------- */

// Wall-clock limit of CGI programs started from now on; MG_CGI_TIMEOUT_SECONDS
// unless a test program lowers it.
extern double mg_cgi_timeout_seconds;

#endif  // VLWEB_INTERNAL_H
