// vlweb: the component service's network layer.
//
// A single-threaded, event-driven connection manager over non-blocking IPv4
// sockets, with an HTTP/1.1 server protocol, the server side of WebSocket
// (RFC 6455) and static file serving (with directory listings, CGI and
// server-side includes). No TLS, no IPv6.
//
// Ownership and lifetimes:
// - The manager owns its connections; a connection owns its two buffers and
//   its protocol record. Connections are freed by the manager at the end of a
//   poll, never inside a handler: to close one, set MG_F_SEND_AND_CLOSE or
//   MG_F_CLOSE_IMMEDIATELY in its flags.
// - Event data (http_message, websocket_message, counts) is valid only during
//   the event that delivers it. Every mg_str in an http_message and every
//   websocket_message payload points into the connection's receive buffer,
//   which is shifted and reused as soon as the handler returns.
// - mg_str never owns its bytes; mbuf always owns its bytes.
// - Everything runs on the thread that calls mg_mgr_poll; nothing is locked.
//   mg_broadcast is the one call meant for other threads.
#ifndef VLWEB_H
#define VLWEB_H

#include <netinet/in.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

/* ---- Constants -------------------------------------------------------- */

#define MG_VERSION "1.0.0"
#define MG_SERVER_NAME "VLWeb/" MG_VERSION  // "Server:" header and listing footer

#define MG_MAX_HTTP_HEADERS 40         // slots; the last one always ends the list
#define MG_MAX_HTTP_REQUEST_SIZE 8192  // a header block this long is invalid
#define MG_MAX_HTTP_SEND_MBUF 4096     // file slice of a connection without a socket
#define MG_MAX_PATH 4096
#define MG_CTL_MSG_MESSAGE_SIZE 8192  // mg_broadcast payload limit
#define MG_TCP_RECV_SIZE 65536        // most bytes read per connection per poll
#define MG_UDP_RECV_SIZE 1500
#define MG_SSI_MAX_NESTING 10
#define MG_SSI_MAX_TAG 8190
#define MG_WS_PING_IDLE_SECONDS 5  // ping a WebSocket idle for longer than this

// Largest request body or WebSocket message the layer buffers. A request
// whose body passes it is answered 413 and closed; a WebSocket message closes
// the connection with status 1009 (RFC 6455 section 7.4.1).
#define MG_MAX_RECV_BODY ((size_t)64 * 1024 * 1024)

// Output queued on an HTTP or WebSocket connection beyond which no further
// pipelined request or received frame is taken up until the peer has read
// some of it: a peer that sends without reading the answers cannot make the
// queue grow for ever.
#define MG_MAX_HTTP_QUEUED_OUTPUT ((size_t)1024 * 1024)

// Wall-clock limit of one CGI program; past it the program is killed.
#define MG_CGI_TIMEOUT_SECONDS 30

/* Core events. */
// MG_EV_POLL, in a poll (pass of the loop), goes to each connection that:
// - was ready for reading or writing in it (after MG_EV_RECV/MG_EV_SEND),
// - has a timer set (mg_set_timer), or its reading paused on a full buffer,
// - was created in the previous pass, or was changed outside its own turn
//   (output queued with mg_send, a timer set) since its last turn;
// and to every connection in the first pass of each new wall-clock second.
// So an idle connection costs nothing between those once-a-second passes,
// and whatever a protocol does on a slow clock (WebSocket pings) runs there.
#define MG_EV_POLL 0     // time_t *: current time in whole seconds
#define MG_EV_ACCEPT 1   // struct sockaddr_in *: peer address
#define MG_EV_CONNECT 2  // int *: 0 or error number
#define MG_EV_RECV 3     // int *: bytes just appended to recv_mbuf
#define MG_EV_SEND 4     // int *: bytes just written to the socket
#define MG_EV_CLOSE 5    // NULL; the last event of a connection
#define MG_EV_TIMER 6    // double *: the time the timer was set for

