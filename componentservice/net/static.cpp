// Static file serving: the order in which a request path is answered (client
// address list, index file, CGI, redirect, listing, conditional request, SSI,
// plain file) and the streaming of a file, whole or as a byte range.
//
// Mapping the path and keeping it inside the document root is uri.cpp's;
// what the headers say about the file is file_facts.cpp's. Listings, CGI and
// SSI pages are answered by their own files, called from here only.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_facts.h"
#include "internal.h"
#include "uri.h"

static const char kDefaultIndexFiles[] = "index.html,index.htm,index.shtml,index.cgi,index.php";
static const char kDefaultAuthFile[] = ".htpasswd";
static const char kDefaultSsiPattern[] = "**.shtml$|**.shtm$";
static const char kDefaultCgiPattern[] = "**.cgi$|**.php$";
static const char kDefaultMimeType[] = "text/plain";
// Bodies up to this size are copied behind the head, so both leave in one
// write; larger ones are sent from the file by the loop (sendfile).
static const int64_t kSmallFileSize = 16 * 1024;
// Room for a "Content-Range" header line.
#define MG_RANGE_HEADER_SIZE 64

/* ---- Sending a file ---------------------------------------------------- */

static int mg_is_head_request(const struct http_message *hm) {
  return mg_vcmp(&hm->method, "HEAD") == 0;
}

static int mg_http_keep_alive(struct http_message *hm) {
  struct mg_str *conn = mg_get_http_header(hm, "Connection");
  if (conn != NULL) return mg_vcasecmp(conn, "keep-alive") == 0;
  return mg_vcmp(&hm->proto, "HTTP/1.1") == 0;
}

// The status for hm's Range against a file of `size` bytes: 200 (whole), 206
// or 416, with the body's first byte and length and the "Content-Range" line
// (empty for 200) written to `hdr`.
static int mg_http_range_status(struct http_message *hm, int64_t size, int64_t *start, int64_t *cl,
                                char *hdr, size_t hdr_len) {
  int64_t first = 0, last = 0;
  struct mg_str *range = mg_get_http_header(hm, "Range");
  *start = 0;
  *cl = size;
  hdr[0] = '\0';
  switch (range != NULL ? mg_http_parse_range(*range, size, &first, &last) : MG_RANGE_IGNORE) {
    case MG_RANGE_SATISFIABLE:
      *start = first;
      *cl = last - first + 1;
      snprintf(hdr, hdr_len, "Content-Range: bytes %" PRId64 "-%" PRId64 "/%" PRId64 "\r\n", first,
               last, size);
      return 206;
    case MG_RANGE_UNSATISFIABLE:
      *cl = 0;
      snprintf(hdr, hdr_len, "Content-Range: bytes */%" PRId64 "\r\n", size);
      return 416;
    case MG_RANGE_IGNORE:
      break;
  }
  return 200;
}

// Copies `cl` bytes of `fd` from `start` behind the head in the send buffer,
// so that both leave in one write. Returns the bytes copied: fewer when the
// file shrank, could not be read or the buffer could not grow.
static int64_t mg_http_copy_small_body(struct mg_connection *nc, int fd, int64_t start,
                                       int64_t cl) {
  struct mbuf *io = &nc->send_mbuf;
  size_t at = io->len;
  int64_t got = 0;
  if (mbuf_append(io, NULL, (size_t)cl) != (size_t)cl) return 0;
  while (got < cl) {
    ssize_t n = pread(fd, io->buf + at + got, (size_t)(cl - got), (off_t)(start + got));
    if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    if (n > 0) got += n;
  }
  io->len = at + (size_t)got;
  return got;
}

