// Internals shared by the HTTP protocol and what serves through it (static
// files, listings, CGI, server-side includes, the Range header); never
// included outside componentservice/net/. The manager's and socket
// interface's internals are in conn.h, WebSocket's in ws.h: HTTP hands a
// connection over to WebSocket at the upgrade, never the other way round.
#ifndef VLWEB_INTERNAL_H
#define VLWEB_INTERNAL_H

#include "conn.h"
#include "vlweb.h"

/* ---- HTTP message parsing (http_parse.cpp) ----------------------------- */

// The length of a message whose end is not known from its head.
#define MG_HTTP_UNKNOWN_LEN (~(size_t)0)

// mg_parse_http, telling apart (through *bad_length) a message refused only
// for its Content-Length, which deserves a 400 rather than a silent close.
int mg_http_parse(const char *s, int n, struct http_message *hm, int is_req, int *bad_length);
// One whole chunk at buf: returns the bytes it spans (size line, data and
// CRLF) with *data/*data_len set, 0 while incomplete, -1 for a chunk larger
// than any body this layer accepts. A chunk extension after the size is not
// understood and therefore never completes.
long mg_http_parse_chunk(char *buf, size_t len, char **data, size_t *data_len);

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

// Per-connection HTTP record: proto_data of every HTTP connection.
struct mg_http_proto_data {
  struct mg_http_proto_data_file file;
  struct mg_http_proto_data_cgi cgi;
  size_t chunk_body_len;               // decoded chunked body bytes so far
  struct mg_http_endpoint *endpoints;  // on a listener
  int discard_input;                   // a fatal error was answered; input is dropped
  int response_closes;                 // a response ending with the close was started
  // Time limits (struct mg_limits), in mg_time seconds.
  double ready_since;      // opened, or its last response ended
  double first_byte;       // first byte of the pending request arrived; 0 = none yet
  double last_byte;        // last byte received
  double last_sent;        // last time the peer took queued output; 0 = none yet
  unsigned long requests;  // requests delivered so far
  int in_body;             // the pending request's head is complete, its body not
  int was_busy;            // a response was in progress at the last look
  int deadline_answers;    // the deadline set is one answered 408 (else a silent close)
};

// The connection's HTTP record, created zero-filled on first use; NULL when
// allocation fails or the connection's record is another protocol's (it was
// handed over to WebSocket).
struct mg_http_proto_data *mg_http_get_proto_data(struct mg_connection *c);
// Tops the send buffer up from an ongoing file response; ends it when done.
void mg_http_transfer_file_data(struct mg_connection *nc);
void mg_http_free_proto_data_file(struct mg_http_proto_data_file *d);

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