/* HTTP events; data is struct http_message * unless noted. */
#define MG_EV_HTTP_REQUEST 100
#define MG_EV_HTTP_REPLY 101
#define MG_EV_HTTP_CHUNK 102
#define MG_EV_SSI_CALL 105      // const char *: text after "call "
#define MG_EV_SSI_CALL_CTX 106  // struct mg_ssi_call_ctx *

/* WebSocket events. */
#define MG_EV_WEBSOCKET_HANDSHAKE_REQUEST 111  // struct http_message *
#define MG_EV_WEBSOCKET_HANDSHAKE_DONE 112     // NULL
#define MG_EV_WEBSOCKET_FRAME 113              // struct websocket_message *
#define MG_EV_WEBSOCKET_CONTROL_FRAME 114      // struct websocket_message *

/* Connection flags. */
#define MG_F_LISTENING (1 << 0)
#define MG_F_UDP (1 << 1)
#define MG_F_RESOLVING (1 << 2)
#define MG_F_CONNECTING (1 << 3)
#define MG_F_IS_WEBSOCKET (1 << 8)
#define MG_F_SEND_AND_CLOSE (1 << 10)
#define MG_F_CLOSE_IMMEDIATELY (1 << 11)
#define MG_F_WEBSOCKET_NO_DEFRAG (1 << 12)
#define MG_F_DELETE_CHUNK (1 << 13)
#define MG_F_ENABLE_BROADCAST (1 << 14)
// Set by the application while it owes the answer to the request (or
// WebSocket message) just delivered: no further request or message of the
// connection is delivered until it clears the flag, so answers keep the order
// of the requests. Held input is taken up again by the next send or poll
// event after the flag is cleared.
#define MG_F_HOLD_INPUT (1 << 15)
#define MG_F_USER_1 (1 << 20)
#define MG_F_USER_2 (1 << 21)
#define MG_F_USER_3 (1 << 22)
#define MG_F_USER_4 (1 << 23)
#define MG_F_USER_5 (1 << 24)
#define MG_F_USER_6 (1 << 25)

// Bits a connection takes from its creation options.
#define MG_F_CREATION_MASK 0x3F05000UL
// Bits an application handler may change; the others are restored after it returns.
#define MG_F_APP_MASK 0x3F0BD00UL

/* mg_sock_addr_to_str / mg_conn_addr_to_str flags. */
#define MG_SOCK_STRINGIFY_IP 1
#define MG_SOCK_STRINGIFY_PORT 2
#define MG_SOCK_STRINGIFY_REMOTE 4

/* WebSocket op codes and the send flag. */
#define WEBSOCKET_OP_CONTINUE 0
#define WEBSOCKET_OP_TEXT 1
#define WEBSOCKET_OP_BINARY 2
#define WEBSOCKET_OP_CLOSE 8
#define WEBSOCKET_OP_PING 9
#define WEBSOCKET_OP_PONG 10
#define WEBSOCKET_DONT_FIN 0x100

/* Diagnostic log levels. */
enum cs_log_level {
  LL_NONE = -1,
  LL_ERROR = 0,
  LL_WARN = 1,
  LL_INFO = 2,
  LL_DEBUG = 3,
  LL_VERBOSE_DEBUG = 4,
};

/* ---- Callback types --------------------------------------------------- */

struct mg_connection;
struct mg_mgr;
struct mg_iface;

// Event handler: (connection, event number, event data).
typedef void (*mg_event_handler_t)(struct mg_connection *nc, int ev, void *ev_data);

/* ---- Records ---------------------------------------------------------- */

// Growable byte buffer. Invariant: len <= size. Owns buf.
struct mbuf {
  char *buf;    // heap bytes, or NULL when size is 0
  size_t len;   // bytes in use
  size_t size;  // bytes allocated
};

// Non-owning string view; not NUL-terminated.
struct mg_str {
  const char *p;  // first byte
  size_t len;     // byte count
};

struct mg_iface_vtable;

// One network interface of a manager.
struct mg_iface {
  struct mg_mgr *mgr;                    // owning manager
  void *data;                            // interface-private (sockets: the epoll set)
  const struct mg_iface_vtable *vtable;  // operations
};

