// Growable byte buffers: every connection's receive and send buffer.
//
// Growth is geometric (factor 1.5) so a run of appends costs amortised
// constant time; removal from the front moves the remaining bytes down and
// keeps the allocation, because a connection's buffers refill at once.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vlweb.h"

// Multiplier applied to the needed size when a buffer must grow.
static const double kMbufGrowthFactor = 1.5;

void mbuf_init(struct mbuf *mbuf, size_t initial_size) {
  mbuf->buf = NULL;
  mbuf->len = 0;
  mbuf->size = 0;
  mbuf_resize(mbuf, initial_size);
}

void mbuf_free(struct mbuf *mbuf) {
  free(mbuf->buf);
  mbuf->buf = NULL;
  mbuf->len = 0;
  mbuf->size = 0;
}

void mbuf_resize(struct mbuf *a, size_t new_size) {
  // A shrink never cuts used bytes.
  if (new_size == a->size || (new_size < a->size && new_size < a->len)) return;
  if (new_size == 0) {
    free(a->buf);
    a->buf = NULL;
    a->size = 0;
    return;
  }
  char *buf = (char *)realloc(a->buf, new_size);
  if (buf == NULL) return;  // the old block is still valid and unchanged
  a->buf = buf;
  a->size = new_size;
}

void mbuf_trim(struct mbuf *mbuf) {
  mbuf_resize(mbuf, mbuf->len);
}

// The size a buffer that needs `needed` bytes grows to, or 0 when that cannot
// be represented.
static size_t mbuf_grown_size(size_t needed) {
  double grown = (double)needed * kMbufGrowthFactor;
  // Beyond this the double does not convert back to size_t without overflow.
  if (grown >= (double)(SIZE_MAX / 2)) return 0;
  return (size_t)grown;
}

// A broken invariant means the caller is about to read or write outside the
// allocation: stop at once, in every build, naming what was violated, rather
// than corrupt the heap.
static void mbuf_check(int ok, const char *what) {
  if (ok) return;
  fprintf(stderr, "mbuf invariant violated: %s\n", what);
  abort();
}

size_t mbuf_insert(struct mbuf *a, size_t off, const void *data, size_t n) {
  mbuf_check(a != NULL, "buffer is NULL");
  mbuf_check(a->len <= a->size, "len <= size");
  mbuf_check(off <= a->len, "offset <= len");

  // The end of the new bytes must be addressable, and len + n representable.
  if (n == 0 || ~(uintptr_t)a->buf < n || SIZE_MAX - a->len < n) return 0;

  if (a->len + n > a->size) {
    size_t new_size = mbuf_grown_size(a->len + n);
    if (new_size == 0) return 0;
    char *p = (char *)realloc(a->buf, new_size);
    if (p == NULL) return 0;
    a->buf = p;
    a->size = new_size;
  }
  memmove(a->buf + off + n, a->buf + off, a->len - off);
  if (data != NULL) memcpy(a->buf + off, data, n);
  a->len += n;
  return n;
}

size_t mbuf_append(struct mbuf *a, const void *data, size_t n) {
  return mbuf_insert(a, a->len, data, n);
}

void mbuf_remove(struct mbuf *mb, size_t n) {
  mbuf_check(mb->len <= mb->size, "len <= size");
  if (n == 0 || n > mb->len) return;
  memmove(mb->buf, mb->buf + n, mb->len - n);
  mb->len -= n;
}
