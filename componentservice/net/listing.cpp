// Generated directory listings: a chunked HTML table written while the
// directory is read, so a large folder never sits in memory as one page.
#include <dirent.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "file_facts.h"
#include "internal.h"
#include "uri.h"

static const size_t kMaxUrlEncoded = 1500;  // link text of one name
static const size_t kMaxEscaped = 500;      // display text of one name
static const size_t kMaxEntryPath = 500;    // "dir/name" of an entry to examine

// Sorting script, in two halves around nothing in particular: the first
// defines the sort, the second wires it to the headings and the fragment.
// Directories (size key -1) lead in direction 1; the size column compares
// the numeric keys, larger first; the others compare trimmed cell texts with
// the browser's locale collation.
static const char kSortScript1[] =
    "<script>"
    "var vlCol = 2, vlDir = 1;"
    "function vlSort(col, dir, initial) {"
    "var tb = document.getElementById('tb');"
    "var rows = Array.prototype.slice.call(tb.rows, 0);"
    "var key = function (r) { return Number(r.cells[2].getAttribute('name')); };"
    "var text = function (r, i) { return r.cells[i].textContent.trim(); };"
    "rows.sort(function (a, b) {"
    "var ka = key(a), kb = key(b);"
    "if ((ka == -1) != (kb == -1)) return (ka == -1 ? -1 : 1) * dir;"
    "var v = col == 2 ? kb - ka : text(a, col).localeCompare(text(b, col));"
    "return v * dir;"
    "});"
    "rows.forEach(function (r) { tb.appendChild(r); });"
    "vlCol = col; vlDir = dir;"
    "if (!initial) window.location.hash = 'sc=' + col + '&so=' + dir;"
    "}";
static const char kSortScript2[] =
    "window.addEventListener('load', function () {"
    "var m = /sc=([012]).so=(1|-1)/.exec(window.location.hash);"
    "if (m) vlSort(Number(m[1]), Number(m[2]), true); else vlSort(2, 1, true);"
    "var links = document.querySelectorAll('thead a[rel]');"
    "Array.prototype.forEach.call(links, function (a) {"
    "a.onclick = function (ev) {"
    "var col = Number(a.getAttribute('rel'));"
    "vlSort(col, col == vlCol ? -vlDir : 1, false);"
    "if (ev) ev.preventDefault();"
    "return false;"
    "};"
    "});"
    "});"
    "</script>";

struct mg_str mg_url_encode(const struct mg_str src) {
  static const char kSafe[] = "._-$,;~()/";
  static const char kHex[] = "0123456789abcdef";
  char *out = (char *)malloc(kMaxUrlEncoded + 1);
  size_t n = 0;
  if (out == NULL) return mg_mk_str_n(NULL, 0);
  for (size_t i = 0; i < src.len; i++) {
    unsigned char ch = (unsigned char)src.p[i];
    int keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               (ch != '\0' && strchr(kSafe, ch) != NULL);
    if (keep) {
      if (n + 1 > kMaxUrlEncoded) break;
      out[n++] = (char)ch;
    } else {
      if (n + 3 > kMaxUrlEncoded) break;
      out[n++] = '%';
      out[n++] = kHex[ch >> 4];
      out[n++] = kHex[ch & 0xF];
    }
  }
  out[n] = '\0';
  return mg_mk_str_n(out, n);
}

int mg_escape(const char *src, char *dst, size_t dst_len) {
  size_t n = 0;
  if (dst_len == 0) return 0;
  for (; *src != '\0'; src++) {
    if (*src == '<') {
      if (n + 4 >= dst_len) break;  // never cut an entity in half
      memcpy(dst + n, "&lt;", 4);
      n += 4;
    } else {
      if (n + 1 >= dst_len) break;
      dst[n++] = *src;
    }
  }
  dst[n] = '\0';
  return (int)n;
}

// "1023", "1.0k", "1.5M", "2.0G" as the listing shows sizes.
void mg_format_listing_size(int64_t size, char *buf, size_t len) {
  if (size < 1024) {
    snprintf(buf, len, "%d", (int)size);
  } else if (size < 0x100000) {
    snprintf(buf, len, "%.1fk", (double)size / 1024.0);
  } else if (size < 0x40000000) {
    snprintf(buf, len, "%.1fM", (double)size / 1048576.0);
  } else {
    snprintf(buf, len, "%.1fG", (double)size / 1073741824.0);
  }
}