// Interface operations, in this order.
struct mg_iface_vtable {
  void (*init)(struct mg_iface *iface);
  void (*free)(struct mg_iface *iface);
  void (*add_conn)(struct mg_connection *nc);
  void (*remove_conn)(struct mg_connection *nc);
  time_t (*poll)(struct mg_iface *iface, int timeout_ms);
  int (*listen_tcp)(struct mg_connection *nc, struct sockaddr_in *sa);  // 0 or errno
  int (*listen_udp)(struct mg_connection *nc, struct sockaddr_in *sa);  // 0 or errno
  void (*connect_tcp)(struct mg_connection *nc, const struct sockaddr_in *sa);
  void (*connect_udp)(struct mg_connection *nc);
  void (*tcp_send)(struct mg_connection *nc, const void *buf, size_t len);
  void (*udp_send)(struct mg_connection *nc, const void *buf, size_t len);
  void (*recved)(struct mg_connection *nc, size_t len);
  int (*create_conn)(struct mg_connection *nc);  // 1 on success
  void (*destroy_conn)(struct mg_connection *nc);
  void (*sock_set)(struct mg_connection *nc, int sock);
  void (*get_conn_addr)(struct mg_connection *nc, int remote, struct sockaddr_in *sa);
};

// Limits of a manager's accepted connections; all-zero (the default) means
// none. Time limits are in seconds and checked once a second, so a
// connection is closed up to a second after its limit.
struct mg_limits {
  // An HTTP request head must be complete this long after the connection
  // opened (first request) or after its first byte arrived (later requests,
  // counted from no earlier than the previous response's end); else 408 and
  // close.
  double header_timeout;
  // A request body must make progress: past this without a byte, 408 and close.
  double body_timeout;
  // A keep-alive connection with no request in progress, no answer owed and
  // nothing being sent is closed (without an answer) after this long; so is
  // one whose peer has taken none of its queued answer for this long.
  // WebSocket connections have none of these time limits (they have pings).
  double idle_timeout;
  // Most accepted connections open at once: at the cap the listeners are not
  // watched (new connections wait in the kernel's backlog) until one closes.
  size_t max_connections;
  // Most bytes the receive buffers of all accepted connections may take
  // (their allocated size). A connection whose buffer would grow past it is
  // answered 503 (HTTP) and closed; the others keep their buffers.
  size_t max_buffered;
};

// Event manager.
struct mg_mgr {
  struct mg_connection *active_connections;  // list head; new connections go first
  const char *hexdump_file;                  // unused; NULL
  int ctl[2];                // control pair: [0] sending end, [1] polled end; -1 when absent
  void *user_data;           // owner's pointer from mg_mgr_init
  int num_ifaces;            // entries in ifaces
  struct mg_iface **ifaces;  // [0] is the main interface
  struct mg_limits limits;   // see mg_mgr_set_limits
  size_t num_accepted;       // accepted connections open now
  size_t recv_buffered;      // allocated receive buffer bytes of accepted connections
  double pass_time;          // when the current loop pass woke (mg_time); 0 before the first
};

// One connection.
struct mg_connection {
  struct mg_connection *next, *prev;  // manager's list
  struct mg_connection *listener;     // accepting listener; NULL for listeners
  struct mg_mgr *mgr;                 // owning manager
  int sock;                           // socket; -1 = none
  int err;                            // failed outgoing connect errno, else 0
  struct sockaddr_in sa;              // peer (accepted) or bound (listener) address
  size_t recv_mbuf_limit;             // most bytes recv_mbuf may hold; ~0 = no limit
  struct mbuf recv_mbuf;              // received, not yet consumed
  struct mbuf send_mbuf;              // queued for sending
  time_t last_io_time;                // second of the last receive or mg_send
  double ev_timer_time;               // absolute due time of MG_EV_TIMER; 0 = none
  mg_event_handler_t proto_handler;   // protocol layer's handler, or NULL
  void *proto_data;                   // protocol layer's record
  void (*proto_data_destructor)(void *proto_data);
  mg_event_handler_t handler;  // application's handler
  void *user_data;             // application's pointer
  void *priv_1, *priv_2;       // reserved
  void *mgr_data;              // interface-private (sockets: the loop's record)
  struct mg_iface *iface;      // interface that owns the socket
  unsigned long flags;         // MG_F_*
};

