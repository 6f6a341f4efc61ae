// Server-side include pages: the page is copied to the client with each
// "<!--#...-->" directive replaced by what it asks for. Supported: include
// (virtual=, abspath=, file= or a bare quoted path) and call, which lets the
// application's handler write at that place.
//
// Pages and the paths they include are the site author's, not the client's:
// include paths are used as written. The whole page is queued in one go.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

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

// The quoted value of an include directive's argument, or 0 when there is
// none. `kind` becomes "virtual", "abspath", "file" or "" (bare path).
static int mg_ssi_include_arg(const std::string &arg, std::string *kind, std::string *value) {
  size_t i = 0;
  while (i < arg.size() && arg[i] == ' ') i++;
  size_t q = arg.find('"', i);
  if (q == std::string::npos) return 0;
  std::string prefix = arg.substr(i, q - i);
  if (prefix.empty()) {
    kind->clear();
  } else if (prefix == "virtual=" || prefix == "abspath=" || prefix == "file=") {
    *kind = prefix.substr(0, prefix.size() - 1);
  } else {
    return 0;
  }
  size_t close = arg.find('"', q + 1);
  if (close == std::string::npos || close == q + 1) return 0;
  *value = arg.substr(q + 1, close - q - 1);
  return 1;
}

static void mg_do_ssi_include(struct mg_connection *nc, struct http_message *hm, const char *path,
                              const std::string &arg, int include_level,
                              const struct mg_serve_http_opts *opts) {
  std::string kind, value, file;
  if (!mg_ssi_include_arg(arg, &kind, &value)) {
    mg_printf(nc, "Bad SSI #include: [%s]", arg.c_str());
    return;
  }
  if (kind == "virtual") {
    file = std::string(opts->document_root) + "/" + value;
  } else if (kind == "abspath") {
    file = value;
  } else {
    // Relative to the including page's folder.
    std::string dir = path;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    file = dir + "/" + value;
  }
  FILE *fp = fopen(file.c_str(), "rb");
  if (fp == NULL) {
    mg_printf(nc, "SSI include error: mg_fopen(%s): %s", file.c_str(), strerror(errno));
    return;
  }
  mg_set_close_on_exec(fileno(fp));
  if (mg_match_prefix(opts->ssi_pattern, (int)strlen(opts->ssi_pattern), file.c_str()) > 0) {
    mg_send_ssi_file(nc, hm, file.c_str(), fp, include_level + 1, opts);
  } else {
    mg_ssi_copy_raw(nc, fp);
  }
  fclose(fp);
}

static void mg_do_ssi_call(struct mg_connection *nc, struct http_message *hm, const char *path,
                           const std::string &arg) {
  // The handler sees the text after "call " and then the full context; what
  // it queues lands at the directive's place in the page.
  mg_call(nc, nc->handler, MG_EV_SSI_CALL, (void *)arg.c_str());
  struct mg_ssi_call_ctx ctx;
  ctx.req = hm;
  ctx.file = mg_mk_str(path);
  ctx.arg = mg_mk_str_n(arg.data(), arg.size());
  mg_call(nc, nc->handler, MG_EV_SSI_CALL_CTX, &ctx);
}

static void mg_ssi_directive(struct mg_connection *nc, struct http_message *hm, const char *path,
                             const char *tag, size_t len, int include_level,
                             const struct mg_serve_http_opts *opts) {
  // tag holds "<!--#" ... "-->"; the directive is what lies between.
  std::string d(tag + kTagOpenLen, len - kTagOpenLen - 3);
  if (d.compare(0, 8, "include ") == 0) {
    mg_do_ssi_include(nc, hm, path, d.substr(8), include_level, opts);
  } else if (d.compare(0, 5, "call ") == 0) {
    mg_do_ssi_call(nc, hm, path, d.substr(5));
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
  std::string tag;     // an open directive, "<!--#" included
  size_t matched = 0;  // bytes of "<!--#" matched outside a directive
  int ch;
  while ((ch = getc(fp)) != EOF) {
    if (!tag.empty()) {
      tag.push_back((char)ch);
      size_t n = tag.size();
      if (ch == '>' && n >= kTagOpenLen + 3 && tag[n - 2] == '-' && tag[n - 3] == '-') {
        mg_ssi_flush(&out);
        mg_ssi_directive(nc, hm, path, tag.data(), n, include_level, opts);
        tag.clear();
      } else if (n > MG_SSI_MAX_TAG) {
        mg_ssi_flush(&out);
        mg_printf(nc, "%s: SSI tag is too large", path);
        tag.clear();
      }
      continue;
    }
    if ((char)ch == kTagOpen[matched]) {
      if (++matched == kTagOpenLen) {
        tag.assign(kTagOpen);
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
  mg_ssi_put(&out, tag.data(), tag.size());  // an unterminated directive at the end
  mg_ssi_flush(&out);
}

void mg_handle_ssi_request(struct mg_connection *nc, struct http_message *hm, const char *path,
                           const struct mg_serve_http_opts *opts) {
  // Only regular files: opening a FIFO would block the poll thread.
  struct stat st;
  FILE *fp = stat(path, &st) == 0 && S_ISREG(st.st_mode) ? fopen(path, "rb") : NULL;
  if (fp == NULL) {
    mg_http_send_error(nc, 404, NULL);
    return;
  }
  mg_set_close_on_exec(fileno(fp));
  struct mg_str type = mg_get_mime_type(path, "text/plain", opts);
  mg_send_response_line(nc, 200, opts->extra_headers);
  mg_printf(nc, "Content-Type: %.*s\r\nConnection: close\r\n\r\n", (int)type.len, type.p);
  if (mg_vcmp(&hm->method, "HEAD") != 0) mg_send_ssi_file(nc, hm, path, fp, 0, opts);
  fclose(fp);
  nc->flags |= MG_F_SEND_AND_CLOSE;
}
