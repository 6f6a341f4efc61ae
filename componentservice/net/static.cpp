// Static file serving: request URI to local path, the order in which a path
// is answered (index file, CGI, redirect, listing, conditional request, SSI,
// plain file), content types, entity tags, HTTP dates and the client address
// list.
//
// Path safety. A URI is first normalised ("." and ".." segments folded, never
// above "/"), then mapped segment by segment with each segment percent-decoded
// on its own; a decoded segment holding "/" or NUL fails the mapping and a
// decoded ".." never climbs above the document root. Symbolic links are
// resolved after mapping: a path whose real location lies outside the real
// document root is treated as missing (404) and left out of listings, so a
// link inside the web folder cannot publish the rest of the file system.
// Links that stay inside the root are followed as usual.
//
// A path is opened once, from a descriptor of the document root, with
// openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): the kernel refuses any
// step out of the root while resolving, and the file then answered is the
// very one checked (fstat on the descriptor, no second lookup by name). The
// kernel also refuses absolute links and links through "..", even where they
// land inside the root; only those take the slower check by real paths, as
// does everything where the kernel lacks openat2.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "internal.h"

static const char kDefaultIndexFiles[] = "index.html,index.htm,index.shtml,index.cgi,index.php";
static const char kDefaultAuthFile[] = ".htpasswd";
static const char kDefaultSsiPattern[] = "**.shtml$|**.shtm$";
static const char kDefaultCgiPattern[] = "**.cgi$|**.php$";
static const char kDefaultMimeType[] = "text/plain";
static const size_t kMaxDateText = 64;  // longer "If-Modified-Since" values are not dates
// Bodies up to this size are copied behind the head, so both leave in one
// write; larger ones are sent from the file by the loop (sendfile).
static const int64_t kSmallFileSize = 16 * 1024;

int mg_static_force_realpath = 0;

/* ---- Content types ----------------------------------------------------- */

struct mg_mime_entry {
  const char *extension;  // without the dot
  const char *type;
};

// Searched in order; the first ending that fits wins, so "tgz" must come
// before "gz" and "xslt" before "xsl".
static const struct mg_mime_entry mg_static_builtin_mime_types[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"shtm", "text/html"},
    {"shtml", "text/html"},
    {"css", "text/css"},
    {"js", "application/x-javascript"},
    {"ico", "image/x-icon"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
    {"torrent", "application/x-bittorrent"},
    {"wav", "audio/x-wav"},
    {"mp3", "audio/x-mp3"},
    {"mid", "audio/mid"},
    {"m3u", "audio/x-mpegurl"},
    {"ogg", "application/ogg"},
    {"ram", "audio/x-pn-realaudio"},
    {"xml", "text/xml"},
    {"ttf", "application/x-font-ttf"},
    {"json", "application/json"},
    {"xslt", "application/xml"},
    {"xsl", "application/xml"},
    {"ra", "audio/x-pn-realaudio"},
    {"doc", "application/msword"},
    {"exe", "application/octet-stream"},
    {"zip", "application/x-zip-compressed"},
    {"xls", "application/excel"},
    {"tgz", "application/x-tar-gz"},
    {"tar", "application/x-tar"},
    {"gz", "application/x-gunzip"},
    {"arj", "application/x-arj-compressed"},
    {"rar", "application/x-rar-compressed"},
    {"rtf", "application/rtf"},
    {"pdf", "application/pdf"},
    {"swf", "application/x-shockwave-flash"},
    {"mpg", "video/mpeg"},
    {"webm", "video/webm"},
    {"mpeg", "video/mpeg"},
    {"mov", "video/quicktime"},
    {"mp4", "video/mp4"},
    {"m4v", "video/x-m4v"},
    {"asf", "video/x-ms-asf"},
    {"avi", "video/x-msvideo"},
    {"bmp", "image/bmp"},
};

