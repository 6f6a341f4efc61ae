// Request paths onto the file system (uri.cpp): mapping a normalised URI below
// the document root, hidden names, and opening a path without leaving the
// root. Private to the network layer. Paths handed in and out are
// NUL-terminated texts of at most MG_MAX_PATH bytes with the NUL; the caller
// owns every buffer.
#ifndef VLWEB_URI_H
#define VLWEB_URI_H

#include <stddef.h>
#include <sys/stat.h>

#include "vlweb.h"

// Non-zero: paths are checked by real paths only, as where the kernel lacks
// openat2 (a test program sets it to cover that path).
extern int mg_static_force_realpath;

// Maps a normalised URI onto the document root (which must be set) into
// `local` (MG_MAX_PATH bytes): 1 on success, with *root_len the bytes of
// `local` that are the root and *path_info the part of `uri` after the first
// regular file met on the way (empty when none). 0 for a malformed escape, a
// decoded "/" or NUL in a segment, or a path of MG_MAX_PATH bytes or more.
// Decoded ".." never leaves the root.
int mg_uri_map(const struct mg_str uri, const struct mg_serve_http_opts *opts, char *local,
               size_t *root_len, struct mg_str *path_info);
// The same with *local_path a heap text the caller frees (NULL on failure).
int mg_uri_to_local_path(const struct mg_str uri, const struct mg_serve_http_opts *opts,
                         char **local_path, struct mg_str *path_info);

// Hidden last segment: ".", ".." (with exclude_specials), the auth file name, the hidden pattern.
int mg_is_file_hidden(const char *path, const struct mg_serve_http_opts *opts,
                      int exclude_specials);
// 1 when a segment of `path` after its first root_len bytes is hidden: a
// hidden directory's contents are as absent as the directory.
int mg_path_has_hidden_segment(const char *path, size_t root_len,
                               const struct mg_serve_http_opts *opts);

// 1 when the real location of `path` (symbolic links resolved) is the real
// document root or lies below it; links that lead outside count as missing.
int mg_static_path_allowed(const char *path, const struct mg_serve_http_opts *opts);
// Opens `path` (below the root by `root_len` bytes) for reading without
// following it out of the root. Returns the descriptor, the caller's to close,
// with *st filled, or -1 with errno: ENOENT for anything outside the root (as
// if missing), EACCES for a file that exists but cannot be read (*st filled
// then too). Never blocks on a FIFO (O_NONBLOCK).
int mg_open_beneath(const char *path, size_t root_len, const struct mg_serve_http_opts *opts,
                    struct stat *st);

#endif  // VLWEB_URI_H