// The head of a file response, put together by copying: it goes with every
// file, and formatting it cost more than the rest of a small file's answer.
static void mg_http_send_file_head(struct mg_connection *nc, int status, const struct stat *st,
                                   const struct mg_str mime_type, const struct mg_str extra_headers,
                                   int keepalive, int64_t cl, const char *range_hdr) {
  char modified[MG_HTTP_DATE_SIZE], etag[MG_ETAG_SIZE], length[24];
  mg_gmt_time_string(modified, sizeof(modified), st->st_mtime);
  mg_http_construct_etag(etag, sizeof(etag), st);
  mg_send_response_line_s(nc, status, extra_headers);
  mg_send_cstr(nc, "Date: ");
  mg_send_cstr(nc, mg_http_date_now());
  mg_send_cstr(nc, "\r\nLast-Modified: ");
  mg_send_cstr(nc, modified);
  mg_send_cstr(nc, "\r\nAccept-Ranges: bytes\r\nContent-Type: ");
  mg_send(nc, mime_type.p, (int)mime_type.len);
  mg_send_cstr(nc, keepalive ? "\r\nConnection: keep-alive\r\nContent-Length: "
                             : "\r\nConnection: close\r\nContent-Length: ");
  mg_send(nc, length, (int)mg_fmt_u64(length, (uint64_t)cl));
  mg_send_cstr(nc, "\r\n");
  mg_send_cstr(nc, range_hdr);
  mg_send_cstr(nc, "Etag: ");
  mg_send_cstr(nc, etag);
  mg_send_cstr(nc, "\r\n\r\n");
}