static void mg_print_dir_entry(struct mg_connection *nc, const char *name, const struct stat *st) {
  int is_dir = S_ISDIR(st->st_mode);
  char size[64], mod[64], text[kMaxEscaped];
  if (is_dir) {
    snprintf(size, sizeof(size), "%s", "[DIRECTORY]");
  } else {
    mg_format_listing_size((int64_t)st->st_size, size, sizeof(size));
  }
  // Local time, month names from our own table so a locale cannot alter them.
  struct tm tm;
  if (localtime_r(&st->st_mtime, &tm) != NULL) {
    snprintf(mod, sizeof(mod), "%02d-%s-%04d %02d:%02d", tm.tm_mday, mg_month_names[tm.tm_mon],
             tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
  } else {
    mod[0] = '\0';
  }
  struct mg_str href = mg_url_encode(mg_mk_str(name));
  if (href.p == NULL) return;
  mg_escape(name, text, sizeof(text));
  mg_printf_http_chunk(
      nc, "<tr><td><a href=\"%s%s\">%s%s</a></td><td>%s</td><td name=%" PRId64 ">%s</td></tr>\n",
      href.p, is_dir ? "/" : "", text, is_dir ? "/" : "", mod,
      is_dir ? (int64_t)-1 : (int64_t)st->st_size, size);
  free((void *)href.p);
}

void mg_send_directory_listing(struct mg_connection *nc, const char *dir, struct http_message *hm,
                               struct mg_serve_http_opts *opts) {
  mg_send_response_line(nc, 200, opts->extra_headers);
  mg_printf(nc, "%s: %s\r\n%s: %s\r\n\r\n", "Transfer-Encoding", "chunked", "Content-Type",
            "text/html; charset=utf-8");
  nc->flags |= MG_F_SEND_AND_CLOSE;
  if (mg_vcmp(&hm->method, "HEAD") == 0) return;  // head only (RFC 7231 section 4.3.2)

  // The URI is shown escaped: a directory name may hold "<".
  char uri[MG_MAX_PATH];
  size_t ulen = hm->uri.len < sizeof(uri) / 5 ? hm->uri.len : sizeof(uri) / 5;
  char raw[MG_MAX_PATH];
  memcpy(raw, hm->uri.p, ulen);
  raw[ulen] = '\0';
  mg_escape(raw, uri, sizeof(uri));
  mg_printf_http_chunk(
      nc,
      "<html><head><title>Index of %s</title>%s%s<style>th,td {text-align: left; padding-right: "
      "1em; font-family: monospace; }</style></head>\n<body><h1>Index of %s</h1>\n<table "
      "cellpadding=0><thead><tr><th><a href=# rel=0>Name</a></th><th><a href=# "
      "rel=1>Modified</a</th><th><a href=# rel=2>Size</a></th></tr><tr><td "
      "colspan=3><hr></td></tr>\n</thead>\n<tbody id=tb>",
      uri, kSortScript1, kSortScript2, uri);

  DIR *dirp = opendir(dir);
  if (dirp != NULL) {
    struct dirent *dp;
    while ((dp = readdir(dirp)) != NULL) {
      if (mg_is_file_hidden(dp->d_name, opts, 1)) continue;
      char path[kMaxEntryPath];
      int n = snprintf(path, sizeof(path), "%s/%s", dir, dp->d_name);
      struct stat st;
      if (n < 0 || (size_t)n >= sizeof(path) || stat(path, &st) != 0) continue;
      if (!mg_static_path_allowed(path, opts)) continue;
      mg_print_dir_entry(nc, dp->d_name, &st);
    }
    closedir(dirp);
  }
  mg_printf_http_chunk(nc,
                       "</tbody><tr><td colspan=3><hr></td></tr>\n</table>\n<address>%s</address>\n"
                       "</body></html>",
                       MG_SERVER_NAME);
  mg_send_http_chunk(nc, "", 0);
}