// Options of mg_mgr_init_opt; all-zero means the built-in interfaces.
struct mg_mgr_init_opts {
  const struct mg_iface_vtable *main_iface;  // replaces ifaces[0] when non-NULL
  int num_ifaces;                            // 0 = built-in list
  const struct mg_iface_vtable **ifaces;
};

// Options of mg_bind_opt; all-zero means the defaults.
struct mg_bind_opts {
  void *user_data;            // becomes the connection's user_data
  unsigned int flags;         // masked with MG_F_CREATION_MASK
  const char **error_string;  // receives a failure text when non-NULL
  struct mg_iface *iface;     // NULL = main interface
};

// Options of mg_add_sock_opt; same meaning as mg_bind_opts.
struct mg_add_sock_opts {
  void *user_data;
  unsigned int flags;
  const char **error_string;
  struct mg_iface *iface;
};

// A parsed HTTP message; every view points into the receive buffer.
struct http_message {
  struct mg_str message;                             // whole message; len ~0 = not known yet
  struct mg_str method;                              // "GET", as sent
  struct mg_str uri;                                 // request target without the query string
  struct mg_str proto;                               // "HTTP/1.1"
  int resp_code;                                     // reply status; 0 for requests
  struct mg_str resp_status_msg;                     // reply reason phrase
  struct mg_str query_string;                        // after the first '?'; empty when none
  struct mg_str header_names[MG_MAX_HTTP_HEADERS];   // first empty name ends the list
  struct mg_str header_values[MG_MAX_HTTP_HEADERS];  // trailing blanks removed
  struct mg_str body;                                // after the header block; len ~0 = until close
};

// One delivered WebSocket message or control frame.
struct websocket_message {
  unsigned char *data;  // unmasked payload in the receive buffer; not NUL-terminated
  size_t size;          // payload length
  unsigned char flags;  // frame header byte 0: 0x80 final, low 4 bits op code
};

// Event data of MG_EV_SSI_CALL_CTX.
struct mg_ssi_call_ctx {
  struct http_message *req;  // the request being answered
  struct mg_str file;        // the page's file name
  struct mg_str arg;         // text after "call "
};

// Options of mg_serve_http; NULL fields get their defaults for one call.
struct mg_serve_http_opts {
  const char *document_root;            // "."
  const char *index_files;              // "index.html,index.htm,index.shtml,index.cgi,index.php"
  const char *per_directory_auth_file;  // ".htpasswd"; such names are hidden
  const char *auth_domain;              // NULL disables authentication
  const char *global_auth_file;
  const char *enable_directory_listing;  // "yes"
  const char *ssi_pattern;               // "**.shtml$|**.shtm$"
  const char *ip_acl;                    // NULL allows every client
  const char *url_rewrites;              // unused by the service
  const char *dav_document_root;         // unused
  const char *dav_auth_file;             // unused
  const char *hidden_file_pattern;       // names treated as absent
  const char *cgi_file_pattern;          // "**.cgi$|**.php$"
  const char *cgi_interpreter;           // NULL runs the program itself
  const char *custom_mime_types;         // ".ext=type,..." checked first
  const char *extra_headers;             // header lines joined by "\r\n", no final CRLF
};

/* ---- Buffers and strings ---------------------------------------------- */

void mbuf_init(struct mbuf *mbuf, size_t initial_size);
void mbuf_free(struct mbuf *mbuf);
// Grows, or shrinks without cutting used bytes. Unchanged on allocation failure.
void mbuf_resize(struct mbuf *mbuf, size_t new_size);
void mbuf_trim(struct mbuf *mbuf);
// Inserts n bytes at off (data NULL leaves the room unwritten). Returns n, or 0
// on failure with the buffer unchanged. Grows to (len + n) * 1.5.
size_t mbuf_insert(struct mbuf *mbuf, size_t off, const void *data, size_t n);
size_t mbuf_append(struct mbuf *mbuf, const void *data, size_t n);
// Drops n bytes from the front when 0 < n <= len; the capacity stays.
void mbuf_remove(struct mbuf *mbuf, size_t n);