// Sends the open regular file `fd` (taking it over) whole or as the range
// asked for. The head and a small body leave in one write; a larger body is
// sent from the file by the loop, as much as the socket takes per pass.
static void mg_http_serve_fd(struct mg_connection *nc, struct http_message *hm, int fd,
                             const struct stat *st, const struct mg_str mime_type,
                             const struct mg_str extra_headers) {
  struct mg_http_proto_data *pd = mg_http_get_proto_data(nc);
  if (pd == NULL) {
    close(fd);
    mg_http_send_error(nc, 500, "Out of memory");
    return;
  }

  int64_t start, cl;
  char range_hdr[MG_RANGE_HEADER_SIZE];
  int status =
      mg_http_range_status(hm, (int64_t)st->st_size, &start, &cl, range_hdr, sizeof(range_hdr));
  int keepalive = mg_http_keep_alive(hm);
  mg_http_send_file_head(nc, status, st, mime_type, extra_headers, keepalive, cl, range_hdr);

  // HEAD gets the head alone (RFC 7231 section 4.3.2): body bytes after it
  // would be read as the start of the next response on a kept connection.
  if (cl == 0 || mg_is_head_request(hm)) {
    close(fd);
    if (!keepalive) nc->flags |= MG_F_SEND_AND_CLOSE;
    return;
  }

  if (cl <= kSmallFileSize) {
    int64_t got = mg_http_copy_small_body(nc, fd, start, cl);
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
  mg_http_serve_fd(nc, hm, fd, &st, mime_type, extra_headers);
}

/* ---- Answering for a path ---------------------------------------------- */

// What the file system holds at a mapped path. Descriptors are -1 or open,
// and closed by mg_static_target_close unless taken (set to -1).
struct mg_static_target {
  struct stat st;           // of the path, when it exists
  int fd;                   // the path opened beneath the root, or -1
  int open_err;             // errno of that open
  int exists;               // found (perhaps unreadable)
  int is_dir;               // a directory
  int hidden;               // a segment below the root is hidden
  char index[MG_MAX_PATH];  // the directory's index file, or ""
  struct stat index_st;     // of the index file
  int index_fd;             // the index file opened beneath the root, or -1
  int index_err;            // errno of that open
  // What the request reads: the index file of a directory that has one,
  // else the path itself (its name, stat, descriptor and open errno).
  const char *target;
  const struct stat *target_st;
  int *target_fd;
  const int *target_err;
};

// The first index file of `dir` that is a regular file into `out`
// (MG_MAX_PATH bytes), else "". A name too long for `out` is too long for
// the file system as well.
static void mg_find_index_file(const char *dir, const char *list, struct stat *st, char *out) {
  struct mg_str name;
  out[0] = '\0';
  while ((list = mg_next_comma_list_entry(list, &name, NULL)) != NULL) {
    if (name.len == 0) continue;
    int n = snprintf(out, MG_MAX_PATH, "%s/%.*s", dir, (int)name.len, name.p);
    if (n > 0 && n < MG_MAX_PATH && stat(out, st) == 0 && S_ISREG(st->st_mode)) return;
  }
  out[0] = '\0';
}

static void mg_static_look_up(struct mg_static_target *t, const char *path, size_t root_len,
                              const struct mg_serve_http_opts *opts) {
  memset(t, 0, sizeof(*t));
  t->target = path;
  t->target_st = &t->st;
  t->target_fd = &t->fd;
  t->target_err = &t->open_err;
  t->fd = mg_open_beneath(path, root_len, opts, &t->st);
  t->open_err = t->fd == -1 ? errno : 0;
  // An unreadable file exists all the same; reading it is refused later.
  t->exists = t->fd != -1 || t->open_err == EACCES;
  t->is_dir = t->exists && S_ISDIR(t->st.st_mode);
  t->hidden = mg_path_has_hidden_segment(path, root_len, opts);
  t->index_fd = -1;
  if (!t->is_dir) return;
  mg_find_index_file(path, opts->index_files, &t->index_st, t->index);
  if (t->index[0] == '\0') return;
  t->index_fd = mg_open_beneath(t->index, root_len, opts, &t->index_st);
  t->index_err = t->index_fd == -1 ? errno : 0;
  if (t->index_fd == -1 && t->index_err != EACCES) {
    t->index[0] = '\0';
    return;
  }
  t->target = t->index;
  t->target_st = &t->index_st;
  t->target_fd = &t->index_fd;
  t->target_err = &t->index_err;
}

static void mg_static_target_close(struct mg_static_target *t) {
  if (t->fd != -1) close(t->fd);
  if (t->index_fd != -1) close(t->index_fd);
}

// Digest authentication is not built. Where it would apply (a realm is set
// and a password file opens) the request is refused with the challenge, so
// a protected folder is never served unprotected.
static int mg_needs_auth(const char *path, int is_dir, const struct mg_serve_http_opts *opts) {
  if (opts->auth_domain == NULL) return 0;
  if (opts->global_auth_file != NULL && access(opts->global_auth_file, R_OK) == 0) return 1;
  if (opts->per_directory_auth_file == NULL || opts->per_directory_auth_file[0] == '\0') return 0;
  // The folder: the path itself, or what precedes its last "/" ("." without one).
  const char *slash = strrchr(path, '/');
  int dir_len = is_dir ? (int)strlen(path) : slash != NULL ? (int)(slash - path) : 1;
  const char *dir = is_dir || slash != NULL ? path : ".";
  char file[MG_MAX_PATH];
  int n = snprintf(file, sizeof(file), "%.*s/%s", dir_len, dir, opts->per_directory_auth_file);
  return n > 0 && (size_t)n < sizeof(file) && access(file, R_OK) == 0;
}

// The answer for a path that neither redirects, challenges, runs a program
// nor is missing: OPTIONS, a listing, 304, an SSI page or the file.
static void mg_static_answer_found(struct mg_connection *nc, struct mg_static_target *t,
                                   const char *path, struct http_message *hm,
                                   struct mg_serve_http_opts *opts) {
  const char *target = t->target;
  // The answer takes the descriptor; mg_static_target_close skips it then.
  int taken = *t->target_fd;
  if (mg_vcmp(&hm->method, "OPTIONS") == 0) {
    mg_printf(nc, "%s", "HTTP/1.1 200 OK\r\nAllow: GET, POST, HEAD, CONNECT, OPTIONS\r\n\r\n");
    nc->flags |= MG_F_SEND_AND_CLOSE;
  } else if (t->is_dir && t->index[0] == '\0') {
    if (strcmp(opts->enable_directory_listing, "yes") == 0) {
      mg_send_directory_listing(nc, path, hm, opts);
    } else {
      mg_http_send_error(nc, 403, NULL);
    }
  } else if (t->exists && mg_is_not_modified(hm, t->target_st)) {
    mg_http_send_error(nc, 304, "Not Modified");
  } else if (mg_match_prefix(opts->ssi_pattern, (int)strlen(opts->ssi_pattern), target) > 0) {
    *t->target_fd = -1;
    mg_handle_ssi_request(nc, hm, target, taken, opts);
  } else if (taken == -1) {
    mg_http_send_open_error(nc, *t->target_err);
  } else if (!S_ISREG(t->target_st->st_mode)) {
    // A FIFO or device would block the poll thread on read.
    mg_http_send_open_error(nc, EACCES);
  } else {
    *t->target_fd = -1;
    struct mg_str type = mg_get_mime_type(target, kDefaultMimeType, opts);
    mg_http_serve_fd(nc, hm, taken, t->target_st, type, mg_mk_str(opts->extra_headers));
  }
}

static void mg_static_answer(struct mg_connection *nc, struct mg_static_target *t, const char *path,
                             struct mg_str path_info, struct http_message *hm,
                             struct mg_serve_http_opts *opts) {
  const char *target = t->target;
  int is_cgi =
      t->exists && !t->hidden && S_ISREG(t->target_st->st_mode) &&
      mg_match_prefix(opts->cgi_file_pattern, (int)strlen(opts->cgi_file_pattern), target) > 0;
  int is_put = mg_vcmp(&hm->method, "PUT") == 0 || mg_vcmp(&hm->method, "MKCOL") == 0;

  if (t->is_dir && !t->hidden && (hm->uri.len == 0 || hm->uri.p[hm->uri.len - 1] != '/')) {
    mg_printf(nc, "HTTP/1.1 301 Moved\r\nLocation: %.*s/\r\nContent-Length: 0\r\n\r\n",
              (int)hm->uri.len, hm->uri.p);
  } else if (path_info.len > 0 && !is_cgi && t->exists && !t->hidden) {
    // Only for a file that may be shown: a hidden one, or one outside the
    // root, is missing (below) whatever follows its name, as a hidden
    // folder gets no redirect above.
    mg_http_send_error(nc, 501, NULL);
  } else if (mg_needs_auth(path, t->is_dir, opts)) {
    mg_printf(nc,
              "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest qop=\"auth\", "
              "realm=\"%s\", nonce=\"%lu\"\r\nContent-Length: 0\r\n\r\n",
              opts->auth_domain, (unsigned long)time(NULL));
  } else if (is_cgi) {
    mg_handle_cgi(nc, target, &path_info, hm, opts);
  } else if ((!t->exists && !is_put) || t->hidden) {
    // PUT and MKCOL are not built: on a missing path they end in the open
    // error further on; a hidden path stays hidden from them as from any method.
    mg_http_send_error(nc, 404, NULL);
  } else {
    mg_static_answer_found(nc, t, path, hm, opts);
  }
}

static void mg_static_set_defaults(struct mg_serve_http_opts *opts) {
  if (opts->document_root == NULL || opts->document_root[0] == '\0') opts->document_root = ".";
  if (opts->index_files == NULL) opts->index_files = kDefaultIndexFiles;
  if (opts->per_directory_auth_file == NULL) opts->per_directory_auth_file = kDefaultAuthFile;
  if (opts->enable_directory_listing == NULL) opts->enable_directory_listing = "yes";
  if (opts->ssi_pattern == NULL) opts->ssi_pattern = kDefaultSsiPattern;
  if (opts->cgi_file_pattern == NULL) opts->cgi_file_pattern = kDefaultCgiPattern;
}

// Maps the normalised `uri` and answers for what lies there; hm->uri points
// at `uri` meanwhile.
static void mg_static_serve_uri(struct mg_connection *nc, struct http_message *hm,
                                struct mg_str uri, struct mg_serve_http_opts *opts) {
  char local[MG_MAX_PATH];
  size_t root_len = 0;
  struct mg_str path_info;
  if (!mg_uri_map(uri, opts, local, &root_len, &path_info)) {
    mg_http_send_error(nc, 404, NULL);
    return;
  }
  struct mg_static_target t;
  mg_static_look_up(&t, local, root_len, opts);
  struct mg_str saved_uri = hm->uri;
  hm->uri = uri;
  mg_static_answer(nc, &t, local, path_info, hm, opts);
  hm->uri = saved_uri;
  mg_static_target_close(&t);
}

void mg_serve_http(struct mg_connection *nc, struct http_message *hm,
                   struct mg_serve_http_opts opts) {
  if (opts.ip_acl != NULL && mg_check_ip_acl(opts.ip_acl, ntohl(nc->sa.sin_addr.s_addr)) != 1) {
    mg_http_send_error(nc, 403, NULL);
    nc->flags |= MG_F_SEND_AND_CLOSE;
    return;
  }
  // Rewrite rules and forwarding are not built; url_rewrites is ignored.
  mg_static_set_defaults(&opts);

  // Normalised into a copy: the receive buffer belongs to the caller, who may
  // still read the URI as sent.
  char *uri = (char *)malloc(hm->uri.len + 1);
  if (uri == NULL) {
    mg_http_send_error(nc, 500, "Out of memory");
    return;
  }
  memcpy(uri, hm->uri.p, hm->uri.len);
  struct mg_str in = mg_mk_str_n(uri, hm->uri.len);
  struct mg_str out = in;
  if (!mg_normalize_uri_path(&in, &out)) {
    mg_http_send_error(nc, 400, NULL);
  } else {
    mg_static_serve_uri(nc, hm, out, &opts);
  }
  free(uri);
}