struct mg_str mg_get_mime_type(const char *path, const char *dflt,
                               const struct mg_serve_http_opts *opts) {
  size_t path_len = strlen(path);

  // Overrides: "ending=type" entries; the ending is matched against the end
  // of the path as written (usually with its dot), in any letter case.
  const char *list = opts != NULL ? opts->custom_mime_types : NULL;
  struct mg_str ext, type;
  while ((list = mg_next_comma_list_entry(list, &ext, &type)) != NULL) {
    if (ext.len > 0 && ext.len <= path_len &&
        mg_ncasecmp(path + path_len - ext.len, ext.p, ext.len) == 0) {
      return type;
    }
  }

  for (const struct mg_mime_entry &e : mg_static_builtin_mime_types) {
    size_t ext_len = strlen(e.extension);
    if (path_len > ext_len && path[path_len - ext_len - 1] == '.' &&
        mg_ncasecmp(path + path_len - ext_len, e.extension, ext_len) == 0) {
      return mg_mk_str(e.type);
    }
  }
  return mg_mk_str(dflt);
}

/* ---- Hidden names ------------------------------------------------------ */

int mg_is_file_hidden(const char *path, const struct mg_serve_http_opts *opts,
                      int exclude_specials) {
  const char *slash = strrchr(path, '/');
  const char *name = slash != NULL ? slash + 1 : path;
  if (exclude_specials && (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)) return 1;

  // The auth file name counts as a prefix pattern that must be used up
  // whole: with ".htpasswd" every name beginning ".htpasswd", any case.
  const char *auth = opts->per_directory_auth_file;
  if (auth != NULL && auth[0] != '\0') {
    int n = (int)strlen(auth);
    if (mg_match_prefix(auth, n, name) == n) return 1;
  }
  const char *hidden = opts->hidden_file_pattern;
  if (hidden != NULL && hidden[0] != '\0' &&
      mg_match_prefix(hidden, (int)strlen(hidden), name) > 0) {
    return 1;
  }
  return 0;
}

// Any hidden segment below the root hides the path: a hidden directory's
// contents are as absent as the directory.
static int mg_path_has_hidden_segment(const std::string &path, size_t root_len,
                                      const struct mg_serve_http_opts *opts) {
  std::string name;
  size_t pos = root_len;
  while (pos < path.size()) {
    size_t next = path.find('/', pos + 1);
    if (next == std::string::npos) next = path.size();
    name.assign(path, pos + 1, next - pos - 1);
    if (mg_is_file_hidden(name.c_str(), opts, 0)) return 1;
    pos = next;
  }
  return 0;
}

/* ---- Dates ------------------------------------------------------------- */

static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static const char *const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

static int mg_month_index(const char *s) {
  for (int i = 0; i < 12; i++) {
    if (strcmp(s, kMonths[i]) == 0) return i;
  }
  return -1;
}

