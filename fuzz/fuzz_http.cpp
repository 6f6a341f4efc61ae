// Fuzzes the HTTP request parser, the protocol handler's chunked decoding and
// the Range header reader.
//
// The whole input is parsed as a request and as a reply from an exact-size
// heap copy, so reads past the end are caught. Then it is fed, in pieces whose
// size the last byte picks (it also makes the handler drop chunks, or answer
// with an error so that later input is held and met again at the close), into
// a server-side connection running the HTTP handler, with a poll after each
// piece; every delivered message must lie inside the receive buffer. The
// whole input is also read as a Range value, from an exact-size copy, and
// must give what the sscanf reading it replaced gave.
#include <inttypes.h>
#include <stddef.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz_conn.h"

static void CheckView(const mg_str &v, const char *lo, const char *hi) {
  if (v.len == 0 || v.len == ~(size_t)0) return;
  if (v.p < lo || v.p + v.len > hi) __builtin_trap();
}

static void CheckParse(const uint8_t *data, size_t size, int is_req) {
  std::vector<char> copy(data, data + size);
  char *buf = copy.empty() ? nullptr : copy.data();
  http_message hm;
  int n = mg_parse_http(buf, (int)size, &hm, is_req);
  if (n < -1 || n > (int)size) __builtin_trap();
  if (n <= 0) return;
  const char *end = buf + n;
  CheckView(hm.method, buf, end);
  CheckView(hm.uri, buf, end);
  CheckView(hm.query_string, buf, end);
  CheckView(hm.proto, buf, end);
  CheckView(hm.resp_status_msg, buf, end);
  if (hm.body.p != end) __builtin_trap();
  for (int i = 0; i < MG_MAX_HTTP_HEADERS && hm.header_names[i].len > 0; i++) {
    CheckView(hm.header_names[i], buf, end);
    CheckView(hm.header_values[i], buf, end);
  }
  if (hm.header_names[MG_MAX_HTTP_HEADERS - 1].len != 0) __builtin_trap();
}

// The reading mg_http_parse_range replaced, kept as its reference.
static mg_range_result RangeByScanf(const uint8_t *data, size_t size, int64_t file_size,
                                    int64_t *r1, int64_t *r2) {
  char text[100];
  size_t n = size < sizeof(text) - 1 ? size : sizeof(text) - 1;
  memcpy(text, data, n);
  text[n] = '\0';
  int got = sscanf(text, "bytes=%" SCNd64 "-%" SCNd64, r1, r2);
  if (!(got > 0 && *r1 >= 0 && (got == 1 || *r2 >= 0))) return MG_RANGE_IGNORE;
  if (got == 1) *r2 = file_size - 1;
  return *r2 < *r1 || *r2 >= file_size ? MG_RANGE_UNSATISFIABLE : MG_RANGE_SATISFIABLE;
}

static void CheckRange(const uint8_t *data, size_t size) {
  std::vector<char> copy(data, data + size);
  for (int64_t file_size : {(int64_t)0, (int64_t)10, INT64_MAX}) {
    int64_t first = -1, last = -1, r1 = 0, r2 = 0;
    mg_range_result got =
        mg_http_parse_range(mg_mk_str_n(copy.data(), size), file_size, &first, &last);
    if (got != RangeByScanf(data, size, file_size, &r1, &r2)) __builtin_trap();
    if (got != MG_RANGE_SATISFIABLE) continue;
    if (first != r1 || last != r2 || first < 0 || first > last || last >= file_size)
      __builtin_trap();
  }
}

static int g_delete_chunks;
static int g_answer_error;

static void Handler(mg_connection *nc, int ev, void *ev_data) {
  if (ev != MG_EV_HTTP_REQUEST && ev != MG_EV_HTTP_CHUNK) return;
  auto *hm = static_cast<http_message *>(ev_data);
  const char *lo = nc->recv_mbuf.buf, *hi = lo + nc->recv_mbuf.len;
  CheckView(hm->message, lo, hi);
  CheckView(hm->body, lo, hi);
  CheckView(hm->uri, lo, hi);
  // Touch every delivered body byte so that the sanitizer sees stale views.
  volatile char sink = 0;
  if (hm->body.len != ~(size_t)0) {
    for (size_t i = 0; i < hm->body.len; i++) sink ^= hm->body.p[i];
  }
  (void)sink;
  if (ev == MG_EV_HTTP_CHUNK && g_delete_chunks) nc->flags |= MG_F_DELETE_CHUNK;
  if (ev == MG_EV_HTTP_REQUEST) {
    if (g_answer_error) {
      mg_http_send_error(nc, 404, nullptr);
    } else {
      mg_send_head(nc, 200, 0, nullptr);
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  CheckParse(data, size, 1);
  CheckParse(data, size, 0);
  CheckRange(data, size);
  if (size == 0) return 0;

  size_t piece = (data[size - 1] & 0x3f) + 1;
  g_delete_chunks = data[size - 1] & 0x40;
  g_answer_error = data[size - 1] & 0x80;
  size--;

  mg_connection *nc = FuzzServerConn(Handler);
  if (nc == nullptr) return 0;
  mg_set_protocol_http_websocket(nc);
  FuzzFeedAndClose(nc, data, size, piece, [](mg_connection *, size_t i) { return (time_t)i; });
  return 0;
}
