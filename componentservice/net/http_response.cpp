// HTTP response writers and the status-text table. Everything here only
// appends to the send buffer; the poll loop writes it out later.
#include <stdlib.h>
#include <string.h>

#include "internal.h"

// Stack space for formatted text; longer text goes to the heap.
#define MG_HTTP_FMT_BUF 100
#define MG_HTTP_REDIRECT_HEAD_BUF 150

const char *mg_status_message(int status_code) {
  switch (status_code) {
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 418:
      return "I'm a teapot";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "OK";
  }
}

// Decimal digits of `v` into `out` (room for 20); returns how many. Heads are
// put together by copying rather than formatting: they are written for every
// response, and a format string costs more than the rest of a small answer.
static size_t mg_dec(char *out, uint64_t v) {
  char rev[20];
  size_t n = 0;
  do {
    rev[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; i++) out[i] = rev[n - 1 - i];
  return n;
}

static void mg_send_text(struct mg_connection *nc, const char *text) {
  mg_send(nc, text, (int)strlen(text));
}

void mg_send_response_line_s(struct mg_connection *nc, int status_code,
                             const struct mg_str extra_headers) {
  char code[22];
  size_t code_len = 0;
  if (status_code < 0) code[code_len++] = '-';
  code_len +=
      mg_dec(code + code_len, (uint64_t)(status_code < 0 ? -(int64_t)status_code : status_code));
  mg_send(nc, "HTTP/1.1 ", 9);
  mg_send(nc, code, (int)code_len);
  mg_send(nc, " ", 1);
  mg_send_text(nc, mg_status_message(status_code));
  mg_send(nc, "\r\nServer: " MG_SERVER_NAME "\r\n",
          (int)sizeof("\r\nServer: " MG_SERVER_NAME "\r\n") - 1);
  if (extra_headers.len > 0) {
    mg_send(nc, extra_headers.p, (int)extra_headers.len);
    mg_send(nc, "\r\n", 2);
  }
}

void mg_send_response_line(struct mg_connection *nc, int status_code, const char *extra_headers) {
  mg_send_response_line_s(nc, status_code, mg_mk_str(extra_headers));
}

void mg_send_head(struct mg_connection *c, int status_code, int64_t content_length,
                  const char *extra_headers) {
  mg_send_response_line(c, status_code, extra_headers);
  if (content_length < 0) {
    mg_send_text(c, "Transfer-Encoding: chunked\r\n\r\n");
    return;
  }
  char line[64] = "Content-Length: ";
  size_t n = 16 + mg_dec(line + 16, (uint64_t)content_length);
  memcpy(line + n, "\r\n\r\n", 4);
  mg_send(c, line, (int)(n + 4));
}

void mg_http_send_error(struct mg_connection *nc, int code, const char *reason) {
  if (reason == NULL) reason = mg_status_message(code);
  mg_send_head(nc, code, (int64_t)strlen(reason), "Content-Type: text/plain\r\nConnection: close");
  mg_send(nc, reason, (int)strlen(reason));
  nc->flags |= MG_F_SEND_AND_CLOSE;
}

void mg_send_http_chunk(struct mg_connection *nc, const char *buf, size_t len) {
  // RFC 7230 section 4.1: chunk-size in hex, CRLF, data, CRLF; size 0 ends the body.
  char size_line[24];
  int n = snprintf(size_line, sizeof(size_line), "%lX\r\n", (unsigned long)len);
  mg_send(nc, size_line, n);
  if (len > 0) mg_send(nc, buf, (int)len);
  mg_send(nc, "\r\n", 2);
}

void mg_printf_http_chunk(struct mg_connection *nc, const char *fmt, ...) {
  char mem[MG_HTTP_FMT_BUF], *buf = mem;
  va_list ap;
  va_start(ap, fmt);
  int len = mg_avprintf(&buf, sizeof(mem), fmt, ap);
  va_end(ap);
  if (len >= 0) mg_send_http_chunk(nc, buf, (size_t)len);
  if (buf != mem) free(buf);
}

void mg_printf_html_escape(struct mg_connection *nc, const char *fmt, ...) {
  char mem[MG_HTTP_FMT_BUF], *buf = mem;
  va_list ap;
  va_start(ap, fmt);
  int len = mg_avprintf(&buf, sizeof(mem), fmt, ap);
  va_end(ap);
  if (len >= 0) {
    // Send the runs between the angle brackets as they are.
    int start = 0;
    for (int i = 0; i < len; i++) {
      if (buf[i] != '<' && buf[i] != '>') continue;
      if (i > start) mg_send(nc, buf + start, i - start);
      if (buf[i] == '<') {
        mg_send(nc, "&lt;", 4);
      } else {
        mg_send(nc, "&gt;", 4);
      }
      start = i + 1;
    }
    if (len > start) mg_send(nc, buf + start, len - start);
  }
  if (buf != mem) free(buf);
}

void mg_http_send_redirect(struct mg_connection *nc, int status_code, const struct mg_str location,
                           const struct mg_str extra_headers) {
  char bbody[MG_HTTP_FMT_BUF], *pbody = bbody;
  int bl = mg_asprintf(&pbody, sizeof(bbody), "<p>Moved <a href='%.*s'>here</a>.\r\n",
                       (int)location.len, location.p);
  char bhead[MG_HTTP_REDIRECT_HEAD_BUF], *phead = bhead;
  int hl = mg_asprintf(&phead, sizeof(bhead),
                       "Location: %.*s\r\nContent-Type: text/html\r\nContent-Length: %d\r\n"
                       "Cache-Control: no-cache\r\n%.*s%s",
                       (int)location.len, location.p, bl, (int)extra_headers.len, extra_headers.p,
                       extra_headers.len > 0 ? "\r\n" : "");
  if (bl >= 0 && hl >= 0) {
    // The response line's closing CRLF after these headers ends the header block.
    mg_send_response_line(nc, status_code, phead);
    mg_send(nc, pbody, bl);
  }
  if (phead != bhead) free(phead);
  if (pbody != bbody) free(pbody);
}
