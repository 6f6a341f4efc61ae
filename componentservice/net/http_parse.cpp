// HTTP message parsing, pure: request and response heads parsed in place,
// chunk framing, and the request helpers (headers, form variables, URL
// decoding). Nothing here touches a connection; the protocol handler
// (http.cpp), WebSocket's upgrade (ws.cpp) and the file serving read
// messages through these.
//
// Every http_message view points into the caller's buffer; the parser never
// copies request bytes.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"

/* ---- Parsing ------------------------------------------------------------ */

int mg_http_get_request_len(const char *s, int buf_len) {
  const unsigned char *p = (const unsigned char *)s;
  for (int i = 0; i < buf_len; i++) {
    unsigned char c = p[i];
    // Control bytes (TAB and NUL included) make the block invalid; bytes of
    // 128 and above pass so that UTF-8 in the request target gets through.
    if (c < 128 && !(c >= 0x20 && c < 0x7f) && c != '\r' && c != '\n') return -1;
    if (c != '\n') continue;
    if (i + 1 < buf_len && p[i + 1] == '\n') return i + 2;
    if (i + 2 < buf_len && p[i + 1] == '\r' && p[i + 2] == '\n') return i + 3;
  }
  return 0;
}

// v = the run up to the first delimiter (one of the one or two characters of
// `delims`); returns the position after the run of delimiters that follows.
// Every header byte passes here, so the two are compared directly.
static const char *mg_http_skip(const char *s, const char *end, const char *delims,
                                struct mg_str *v) {
  const char a = delims[0], b = delims[1] != '\0' ? delims[1] : delims[0];
  v->p = s;
  while (s < end && *s != a && *s != b) s++;
  v->len = (size_t)(s - v->p);
  while (s < end && (*s == a || *s == b)) s++;
  return s;
}

// A Content-Length value (RFC 7230 section 3.3.2: 1*DIGIT). Returns 0 with
// *len set, or -1 for anything else: a sign, a list such as "0, 44", trailing
// text such as "12abc". Each of these is a length that some peer on the path
// may read differently, which is how requests get smuggled past it
// (section 3.3.3 item 4). An overflowing value saturates; it then fails the
// body size check.
static int mg_http_parse_length(const struct mg_str *v, size_t *len) {
  size_t n = 0;
  if (v->len == 0) return -1;
  for (size_t i = 0; i < v->len; i++) {
    if (!isdigit((unsigned char)v->p[i])) return -1;
    size_t d = (size_t)(v->p[i] - '0');
    if (n > (MG_HTTP_UNKNOWN_LEN - 1 - d) / 10) {
      n = MG_HTTP_UNKNOWN_LEN - 1;
    } else if (n != MG_HTTP_UNKNOWN_LEN - 1) {
      n = n * 10 + d;
    }
  }
  *len = n;
  return 0;
}

// Fills the header slots. Returns 0, or -1 when the Content-Length headers do
// not give one valid length (a malformed value, or two that differ).
static int mg_http_parse_headers(const char *s, const char *end, int hdr_len,
                                 struct http_message *hm) {
  int have_length = 0;
  // The last slot stays empty so that a scan for the first empty name ends.
  for (int i = 0; i < MG_MAX_HTTP_HEADERS - 1; i++) {
    struct mg_str *k = &hm->header_names[i], *v = &hm->header_values[i];
    s = mg_http_skip(s, end, ": ", k);
    s = mg_http_skip(s, end, "\r\n", v);
    while (v->len > 0 && v->p[v->len - 1] == ' ') v->len--;
    if (k->len != 0 && v->len == 0) {
      // A name without a value is dropped and its slot reused.
      *k = *v = mg_mk_str_n(NULL, 0);
      i--;
      continue;
    }
    if (k->len == 0) {
      *k = *v = mg_mk_str_n(NULL, 0);
      break;
    }
    if (mg_vcasecmp(k, "Content-Length") == 0) {
      size_t len;
      if (mg_http_parse_length(v, &len) != 0) return -1;
      // Repeating the same length is harmless; two different ones are not.
      if (have_length && len != hm->body.len) return -1;
      have_length = 1;
      hm->body.len = len;
      hm->message.len = (size_t)hdr_len + hm->body.len;
    }
  }
  return 0;
}