// Days from 1970-01-01 to the first of the given month (0-based) of the
// proleptic Gregorian calendar. 64-bit throughout: the fields come straight
// from a client and are not range-checked.
static int64_t mg_days_from_epoch(int64_t year, int64_t month) {
  year += month / 12;
  month %= 12;
  if (month < 0) {
    month += 12;
    year--;
  }
  // Shift the year to start in March so that the leap day is its last day.
  if (month < 2) year--;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t yoe = year - era * 400;    // [0, 399]
  int64_t mp = (month + 10) % 12;    // March = 0
  int64_t doy = (153 * mp + 2) / 5;  // day of the shifted year
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

time_t mg_parse_date_string(const char *datetime) {
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char month[4] = "";
  if (datetime == NULL) return 0;
  if (sscanf(datetime, "%d/%3s/%d %d:%d:%d", &day, month, &year, &hour, &minute, &second) != 6 &&
      sscanf(datetime, "%d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) != 6 &&
      sscanf(datetime, "%*3s, %d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) !=
          6 &&
      sscanf(datetime, "%d-%3s-%d %d:%d:%d", &day, month, &year, &hour, &minute, &second) != 6) {
    return 0;
  }
  int mon = mg_month_index(month);
  if (mon < 0 || year <= 1970) return 0;
  int64_t days = mg_days_from_epoch(year, mon) + (int64_t)day - 1;
  int64_t secs = days * 86400 + (int64_t)hour * 3600 + (int64_t)minute * 60 + second;
  return secs > 0 ? (time_t)secs : 0;
}

// RFC 7231 section 7.1.1.1 date. Names are written from our own tables, not
// with strftime, so that a process locale cannot change them.
static void mg_gmt_time_string(char *buf, size_t len, time_t t) {
  struct tm tm;
  if (gmtime_r(&t, &tm) == NULL) {
    snprintf(buf, len, "Thu, 01 Jan 1970 00:00:00 GMT");
    return;
  }
  snprintf(buf, len, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[tm.tm_wday], tm.tm_mday,
           kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

/* ---- Entity tag and conditional requests ------------------------------- */

static void mg_http_construct_etag(char *buf, size_t len, const struct stat *st) {
  snprintf(buf, len, "\"%lx.%" PRId64 "\"", (unsigned long)st->st_mtime, (int64_t)st->st_size);
}

static int mg_is_not_modified(struct http_message *hm, const struct stat *st) {
  struct mg_str *inm = mg_get_http_header(hm, "If-None-Match");
  if (inm != NULL) {
    char etag[64];
    mg_http_construct_etag(etag, sizeof(etag), st);
    return mg_vcasecmp(inm, etag) == 0;
  }
  struct mg_str *ims = mg_get_http_header(hm, "If-Modified-Since");
  if (ims != NULL && ims->len < kMaxDateText) {
    char date[kMaxDateText];
    memcpy(date, ims->p, ims->len);
    date[ims->len] = '\0';
    // 0 means "unreadable"; it must not count as an early date for a file
    // stamped at the epoch.
    time_t t = mg_parse_date_string(date);
    return t > 0 && t >= st->st_mtime;
  }
  return 0;
}

/* ---- Client address list ----------------------------------------------- */

// Reads a decimal number of at most `max` from [*s, end); advances *s.
static int mg_acl_number(const char **s, const char *end, unsigned max, unsigned *out) {
  const char *p = *s;
  unsigned v = 0;
  if (p == end || *p < '0' || *p > '9') return 0;
  while (p < end && *p >= '0' && *p <= '9') {
    v = v * 10 + (unsigned)(*p - '0');
    if (v > max) return 0;
    p++;
  }
  *s = p;
  *out = v;
  return 1;
}

// One entry: "+a.b.c.d" or "-a.b.c.d/bits". 1 and the network, or 0.
static int mg_acl_parse_entry(struct mg_str e, char *sign, uint32_t *net, uint32_t *mask) {
  const char *p = e.p, *end = e.p + e.len;
  if (p == end || (*p != '+' && *p != '-')) return 0;
  *sign = *p++;
  uint32_t ip = 0;
  for (int i = 0; i < 4; i++) {
    unsigned octet;
    if (i > 0 && (p == end || *p++ != '.')) return 0;
    if (!mg_acl_number(&p, end, 255, &octet)) return 0;
    ip = (ip << 8) | octet;
  }
  unsigned bits = 32;
  if (p < end) {
    if (*p++ != '/' || !mg_acl_number(&p, end, 32, &bits) || p != end) return 0;
  }
  *mask = bits == 0 ? 0 : 0xFFFFFFFFu << (32 - bits);
  *net = ip & *mask;
  return 1;
}

int mg_check_ip_acl(const char *acl, uint32_t remote_ip) {
  if (acl == NULL || acl[0] == '\0') return 1;
  int allowed = 0;  // a list that names no matching network denies
  struct mg_str entry;
  while ((acl = mg_next_comma_list_entry(acl, &entry, NULL)) != NULL) {
    char sign;
    uint32_t net, mask;
    if (!mg_acl_parse_entry(entry, &sign, &net, &mask)) return -1;
    if ((remote_ip & mask) == net) allowed = sign == '+';
  }
  return allowed;
}

/* ---- URI normalisation and mapping ------------------------------------- */

int mg_normalize_uri_path(const struct mg_str *in, struct mg_str *out) {
  const char *s = in->p, *end = in->p + in->len;
  char *d = (char *)out->p;
  if (in->len == 0 || s[0] != '/') {
    out->len = 0;
    return 0;
  }
  // Writing never overtakes reading, so out->p may equal in->p.
  char *start = d;
  *d++ = '/';
  s++;
  while (s < end) {
    const char *seg_end = (const char *)memchr(s, '/', (size_t)(end - s));
    if (seg_end == NULL) seg_end = end;
    size_t n = (size_t)(seg_end - s);
    int has_slash = seg_end < end;
    if (n == 1 && s[0] == '.') {
      // dropped with its slash
    } else if (n == 2 && s[0] == '.' && s[1] == '.') {
      // d always ends in "/" here; step back over the previous segment.
      if (d - start > 1) {
        d--;
        while (d[-1] != '/') d--;
      }
    } else {
      memmove(d, s, n);
      d += n;
      if (has_slash) *d++ = '/';
    }
    s = has_slash ? seg_end + 1 : seg_end;
  }
  out->len = (size_t)(d - start);
  return 1;
}

// Maps a normalised URI onto a path below the document root. The walk stops
// at the first regular file, and the rest of the URI becomes `path_info`.
// 0 for a malformed escape, a decoded segment with "/" or NUL, or a path too
// long for the file system.
static int mg_uri_to_local_path(const struct mg_str uri, const struct mg_serve_http_opts *opts,
                                std::string *local, size_t *root_len, struct mg_str *path_info) {
  const char *root = opts->document_root;
  size_t rl = strlen(root);
  while (rl > 1 && root[rl - 1] == '/') rl--;
  if (rl == 1 && root[0] == '/') rl = 0;  // "/" + "/a" must read "/a"
  local->assign(root, rl);
  *root_len = rl;
  *path_info = mg_mk_str_n(uri.p + uri.len, 0);

  const char *s = uri.p, *end = uri.p + uri.len;
  int keep_examining = 1;
  std::string seg;
  while (s < end) {
    // s points at the "/" that opens the next segment.
    const char *seg_start = s + 1;
    const char *seg_end = (const char *)memchr(seg_start, '/', (size_t)(end - seg_start));
    if (seg_end == NULL) seg_end = end;
    if (keep_examining) {
      struct stat st;
      if (stat(local->empty() ? "/" : local->c_str(), &st) != 0) {
        keep_examining = 0;
      } else if (S_ISREG(st.st_mode)) {
        *path_info = mg_mk_str_n(s, (size_t)(end - s));
        break;
      }
    }
    size_t n = (size_t)(seg_end - seg_start);
    seg.resize(n + 1);
    int dn = mg_url_decode(seg_start, (int)n, &seg[0], (int)n + 1, 0);
    if (dn < 0) return 0;
    seg.resize((size_t)dn);
    if (seg.find('/') != std::string::npos || seg.find('\0') != std::string::npos) return 0;
    if (seg.empty() || seg == ".") {
      // nothing to add
    } else if (seg == "..") {
      size_t slash = local->rfind('/');
      if (local->size() > rl && slash != std::string::npos && slash >= rl) local->resize(slash);
    } else {
      local->push_back('/');
      local->append(seg);
      if (local->size() >= MG_MAX_PATH) return 0;
    }
    s = seg_end;
  }
  return 1;
}

int mg_uri_to_local_path(const struct mg_str uri, const struct mg_serve_http_opts *opts,
                         char **local_path, struct mg_str *path_info) {
  std::string local;
  size_t root_len;
  *local_path = NULL;
  if (!mg_uri_to_local_path(uri, opts, &local, &root_len, path_info)) return 0;
  *local_path = strdup(local.c_str());
  return *local_path != NULL;
}

// 1 when the real location of `path` is the real root or below it.
static int mg_is_inside_root(const char *path, const char *real_root) {
  char real[PATH_MAX];
  if (real_root == NULL || realpath(path, real) == NULL) return 0;
  size_t n = strlen(real_root);
  if (n == 1 && real_root[0] == '/') return 1;
  return strncmp(real, real_root, n) == 0 && (real[n] == '\0' || real[n] == '/');
}

int mg_static_path_allowed(const char *path, const struct mg_serve_http_opts *opts) {
  char real_root[PATH_MAX];
  if (realpath(opts->document_root, real_root) == NULL) return 0;
  return mg_is_inside_root(path, real_root);
}

// Opens `path` (below the root by `root_len` bytes) for reading without
// following it out of the root. Returns the descriptor with *st filled, or -1
// with errno: ENOENT for anything outside the root (as if missing), EACCES for
// a file that exists but cannot be read (*st filled then too).
static int mg_open_beneath(const std::string &path, size_t root_len,
                           const struct mg_serve_http_opts *opts, struct stat *st) {
  static int kernel_lacks_openat2 = 0;
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!mg_static_force_realpath && !kernel_lacks_openat2) {
    int root_fd = open(opts->document_root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd == -1) {
      errno = ENOENT;
      return -1;
    }
    const char *rel = path.c_str() + root_len;
    while (*rel == '/') rel++;
    if (*rel == '\0') rel = ".";
    struct open_how how;
    memset(&how, 0, sizeof(how));
    how.flags = (uint64_t)flags;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = (int)syscall(SYS_openat2, root_fd, rel, &how, sizeof(how));
    int err = errno;
    if (fd == -1 && err == EACCES) {
      // It may exist without being readable: O_PATH needs no read permission.
      how.flags = O_PATH | O_CLOEXEC;
      int pfd = (int)syscall(SYS_openat2, root_fd, rel, &how, sizeof(how));
      if (pfd != -1) {
        err = fstat(pfd, st) == 0 ? EACCES : ENOENT;
        close(pfd);
      } else {
        err = errno == EXDEV || errno == ELOOP ? ENOENT : errno;
      }
    }
    close(root_fd);
    if (fd != -1) {
      if (fstat(fd, st) == 0) return fd;
      err = errno;
      close(fd);
      errno = err;
      return -1;
    }
    if (err == ENOSYS || err == EPERM) {
      kernel_lacks_openat2 = 1;  // and seccomp filters that refuse it: the check below
    } else if (err != EXDEV && err != ELOOP) {
      errno = err;
      return -1;
    }
    // EXDEV/ELOOP: an absolute link or a climb through "..", which may still
    // end inside the root; the check by real paths decides.
  }
  if (!mg_static_path_allowed(path.c_str(), opts)) {
    errno = ENOENT;
    return -1;
  }
  int fd = open(path.c_str(), flags);
  if (fd == -1) {
    int err = errno;
    if (err == EACCES && stat(path.c_str(), st) != 0) err = ENOENT;
    errno = err;
    return -1;
  }
  if (fstat(fd, st) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

/* ---- Sending a file ---------------------------------------------------- */

static int mg_is_head_request(const struct http_message *hm) {
  return mg_vcmp(&hm->method, "HEAD") == 0;
}

static int mg_http_keep_alive(struct http_message *hm) {
  struct mg_str *conn = mg_get_http_header(hm, "Connection");
  if (conn != NULL) return mg_vcasecmp(conn, "keep-alive") == 0;
  return mg_vcmp(&hm->proto, "HTTP/1.1") == 0;
}

// Sends the open regular file `fd` (taking it over) whole or as the range
// asked for. The head and a small body leave in one write; a larger body is
// sent from the file by the loop, as much as the socket takes per pass.
static void mg_http_serve_fd(struct mg_connection *nc, struct http_message *hm, int fd,
                             const struct stat &st, const struct mg_str mime_type,
                             const struct mg_str extra_headers) {
  struct mg_http_proto_data *pd = mg_http_get_proto_data(nc);
  if (pd == NULL) {
    close(fd);
    mg_http_send_error(nc, 500, "Out of memory");
    return;
  }

  int64_t size = (int64_t)st.st_size, first = 0, last = 0, cl = size;
  int status = 200;
  char range_hdr[64] = "";
  struct mg_str *range = mg_get_http_header(hm, "Range");
  switch (range != NULL ? mg_http_parse_range(*range, size, &first, &last) : MG_RANGE_IGNORE) {
    case MG_RANGE_SATISFIABLE:
      status = 206;
      cl = last - first + 1;
      snprintf(range_hdr, sizeof(range_hdr),
               "Content-Range: bytes %" PRId64 "-%" PRId64 "/%" PRId64 "\r\n", first, last, size);
      break;
    case MG_RANGE_UNSATISFIABLE:
      status = 416;
      cl = 0;
      snprintf(range_hdr, sizeof(range_hdr), "Content-Range: bytes */%" PRId64 "\r\n", size);
      break;
    case MG_RANGE_IGNORE:
      break;
  }
  int64_t start = status == 206 ? first : 0;

  int keepalive = mg_http_keep_alive(hm);
  char now[40], modified[40], etag[64];
  mg_gmt_time_string(now, sizeof(now), time(NULL));
  mg_gmt_time_string(modified, sizeof(modified), st.st_mtime);
  mg_http_construct_etag(etag, sizeof(etag), &st);

  mg_send_response_line_s(nc, status, extra_headers);
  mg_printf(nc,
            "Date: %s\r\nLast-Modified: %s\r\nAccept-Ranges: bytes\r\nContent-Type: %.*s\r\n"
            "Connection: %s\r\nContent-Length: %" PRId64 "\r\n%sEtag: %s\r\n\r\n",
            now, modified, (int)mime_type.len, mime_type.p, keepalive ? "keep-alive" : "close", cl,
            range_hdr, etag);

  // HEAD gets the head alone (RFC 7231 section 4.3.2): body bytes after it
  // would be read as the start of the next response on a kept connection.
  if (cl == 0 || mg_is_head_request(hm)) {
    close(fd);
    if (!keepalive) nc->flags |= MG_F_SEND_AND_CLOSE;
    return;
  }

  if (cl <= kSmallFileSize) {
    // Copied behind the head in the send buffer: one write for both.
    struct mbuf *io = &nc->send_mbuf;
    size_t at = io->len;
    int64_t got = 0;
    if (mbuf_append(io, NULL, (size_t)cl) == (size_t)cl) {
      while (got < cl) {
        ssize_t n = pread(fd, io->buf + at + got, (size_t)(cl - got), (off_t)(start + got));
        if (n <= 0 && !(n < 0 && errno == EINTR)) break;
        if (n > 0) got += n;
      }
      io->len = at + (size_t)got;
    }
    close(fd);
    if (got < cl || !keepalive) {
      // A body shorter than announced (the file shrank, or could not be
      // read) must end with the close, or the peer would take the next
      // response for the rest of it.
      nc->flags |= MG_F_SEND_AND_CLOSE;
      pd->response_closes = 1;
    }
    return;
  }

  mg_http_free_proto_data_file(&pd->file);
  pd->file.fd = fd;
  pd->file.off = start;
  pd->file.cl = cl;
  pd->file.sent = 0;
  pd->file.keepalive = keepalive;
  pd->file.type = DATA_FILE;
  pd->file.attached = mg_sock_attach_file(nc, fd, start, cl);
  mg_http_transfer_file_data(nc);
}

static void mg_http_send_open_error(struct mg_connection *nc, int err) {
  int code = err == ENOENT || err == ENOTDIR ? 404 : err == EACCES ? 403 : 500;
  mg_http_send_error(nc, code, "Open failed");
}

void mg_http_serve_file(struct mg_connection *nc, struct http_message *hm, const char *path,
                        const struct mg_str mime_type, const struct mg_str extra_headers) {
  struct stat st;
  // O_NONBLOCK: opening a FIFO must not block the poll thread; it is then
  // refused as not a regular file.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd == -1 || fstat(fd, &st) != 0) {
    int err = errno;
    if (fd != -1) close(fd);
    mg_http_send_open_error(nc, err);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    mg_http_send_open_error(nc, EACCES);
    return;
  }
  mg_http_serve_fd(nc, hm, fd, st, mime_type, extra_headers);
}

/* ---- Answering for a path ---------------------------------------------- */

// First index file of `dir` that is a regular file, or an empty text.
static std::string mg_find_index_file(const std::string &dir, const char *list, struct stat *st) {
  struct mg_str name;
  while ((list = mg_next_comma_list_entry(list, &name, NULL)) != NULL) {
    if (name.len == 0) continue;
    std::string candidate = dir + "/" + std::string(name.p, name.len);
    if (stat(candidate.c_str(), st) == 0 && S_ISREG(st->st_mode)) return candidate;
  }
  return std::string();
}

// Digest authentication is not built. Where it would apply (a realm is set
// and a password file opens) the request is refused with the challenge, so
// a protected folder is never served unprotected.
static int mg_needs_auth(const std::string &path, int is_dir,
                         const struct mg_serve_http_opts *opts) {
  if (opts->auth_domain == NULL) return 0;
  if (opts->global_auth_file != NULL && access(opts->global_auth_file, R_OK) == 0) return 1;
  if (opts->per_directory_auth_file != NULL && opts->per_directory_auth_file[0] != '\0') {
    std::string dir = path;
    if (!is_dir) {
      size_t slash = dir.rfind('/');
      dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    }
    std::string file = dir + "/" + opts->per_directory_auth_file;
    if (access(file.c_str(), R_OK) == 0) return 1;
  }
  return 0;
}

// Closes a descriptor when it goes out of scope unless taken.
struct mg_fd_guard {
  int fd;
  ~mg_fd_guard() {
    if (fd != -1) close(fd);
  }
  int take() {
    int f = fd;
    fd = -1;
    return f;
  }
};

static void mg_send_http_file(struct mg_connection *nc, const std::string &path, size_t root_len,
                              struct mg_str path_info, struct http_message *hm,
                              struct mg_serve_http_opts *opts) {
  struct stat st;
  mg_fd_guard path_fd{mg_open_beneath(path, root_len, opts, &st)};
  int open_err = path_fd.fd == -1 ? errno : 0;
  // An unreadable file exists all the same; reading it is refused later.
  int exists = path_fd.fd != -1 || open_err == EACCES;
  int is_dir = exists && S_ISDIR(st.st_mode);
  int hidden = mg_path_has_hidden_segment(path, root_len, opts);

  std::string index;
  struct stat index_st;
  mg_fd_guard index_fd{-1};
  int index_err = 0;
  if (is_dir) {
    index = mg_find_index_file(path, opts->index_files, &index_st);
    if (!index.empty()) {
      index_fd.fd = mg_open_beneath(index, root_len, opts, &index_st);
      index_err = index_fd.fd == -1 ? errno : 0;
      if (index_fd.fd == -1 && index_err != EACCES) index.clear();
    }
  }
  const std::string &target = index.empty() ? path : index;
  const struct stat &target_st = index.empty() ? st : index_st;

  int is_cgi = exists && !hidden && S_ISREG(target_st.st_mode) &&
               mg_match_prefix(opts->cgi_file_pattern, (int)strlen(opts->cgi_file_pattern),
                               target.c_str()) > 0;

  if (is_dir && (hm->uri.len == 0 || hm->uri.p[hm->uri.len - 1] != '/')) {
    mg_printf(nc, "HTTP/1.1 301 Moved\r\nLocation: %.*s/\r\nContent-Length: 0\r\n\r\n",
              (int)hm->uri.len, hm->uri.p);
    return;
  }
  if (path_info.len > 0 && !is_cgi) {
    mg_http_send_error(nc, 501, NULL);
    return;
  }
  if (mg_needs_auth(path, is_dir, opts)) {
    mg_printf(nc,
              "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest qop=\"auth\", "
              "realm=\"%s\", nonce=\"%lu\"\r\nContent-Length: 0\r\n\r\n",
              opts->auth_domain, (unsigned long)time(NULL));
    return;
  }
  if (is_cgi) {
    mg_handle_cgi(nc, target.c_str(), &path_info, hm, opts);
    return;
  }
  int is_put = mg_vcmp(&hm->method, "PUT") == 0 || mg_vcmp(&hm->method, "MKCOL") == 0;
  if ((!exists || hidden) && !is_put) {
    mg_http_send_error(nc, 404, NULL);
    return;
  }
  if (mg_vcmp(&hm->method, "OPTIONS") == 0) {
    mg_printf(nc, "%s", "HTTP/1.1 200 OK\r\nAllow: GET, POST, HEAD, CONNECT, OPTIONS\r\n\r\n");
    nc->flags |= MG_F_SEND_AND_CLOSE;
    return;
  }
  if (is_dir && index.empty()) {
    if (strcmp(opts->enable_directory_listing, "yes") == 0) {
      mg_send_directory_listing(nc, path.c_str(), hm, opts);
    } else {
      mg_http_send_error(nc, 403, NULL);
    }
    return;
  }
  if (exists && !hidden && mg_is_not_modified(hm, &target_st)) {
    mg_http_send_error(nc, 304, "Not Modified");
    return;
  }
  if (mg_match_prefix(opts->ssi_pattern, (int)strlen(opts->ssi_pattern), target.c_str()) > 0) {
    mg_handle_ssi_request(nc, hm, target.c_str(), opts);
  } else {
    struct mg_str type = mg_get_mime_type(target.c_str(), kDefaultMimeType, opts);
    mg_fd_guard &fd = index.empty() ? path_fd : index_fd;
    if (fd.fd == -1) {
      mg_http_send_open_error(nc, index.empty() ? open_err : index_err);
    } else if (!S_ISREG(target_st.st_mode)) {
      // A FIFO or device would block the poll thread on read.
      mg_http_send_open_error(nc, EACCES);
    } else {
      mg_http_serve_fd(nc, hm, fd.take(), target_st, type, mg_mk_str(opts->extra_headers));
    }
  }
}

void mg_serve_http(struct mg_connection *nc, struct http_message *hm,
                   struct mg_serve_http_opts opts) {
  if (opts.ip_acl != NULL && mg_check_ip_acl(opts.ip_acl, ntohl(nc->sa.sin_addr.s_addr)) != 1) {
    mg_http_send_error(nc, 403, NULL);
    nc->flags |= MG_F_SEND_AND_CLOSE;
    return;
  }
  // Rewrite rules and forwarding are not built; url_rewrites is ignored.

  if (opts.document_root == NULL || opts.document_root[0] == '\0') opts.document_root = ".";
  if (opts.index_files == NULL) opts.index_files = kDefaultIndexFiles;
  if (opts.per_directory_auth_file == NULL) opts.per_directory_auth_file = kDefaultAuthFile;
  if (opts.enable_directory_listing == NULL) opts.enable_directory_listing = "yes";
  if (opts.ssi_pattern == NULL) opts.ssi_pattern = kDefaultSsiPattern;
  if (opts.cgi_file_pattern == NULL) opts.cgi_file_pattern = kDefaultCgiPattern;

  // Normalised into a copy: the receive buffer belongs to the caller, who may
  // still read the URI as sent. hm->uri points at the copy for this call.
  std::string uri(hm->uri.p, hm->uri.len);
  struct mg_str in = mg_mk_str_n(uri.data(), uri.size());
  struct mg_str out = in;
  if (!mg_normalize_uri_path(&in, &out)) {
    mg_http_send_error(nc, 400, NULL);
    return;
  }
  std::string local;
  size_t root_len = 0;
  struct mg_str path_info;
  if (!mg_uri_to_local_path(out, &opts, &local, &root_len, &path_info)) {
    mg_http_send_error(nc, 404, NULL);
    return;
  }
  struct mg_str saved_uri = hm->uri;
  hm->uri = out;
  mg_send_http_file(nc, local, root_len, path_info, hm, &opts);
  hm->uri = saved_uri;
}
