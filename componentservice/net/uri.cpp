// Request paths onto the file system: normalising a URI, mapping it below the
// document root, hidden names, and opening the result without leaving the
// root.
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
#include "uri.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

int mg_static_force_realpath = 0;

/* ---- Normalising ------------------------------------------------------- */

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

/* ---- Mapping onto the document root ----------------------------------- */

// Appends the decoded segment [p, p + n) to local (at *len bytes) the way a
// path walk would: "" and "." add nothing, ".." steps back but never above the
// root's `root_len` bytes. 0 for a malformed escape, a decoded "/" or NUL, or
// a result of MG_MAX_PATH bytes or more.
static int mg_uri_map_segment(const char *p, size_t n, char *local, size_t *len, size_t root_len) {
  char seg[MG_MAX_PATH];
  // A segment that does not decode into the buffer would not fit the path.
  int dn = mg_url_decode(p, (int)n, seg, (int)sizeof(seg), 0);
  if (dn < 0 || memchr(seg, '/', (size_t)dn) != NULL || memchr(seg, '\0', (size_t)dn) != NULL) {
    return 0;
  }
  if (dn == 0 || (dn == 1 && seg[0] == '.')) {
    // nothing to add
  } else if (dn == 2 && seg[0] == '.' && seg[1] == '.') {
    const char *slash = (const char *)memrchr(local, '/', *len);
    if (*len > root_len && slash != NULL && (size_t)(slash - local) >= root_len) {
      *len = (size_t)(slash - local);
    }
  } else {
    if (*len + 1 + (size_t)dn >= MG_MAX_PATH) return 0;
    local[(*len)++] = '/';
    memcpy(local + *len, seg, (size_t)dn);
    *len += (size_t)dn;
  }
  local[*len] = '\0';
  return 1;
}

// The walk stops at the first regular file, and the rest of the URI becomes
// `path_info`.
int mg_uri_map(const struct mg_str uri, const struct mg_serve_http_opts *opts, char *local,
               size_t *root_len, struct mg_str *path_info) {
  const char *root = opts->document_root;
  size_t rl = strlen(root);
  while (rl > 1 && root[rl - 1] == '/') rl--;
  if (rl == 1 && root[0] == '/') rl = 0;  // "/" + "/a" must read "/a"
  if (rl >= MG_MAX_PATH) return 0;
  memcpy(local, root, rl);
  local[rl] = '\0';
  size_t len = rl;
  *root_len = rl;
  *path_info = mg_mk_str_n(uri.p + uri.len, 0);

  const char *s = uri.p, *end = uri.p + uri.len;
  int keep_examining = 1;
  while (s < end) {
    // s points at the "/" that opens the next segment.
    const char *seg_start = s + 1;
    const char *seg_end = (const char *)memchr(seg_start, '/', (size_t)(end - seg_start));
    if (seg_end == NULL) seg_end = end;
    // The root itself is the folder files are opened under, never a file
    // with path info after it: the walk starts below it.
    if (keep_examining && len > rl) {
      struct stat st;
      if (stat(local, &st) != 0) {
        keep_examining = 0;
      } else if (S_ISREG(st.st_mode)) {
        *path_info = mg_mk_str_n(s, (size_t)(end - s));
        break;
      }
    }
    if (!mg_uri_map_segment(seg_start, (size_t)(seg_end - seg_start), local, &len, rl)) return 0;
    s = seg_end;
  }
  return 1;
}

int mg_uri_to_local_path(const struct mg_str uri, const struct mg_serve_http_opts *opts,
                         char **local_path, struct mg_str *path_info) {
  char local[MG_MAX_PATH];
  size_t root_len;
  *local_path = NULL;
  if (!mg_uri_map(uri, opts, local, &root_len, path_info)) return 0;
  *local_path = strdup(local);
  return *local_path != NULL;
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

int mg_path_has_hidden_segment(const char *path, size_t root_len,
                               const struct mg_serve_http_opts *opts) {
  char name[MG_MAX_PATH];
  size_t size = strlen(path), pos = root_len;
  while (pos < size) {
    const char *slash = strchr(path + pos + 1, '/');
    size_t next = slash != NULL ? (size_t)(slash - path) : size;
    size_t n = next - pos - 1;
    // A name too long for the buffer is too long for the file system as well.
    if (n >= sizeof(name)) return 0;
    memcpy(name, path + pos + 1, n);
    name[n] = '\0';
    if (mg_is_file_hidden(name, opts, 0)) return 1;
    pos = next;
  }
  return 0;
}

/* ---- Containment in the document root ---------------------------------- */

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

// The descriptor of the last document root this thread opened files under,
// kept from request to request: a stat of the root's name shows whether it
// still names the same folder (a root replaced by a rename is picked up at
// once), which costs less than opening and closing it for every file.
namespace {
struct mg_root_cache {
  char path[MG_MAX_PATH];
  dev_t dev;
  ino_t ino;
  int fd = -1;
  ~mg_root_cache() {
    if (fd != -1) close(fd);
  }
};
thread_local mg_root_cache mg_root;
}  // namespace

// A descriptor (O_PATH) of the folder `root` names now, owned by the cache;
// -1 when it names no folder.
static int mg_root_fd(const char *root) {
  struct stat st;
  size_t len = strlen(root);
  if (stat(root, &st) != 0 || !S_ISDIR(st.st_mode) || len >= sizeof(mg_root.path)) return -1;
  if (mg_root.fd != -1 && st.st_dev == mg_root.dev && st.st_ino == mg_root.ino &&
      strcmp(mg_root.path, root) == 0) {
    return mg_root.fd;
  }
  int fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) return -1;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  if (mg_root.fd != -1) close(mg_root.fd);
  memcpy(mg_root.path, root, len + 1);
  mg_root.dev = st.st_dev;
  mg_root.ino = st.st_ino;
  mg_root.fd = fd;
  return fd;
}

int mg_open_beneath(const char *path, size_t root_len, const struct mg_serve_http_opts *opts,
                    struct stat *st) {
  static int kernel_lacks_openat2 = 0;
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!mg_static_force_realpath && !kernel_lacks_openat2) {
    int root_fd = mg_root_fd(opts->document_root);
    if (root_fd == -1) {
      errno = ENOENT;
      return -1;
    }
    const char *rel = path + root_len;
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
  if (!mg_static_path_allowed(path, opts)) {
    errno = ENOENT;
    return -1;
  }
  int fd = open(path, flags);
  if (fd == -1) {
    int err = errno;
    if (err == EACCES && stat(path, st) != 0) err = ENOENT;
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
