// Server-side include pages: the page is copied to the client with each
// "<!--#...-->" directive replaced by what it asks for. Supported: include
// (virtual=, abspath=, file= or a bare quoted path) and call, which lets the
// application's handler write at that place.
//
// Pages and the paths they include are the site author's, not the client's:
// include paths are used as written. The whole page is queued in one go.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_facts.h"
#include "internal.h"

static const char kTagOpen[] = "<!--#";
static const size_t kTagOpenLen = sizeof(kTagOpen) - 1;
static const size_t kCopySlice = 4096;

static void mg_send_ssi_file(struct mg_connection *nc, struct http_message *hm, const char *path,
                             FILE *fp, int include_level, const struct mg_serve_http_opts *opts);

// Pending page text, sent in slices rather than byte by byte.
struct mg_ssi_out {
  struct mg_connection *nc;
  char buf[kCopySlice];
  size_t len;
};

static void mg_ssi_flush(struct mg_ssi_out *out) {
  if (out->len > 0) mg_send(out->nc, out->buf, (int)out->len);
  out->len = 0;
}

static void mg_ssi_put(struct mg_ssi_out *out, const char *p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (out->len == sizeof(out->buf)) mg_ssi_flush(out);
    out->buf[out->len++] = p[i];
  }
}

static void mg_ssi_copy_raw(struct mg_connection *nc, FILE *fp) {
  char buf[kCopySlice];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) mg_send(nc, buf, (int)n);
}

// The quoted value of an include directive's argument [arg, arg + len), or 0
// when there is none. `kind` becomes "virtual", "abspath", "file" or ""
// (bare path); both results point into arg.
static int mg_ssi_include_arg(const char *arg, size_t len, struct mg_str *kind,
                              struct mg_str *value) {
  static const char *const kKinds[] = {"virtual=", "abspath=", "file="};
  size_t i = 0;
  while (i < len && arg[i] == ' ') i++;
  const char *q = (const char *)memchr(arg + i, '"', len - i);
  if (q == NULL) return 0;
  struct mg_str prefix = mg_mk_str_n(arg + i, (size_t)(q - arg) - i);
  *kind = mg_mk_str_n(prefix.p, 0);
  for (size_t k = 0; k < sizeof(kKinds) / sizeof(kKinds[0]) && prefix.len > 0; k++) {
    if (mg_vcmp(&prefix, kKinds[k]) == 0) *kind = mg_mk_str_n(prefix.p, prefix.len - 1);
  }
  if (prefix.len > 0 && kind->len == 0) return 0;
  const char *end = arg + len;
  const char *close = (const char *)memchr(q + 1, '"', (size_t)(end - q - 1));
  if (close == NULL || close == q + 1) return 0;
  *value = mg_mk_str_n(q + 1, (size_t)(close - q - 1));
  return 1;
}

// The file an include directive names, below the document root (virtual),
// as written (abspath), or relative to the including page's folder, as a
// heap text the caller frees; NULL when out of memory.
static char *mg_ssi_include_path(const char *path, struct mg_str kind, struct mg_str value,
                                 const struct mg_serve_http_opts *opts) {
  char *file = NULL;
  const int len = (int)value.len;
  int n;
  if (mg_vcmp(&kind, "virtual") == 0) {
    n = mg_asprintf(&file, 0, "%s/%.*s", opts->document_root, len, value.p);
  } else if (mg_vcmp(&kind, "abspath") == 0) {
    n = mg_asprintf(&file, 0, "%.*s", len, value.p);
  } else {
    const char *slash = strrchr(path, '/');
    n = slash == NULL ? mg_asprintf(&file, 0, "./%.*s", len, value.p)
                      : mg_asprintf(&file, 0, "%.*s/%.*s", (int)(slash - path), path, len, value.p);
  }
  if (n < 0) {
    free(file);
    return NULL;
  }
  return file;
}

// A page or an included file, open as `fd` (taken; -1: its open failed,
// errno kept), for reading: regular files only, since a FIFO would hold the
// poll thread until a writer came (opened with O_NONBLOCK, the open did not
// wait) and a folder would read as nothing. NULL with errno set (EISDIR,
// EINVAL for other kinds) otherwise.
static FILE *mg_ssi_fdopen(int fd) {
  if (fd < 0) return NULL;
  struct stat st;
  int err = fstat(fd, &st) != 0   ? errno
            : S_ISDIR(st.st_mode) ? EISDIR
            : S_ISREG(st.st_mode) ? 0
                                  : EINVAL;
  if (err != 0) {
    close(fd);
    errno = err;
    return NULL;
  }
  FILE *fp = fdopen(fd, "rb");
  if (fp == NULL) close(fd);
  return fp;
}