int mg_http_parse(const char *s, int n, struct http_message *hm, int is_req, int *bad_length) {
  *bad_length = 0;
  int len = mg_http_get_request_len(s, n);
  if (len <= 0) return len;
  const char *end = s + len;

  memset(hm, 0, sizeof(*hm));
  hm->message.p = s;
  hm->body.p = s + len;
  hm->message.len = hm->body.len = MG_HTTP_UNKNOWN_LEN;

  while (s < end && isspace((unsigned char)*s)) s++;

  if (is_req) {
    // Request line: method SP request-target SP HTTP-version (RFC 7230
    // section 3.1.1). Tokens never run past the end of the line.
    const char *eol = s;
    while (eol < end && *eol != '\r' && *eol != '\n') eol++;
    s = mg_http_skip(s, eol, " ", &hm->method);
    s = mg_http_skip(s, eol, " ", &hm->uri);
    hm->proto = mg_mk_str_n(s, (size_t)(eol - s));
    while (hm->proto.len > 0 && hm->proto.p[hm->proto.len - 1] == ' ') hm->proto.len--;
    if (hm->method.len == 0 || hm->uri.len == 0 || hm->proto.len == 0) return -1;
    const char *q = (const char *)memchr(hm->uri.p, '?', hm->uri.len);
    if (q != NULL) {
      hm->query_string = mg_mk_str_n(q + 1, (size_t)(hm->uri.p + hm->uri.len - (q + 1)));
      hm->uri.len = (size_t)(q - hm->uri.p);
    }
    s = eol;
    while (s < end && (*s == '\r' || *s == '\n')) s++;
  } else {
    // Status line: HTTP-version SP 3DIGIT SP reason-phrase.
    s = mg_http_skip(s, end, " ", &hm->proto);
    if (end - s < 4 || s[3] != ' ') return -1;
    int code = 0;
    for (int i = 0; i < 3; i++) {
      if (!isdigit((unsigned char)s[i])) return -1;
      code = code * 10 + (s[i] - '0');
    }
    if (code < 100 || code >= 600) return -1;
    hm->resp_code = code;
    s += 4;
    s = mg_http_skip(s, end, "\r\n", &hm->resp_status_msg);
  }

  if (mg_http_parse_headers(s, end, len, hm) != 0) {
    *bad_length = 1;
    return -1;
  }

  // Without Content-Length only PUT and POST may carry a body, which then
  // runs until the peer closes (or is chunked).
  if (hm->body.len == MG_HTTP_UNKNOWN_LEN && is_req && mg_vcasecmp(&hm->method, "PUT") != 0 &&
      mg_vcasecmp(&hm->method, "POST") != 0) {
    hm->body.len = 0;
    hm->message.len = (size_t)len;
  }
  return len;
}

int mg_parse_http(const char *s, int n, struct http_message *hm, int is_req) {
  int bad_length;
  return mg_http_parse(s, n, hm, is_req, &bad_length);
}

struct mg_str *mg_get_http_header(struct http_message *hm, const char *name) {
  size_t len = strlen(name);
  for (int i = 0; i < MG_MAX_HTTP_HEADERS && hm->header_names[i].len > 0; i++) {
    struct mg_str *h = &hm->header_names[i];
    if (h->len == len && mg_ncasecmp(h->p, name, len) == 0) return &hm->header_values[i];
  }
  return NULL;
}

/* ---- Chunked bodies (RFC 7230 section 4.1) ------------------------------ */