struct mg_str mg_mk_str(const char *s);
struct mg_str mg_mk_str_n(const char *s, size_t len);
int mg_vcmp(const struct mg_str *str1, const char *str2);      // 0 when equal
int mg_vcasecmp(const struct mg_str *str1, const char *str2);  // 0 when equal, any case
int mg_ncasecmp(const char *s1, const char *s2, size_t len);
int mg_casecmp(const char *s1, const char *s2);
int mg_strcmp(const struct mg_str s1, const struct mg_str s2);
int mg_strncmp(const struct mg_str s1, const struct mg_str s2, size_t n);

// printf into *buf (size bytes) or, when longer, a new heap buffer that
// replaces *buf (the caller frees it when it differs from its own). Returns the
// length, or -1 when an allocation failed.
int mg_avprintf(char **buf, size_t size, const char *fmt, va_list ap);
int mg_asprintf(char **buf, size_t size, const char *fmt, ...);

// Next entry of a comma list, or NULL at the end. "a=b" entries split into
// val and eq_val when eq_val is given.
const char *mg_next_comma_list_entry(const char *list, struct mg_str *val, struct mg_str *eq_val);
// Length of the longest leading part of str matched by the pattern, or -1.
int mg_match_prefix_n(const struct mg_str pattern, const struct mg_str str);
int mg_match_prefix(const char *pattern, int pattern_len, const char *str);

/* ---- Manager and connections ------------------------------------------ */

// Sets up the manager and its interfaces and ignores SIGPIPE process-wide.
// Without a control pair (a few attempts failed) mg_broadcast does nothing.
void mg_mgr_init(struct mg_mgr *mgr, void *user_data);
void mg_mgr_init_opt(struct mg_mgr *mgr, void *user_data, struct mg_mgr_init_opts opts);
// Sets the limits of accepted connections (see struct mg_limits); those
// already open are held to them from their next event on.
void mg_mgr_set_limits(struct mg_mgr *mgr, const struct mg_limits *limits);
// Polls once more, then closes every connection (each gets MG_EV_CLOSE).
void mg_mgr_free(struct mg_mgr *mgr);
// Waits at most timeout_ms for I/O, handles it, delivers events. Returns the
// current time in seconds (0 when the manager has no interfaces).
time_t mg_mgr_poll(struct mg_mgr *mgr, int timeout_ms);

// Parses "7999", ":7999", "1.2.3.4:7999", "tcp://…", "udp://…". Returns the
// characters consumed, 0 when a name needs resolving, -1 on error. Names are
// looked up in the hosts file only; a dotted text with an octet above 255 is a
// name. The port must be below 65535.
int mg_parse_address(const char *str, struct sockaddr_in *sa, int *proto, char *host,
                     size_t host_len);
// Listening connection, or NULL with *opts.error_string set.
struct mg_connection *mg_bind(struct mg_mgr *mgr, const char *address, mg_event_handler_t handler);
struct mg_connection *mg_bind_opt(struct mg_mgr *mgr, const char *address,
                                  mg_event_handler_t handler, struct mg_bind_opts opts);
// Wraps an existing socket; the connection owns it from then on.
struct mg_connection *mg_add_sock(struct mg_mgr *mgr, int sock, mg_event_handler_t handler);
struct mg_connection *mg_add_sock_opt(struct mg_mgr *mgr, int sock, mg_event_handler_t handler,
                                      struct mg_add_sock_opts opts);
// Walks the connections: first with c NULL, NULL at the end.
struct mg_connection *mg_next(struct mg_mgr *mgr, struct mg_connection *c);