// arg: the text after "include " (NUL-terminated, len bytes).
static void mg_do_ssi_include(struct mg_connection *nc, struct http_message *hm, const char *path,
                              const char *arg, size_t len, int include_level,
                              const struct mg_serve_http_opts *opts) {
  struct mg_str kind, value;
  if (!mg_ssi_include_arg(arg, len, &kind, &value)) {
    mg_printf(nc, "Bad SSI #include: [%s]", arg);
    return;
  }
  char *file = mg_ssi_include_path(path, kind, value, opts);
  FILE *fp = file != NULL ? mg_ssi_fdopen(open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC)) : NULL;
  if (fp == NULL) {
    mg_printf(nc, "SSI include error: mg_fopen(%s): %s", file != NULL ? file : "",
              strerror(file != NULL ? errno : ENOMEM));
    free(file);
    return;
  }
  if (mg_match_prefix(opts->ssi_pattern, (int)strlen(opts->ssi_pattern), file) > 0) {
    mg_send_ssi_file(nc, hm, file, fp, include_level + 1, opts);
  } else {
    mg_ssi_copy_raw(nc, fp);
  }
  fclose(fp);
  free(file);
}

// arg: the text after "call " (NUL-terminated, len bytes).
static void mg_do_ssi_call(struct mg_connection *nc, struct http_message *hm, const char *path,
                           const char *arg, size_t len) {
  // The handler sees the text after "call " and then the full context; what
  // it queues lands at the directive's place in the page.
  mg_call(nc, nc->handler, MG_EV_SSI_CALL, (void *)arg);
  struct mg_ssi_call_ctx ctx;
  ctx.req = hm;
  ctx.file = mg_mk_str(path);
  ctx.arg = mg_mk_str_n(arg, len);
  mg_call(nc, nc->handler, MG_EV_SSI_CALL_CTX, &ctx);
}

// tag holds "<!--#" ... "-->" (len bytes); the directive is what lies
// between. A directive that runs gets its text ended in place: a NUL is
// written over the closing "-->".
static void mg_ssi_directive(struct mg_connection *nc, struct http_message *hm, const char *path,
                             char *tag, size_t len, int include_level,
                             const struct mg_serve_http_opts *opts) {
  char *d = tag + kTagOpenLen;
  size_t dlen = len - kTagOpenLen - 3;
  if (dlen >= 8 && memcmp(d, "include ", 8) == 0) {
    d[dlen] = '\0';
    mg_do_ssi_include(nc, hm, path, d + 8, dlen - 8, include_level, opts);
  } else if (dlen >= 5 && memcmp(d, "call ", 5) == 0) {
    d[dlen] = '\0';
    mg_do_ssi_call(nc, hm, path, d + 5, dlen - 5);
  } else {
    mg_send(nc, tag, (int)len);  // not ours: left in the page as the comment it is
  }
}

static void mg_send_ssi_file(struct mg_connection *nc, struct http_message *hm, const char *path,
                             FILE *fp, int include_level, const struct mg_serve_http_opts *opts) {
  if (include_level > MG_SSI_MAX_NESTING) {
    mg_printf(nc, "SSI #include level is too deep (%s)", path);
    return;
  }
  struct mg_ssi_out out;
  out.nc = nc;
  out.len = 0;
  char tag[MG_SSI_MAX_TAG + 1];  // an open directive, "<!--#" included
  size_t tag_len = 0;
  size_t matched = 0;  // bytes of "<!--#" matched outside a directive
  int ch;
  while ((ch = getc(fp)) != EOF) {
    if (tag_len > 0) {
      tag[tag_len++] = (char)ch;
      size_t n = tag_len;
      if (ch == '>' && n >= kTagOpenLen + 3 && tag[n - 2] == '-' && tag[n - 3] == '-') {
        mg_ssi_flush(&out);
        mg_ssi_directive(nc, hm, path, tag, n, include_level, opts);
        tag_len = 0;
      } else if (n > MG_SSI_MAX_TAG) {
        mg_ssi_flush(&out);
        mg_printf(nc, "%s: SSI tag is too large", path);
        tag_len = 0;
      }
      continue;
    }
    if ((char)ch == kTagOpen[matched]) {
      if (++matched == kTagOpenLen) {
        memcpy(tag, kTagOpen, kTagOpenLen);
        tag_len = kTagOpenLen;
        matched = 0;
      }
      continue;
    }
    // A partial "<!--#" was ordinary text after all.
    mg_ssi_put(&out, kTagOpen, matched);
    matched = 0;
    if ((char)ch == kTagOpen[0]) {
      matched = 1;
    } else {
      char c = (char)ch;
      mg_ssi_put(&out, &c, 1);
    }
  }
  mg_ssi_put(&out, kTagOpen, matched);
  mg_ssi_put(&out, tag, tag_len);  // an unterminated directive at the end
  mg_ssi_flush(&out);
}

void mg_handle_ssi_request(struct mg_connection *nc, struct http_message *hm, const char *path,
                           int fd, const struct mg_serve_http_opts *opts) {
  FILE *fp = mg_ssi_fdopen(fd);
  if (fp == NULL) {
    mg_http_send_error(nc, 404, NULL);
    return;
  }
  struct mg_str type = mg_get_mime_type(path, "text/plain", opts);
  mg_send_response_line(nc, 200, opts->extra_headers);
  mg_printf(nc, "Content-Type: %.*s\r\nConnection: close\r\n\r\n", (int)type.len, type.p);
  if (mg_vcmp(&hm->method, "HEAD") != 0) mg_send_ssi_file(nc, hm, path, fp, 0, opts);
  fclose(fp);
  nc->flags |= MG_F_SEND_AND_CLOSE;
}