long mg_http_parse_chunk(char *buf, size_t len, char **data, size_t *data_len) {
  size_t i = 0, n = 0;
  while (i < len && isxdigit((unsigned char)buf[i])) {
    int c = tolower((unsigned char)buf[i]);
    n = n * 16 + (size_t)(isdigit(c) ? c - '0' : c - 'a' + 10);
    if (n > MG_MAX_RECV_BODY) return -1;
    i++;
  }
  if (i == 0 || i + 2 > len || buf[i] != '\r' || buf[i + 1] != '\n') return 0;
  i += 2;
  if (len - i < n + 2 || buf[i + n] != '\r' || buf[i + n + 1] != '\n') return 0;
  *data = buf + i;
  *data_len = n;
  return (long)(i + n + 2);
}

/* ---- Request helpers ---------------------------------------------------- */

int mg_http_parse_header(struct mg_str *hdr, const char *var_name, char *buf, size_t buf_size) {
  if (buf == NULL || buf_size == 0) return 0;
  buf[0] = '\0';
  if (hdr == NULL || hdr->p == NULL || var_name == NULL) return 0;

  size_t n = strlen(var_name);
  const char *s = hdr->p, *end = hdr->p + hdr->len;
  for (; s + n < end; s++) {
    int at_item_start = s == hdr->p || s[-1] == ' ' || s[-1] == ',' || s[-1] == ';';
    if (at_item_start && s[n] == '=' && memcmp(s, var_name, n) == 0) break;
  }
  if (s + n >= end) return 0;

  const char *p = s + n + 1;
  char quote = 0;
  if (p < end && (*p == '"' || *p == '\'')) quote = *p++;
  size_t len = 0;
  while (p < end) {
    if (quote ? *p == quote : (*p == ' ' || *p == ',')) break;
    if (quote && *p == '\\' && p + 1 < end && p[1] == quote) p++;
    if (len + 1 >= buf_size) {
      buf[0] = '\0';
      return 0;  // does not fit
    }
    buf[len++] = *p++;
  }
  if (quote && (p >= end || *p != quote)) {
    buf[0] = '\0';
    return 0;  // unterminated quote
  }
  if (len > 0 && buf[len - 1] == ',') len--;
  if (len > 0 && buf[len - 1] == ';') len--;
  buf[len] = '\0';
  return (int)len;
}

static int mg_hex_value(unsigned char c) {
  if (isdigit(c)) return c - '0';
  return tolower(c) - 'a' + 10;
}

int mg_url_decode(const char *src, int src_len, char *dst, int dst_len, int is_form_url_encoded) {
  if (dst == NULL || dst_len <= 0) return -1;
  int i, j;
  for (i = j = 0; i < src_len && j < dst_len - 1; i++, j++) {
    unsigned char c = (unsigned char)src[i];
    if (c == '%') {
      if (i + 2 >= src_len || !isxdigit((unsigned char)src[i + 1]) ||
          !isxdigit((unsigned char)src[i + 2])) {
        dst[j] = '\0';
        return -1;
      }
      dst[j] = (char)(mg_hex_value((unsigned char)src[i + 1]) << 4 |
                      mg_hex_value((unsigned char)src[i + 2]));
      i += 2;
    } else if (is_form_url_encoded && c == '+') {
      dst[j] = ' ';
    } else {
      dst[j] = (char)c;
    }
  }
  dst[j] = '\0';
  return i >= src_len ? j : -1;
}

int mg_get_http_var(const struct mg_str *buf, const char *name, char *dst, size_t dst_len) {
  if (dst == NULL || dst_len == 0) return -2;
  dst[0] = '\0';
  if (buf == NULL || buf->p == NULL || buf->len == 0 || name == NULL) return -1;

  size_t name_len = strlen(name);
  const char *end = buf->p + buf->len;
  for (const char *p = buf->p; p + name_len < end; p++) {
    if ((p != buf->p && p[-1] != '&') || p[name_len] != '=' ||
        mg_ncasecmp(name, p, name_len) != 0) {
      continue;
    }
    p += name_len + 1;
    const char *e = (const char *)memchr(p, '&', (size_t)(end - p));
    if (e == NULL) e = end;
    int dl = dst_len > INT32_MAX ? INT32_MAX : (int)dst_len;
    int len = mg_url_decode(p, (int)(e - p), dst, dl, 1);
    return len < 0 ? -2 : len;
  }
  return -1;
}