// Queues bytes. They are written in the same poll when queued during the
// connection's own turn (a request handler), else in the next poll.
void mg_send(struct mg_connection *nc, const void *buf, int len);
// Formats and queues. Returns the formatted length (< 0 on failure, nothing sent).
int mg_printf(struct mg_connection *nc, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int mg_vprintf(struct mg_connection *nc, const char *fmt, va_list ap);
// Sets the absolute due time of MG_EV_TIMER (0 cancels); returns the previous
// one. Timers are set with this call only: the loop learns of them here.
double mg_set_timer(struct mg_connection *c, double timestamp);
// Wall-clock seconds with microsecond fraction.
double mg_time(void);
// Runs callback for every connection on the poll thread, with MG_EV_POLL and
// the message bytes (len < MG_CTL_MSG_MESSAGE_SIZE). Blocks until the poll
// thread has taken the message, so never call it on the poll thread.
void mg_broadcast(struct mg_mgr *mgr, mg_event_handler_t cb, void *data, size_t len);

// Internal delivery, exposed for protocol layers: handler NULL means the
// protocol handler if any, else the application's.
void mg_call(struct mg_connection *nc, mg_event_handler_t ev_handler, int ev, void *ev_data);

void mg_conn_addr_to_str(struct mg_connection *c, char *buf, size_t len, int flags);
void mg_sock_to_str(int sock, char *buf, size_t len, int flags);
void mg_sock_addr_to_str(const struct sockaddr_in *sa, char *buf, size_t len, int flags);
void mg_set_non_blocking_mode(int sock);
void mg_set_close_on_exec(int fd);
// n < 0 with an errno other than EINTR, EAGAIN, EWOULDBLOCK, EINPROGRESS.
int mg_is_error(int n);
// Connected loopback pair of `type` (SOCK_STREAM/SOCK_DGRAM), close-on-exec. 1 on success.
int mg_socketpair(int sp[2], int type);

/* ---- Socket interface ------------------------------------------------- */

// Waits with epoll(7), so a poll costs in proportion to the ready sockets and
// socket numbers above 1024 are served like any other. Per readable socket
// and poll: one read of up to MG_TCP_RECV_SIZE bytes straight into the
// receive buffer; a listener accepts until none is pending (at most 64 per
// poll) from a backlog of SOMAXCONN.

extern const struct mg_iface_vtable mg_socket_iface_vtable;
extern const struct mg_iface_vtable mg_default_iface_vtable;
extern const struct mg_iface_vtable *mg_ifaces[];
extern int mg_num_ifaces;

/* ---- Diagnostic log ---------------------------------------------------- */

extern enum cs_log_level cs_log_level;
void cs_log_set_level(enum cs_log_level level);
void cs_log_set_file(FILE *file);
// Starts a line when `level` is enabled ("%-20s " with the function name); returns
// whether cs_log_printf should follow.
int cs_log_print_prefix(enum cs_log_level level, const char *func, const char *filename,
                        int line_no);
void cs_log_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The level is tested here, before any call: a disabled record (every DBG
// in the loop's hot paths) costs one comparison and evaluates nothing.
#define LOG(l, x)                                                                      \
  do {                                                                                 \
    if ((l) <= cs_log_level && cs_log_print_prefix(l, __func__, __FILE__, __LINE__)) { \
      cs_log_printf x;                                                                 \
    }                                                                                  \
  } while (0)
#define DBG(x) LOG(LL_VERBOSE_DEBUG, x)

/* ---- HTTP ------------------------------------------------------------- */

// Installs the HTTP/WebSocket protocol; on a listener it applies to every
// connection the listener accepts.
void mg_set_protocol_http_websocket(struct mg_connection *nc);
void mg_http_handler(struct mg_connection *nc, int ev, void *ev_data);
// Routes requests whose URI matches `uri_path` (a prefix pattern) to `handler`.
void mg_register_http_endpoint(struct mg_connection *nc, const char *uri_path,
                               mg_event_handler_t handler);

// Header-block length (> 0) with hm filled, 0 when incomplete, -1 when invalid.
int mg_parse_http(const char *s, int n, struct http_message *hm, int is_req);
int mg_http_get_request_len(const char *s, int buf_len);
// First header named `name` (any case, same length), or NULL.
struct mg_str *mg_get_http_header(struct http_message *hm, const char *name);
// Value of name=value inside a header value; its length, 0 when missing or too long.
int mg_http_parse_header(struct mg_str *hdr, const char *var_name, char *buf, size_t buf_size);
// Form variable: decoded length, -1 when missing, -2 when it does not fit or is malformed.
int mg_get_http_var(const struct mg_str *buf, const char *name, char *dst, size_t dst_len);
// Bytes written (dst always NUL-terminated), or -1 for a malformed escape or a short dst.
int mg_url_decode(const char *src, int src_len, char *dst, int dst_len, int is_form_url_encoded);

const char *mg_status_message(int status_code);
void mg_send_response_line(struct mg_connection *nc, int status_code, const char *extra_headers);
void mg_send_response_line_s(struct mg_connection *nc, int status_code,
                             const struct mg_str extra_headers);
// Response line, Content-Length (>= 0) or chunked (< 0), blank line.
void mg_send_head(struct mg_connection *n, int status_code, int64_t content_length,
                  const char *extra_headers);
// Plain-text error (reason defaults to the status text); closes after sending.
void mg_http_send_error(struct mg_connection *nc, int code, const char *reason);
void mg_send_http_chunk(struct mg_connection *nc, const char *buf, size_t len);
void mg_printf_http_chunk(struct mg_connection *nc, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void mg_printf_html_escape(struct mg_connection *nc, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void mg_http_send_redirect(struct mg_connection *nc, int status_code, const struct mg_str location,
                           const struct mg_str extra_headers);

/* ---- WebSocket -------------------------------------------------------- */

void mg_ws_handler(struct mg_connection *nc, int ev, void *ev_data);
void mg_ws_handshake(struct mg_connection *nc, const struct mg_str *key);
// Queues one frame; op code in the low 4 bits, WEBSOCKET_DONT_FIN for a non-final fragment.
void mg_send_websocket_frame(struct mg_connection *nc, int op_and_flags, const void *data,
                             size_t data_len);
void mg_send_websocket_framev(struct mg_connection *nc, int op_and_flags,
                              const struct mg_str *strings, int num_strings);
void mg_printf_websocket_frame(struct mg_connection *nc, int op_and_flags, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* ---- Static files, listings, CGI, SSI ---------------------------------- */

// Answers hm from the file system; every failure becomes an HTTP response.
void mg_serve_http(struct mg_connection *nc, struct http_message *hm,
                   struct mg_serve_http_opts opts);
// Sends one file, whole or as a byte range, without conditional checks.
void mg_http_serve_file(struct mg_connection *nc, struct http_message *hm, const char *path,
                        const struct mg_str mime_type, const struct mg_str extra_headers);
// 1 and `out` filled for a path that begins with "/", else 0 and `out` empty.
// out->p must point to a writable buffer of at least in->len bytes; it may be
// in->p itself (the result is never longer than the input).
int mg_normalize_uri_path(const struct mg_str *in, struct mg_str *out);
// 1 allowed, 0 denied, -1 malformed list. remote_ip in host byte order.
int mg_check_ip_acl(const char *acl, uint32_t remote_ip);
// Seconds since the epoch of an HTTP date, 0 when unreadable.
time_t mg_parse_date_string(const char *datetime);

void mg_send_directory_listing(struct mg_connection *nc, const char *dir, struct http_message *hm,
                               struct mg_serve_http_opts *opts);
void mg_handle_cgi(struct mg_connection *nc, const char *prog, const struct mg_str *path_info,
                   const struct http_message *hm, const struct mg_serve_http_opts *opts);
// Answers with the SSI page `path`, open as `fd` beneath the document root
// (taken; -1: missing or unreadable, answered 404 like anything not regular).
void mg_handle_ssi_request(struct mg_connection *nc, struct http_message *hm, const char *path,
                           int fd, const struct mg_serve_http_opts *opts);
// Percent-encodes all but letters, digits and "._-$,;~()/" (at most 1500
// bytes out). The result's p is heap memory the caller frees; NULL when out of memory.
struct mg_str mg_url_encode(const struct mg_str src);
// Writes src into dst (at most dst_len bytes with the NUL) with "<" as "&lt;".
int mg_escape(const char *src, char *dst, size_t dst_len);

#endif  // VLWEB_H
