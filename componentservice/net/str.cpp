// String views, comparisons, formatting into caller or heap buffers, comma
// option lists and the prefix patterns used for endpoints and file patterns.
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vlweb.h"

// When the C library reports a formatting error (-1) instead of the needed
// length, mg_avprintf retries with doubling heap buffers. A modern library
// reports -1 only for errors no buffer size cures (a wide character that has
// no multibyte form), so the retries stop at this size.
static const size_t kAvprintfRetryLimit = (size_t)16 * 1024 * 1024;

struct mg_str mg_mk_str(const char *s) {
  struct mg_str ret = {s, s == NULL ? 0 : strlen(s)};
  return ret;
}

struct mg_str mg_mk_str_n(const char *s, size_t len) {
  struct mg_str ret = {s, len};
  return ret;
}

int mg_ncasecmp(const char *s1, const char *s2, size_t len) {
  int diff = 0;
  if (len == 0) return 0;
  do {
    diff = tolower((unsigned char)*s1++) - tolower((unsigned char)*s2++);
  } while (diff == 0 && s1[-1] != '\0' && --len > 0);
  return diff;
}

int mg_casecmp(const char *s1, const char *s2) {
  return mg_ncasecmp(s1, s2, (size_t)~0);
}

// Difference of two lengths clamped into an int.
static int mg_len_diff(size_t n1, size_t n2) {
  if (n1 == n2) return 0;
  return n1 < n2 ? -1 : 1;
}

int mg_vcmp(const struct mg_str *str1, const char *str2) {
  size_t n2 = strlen(str2), n1 = str1->len;
  size_t n = n1 < n2 ? n1 : n2;
  int r = n == 0 ? 0 : memcmp(str1->p, str2, n);
  return r != 0 ? r : mg_len_diff(n1, n2);
}

int mg_vcasecmp(const struct mg_str *str1, const char *str2) {
  size_t n2 = strlen(str2), n1 = str1->len;
  size_t n = n1 < n2 ? n1 : n2;
  int r = mg_ncasecmp(str1->p, str2, n);
  return r != 0 ? r : mg_len_diff(n1, n2);
}

int mg_strcmp(const struct mg_str s1, const struct mg_str s2) {
  size_t i = 0;
  while (i < s1.len && i < s2.len) {
    signed char c1 = (signed char)s1.p[i], c2 = (signed char)s2.p[i];
    if (c1 < c2) return -1;
    if (c1 > c2) return 1;
    i++;
  }
  if (i < s1.len) return 1;
  if (i < s2.len) return -1;
  return 0;
}

int mg_strncmp(const struct mg_str s1, const struct mg_str s2, size_t n) {
  struct mg_str a = {s1.p, s1.len < n ? s1.len : n};
  struct mg_str b = {s2.p, s2.len < n ? s2.len : n};
  return mg_strcmp(a, b);
}

int mg_avprintf(char **buf, size_t size, const char *fmt, va_list ap) {
  va_list ap_copy;
  int len;

  va_copy(ap_copy, ap);
  len = vsnprintf(*buf, size, fmt, ap_copy);
  va_end(ap_copy);

  if (len < 0) {
    // Old C libraries return -1 for "does not fit": try doubling buffers.
    *buf = NULL;
    size_t try_size = size < 8 ? 16 : size * 2;
    while (len < 0) {
      free(*buf);
      *buf = NULL;
      if (try_size > kAvprintfRetryLimit) return -1;
      *buf = (char *)malloc(try_size);
      if (*buf == NULL) return -1;
      va_copy(ap_copy, ap);
      len = vsnprintf(*buf, try_size, fmt, ap_copy);
      va_end(ap_copy);
      if (len >= 0 && (size_t)len >= try_size) len = -1;  // truncated: keep doubling
      try_size *= 2;
    }
  } else if ((size_t)len >= size) {
    // The exact length is known: one heap buffer of length + 1 bytes.
    *buf = (char *)malloc((size_t)len + 1);
    if (*buf == NULL) return -1;
    va_copy(ap_copy, ap);
    len = vsnprintf(*buf, (size_t)len + 1, fmt, ap_copy);
    va_end(ap_copy);
  }
  return len;
}

int mg_asprintf(char **buf, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int ret = mg_avprintf(buf, size, fmt, ap);
  va_end(ap);
  return ret;
}

const char *mg_next_comma_list_entry(const char *list, struct mg_str *val, struct mg_str *eq_val) {
  if (list == NULL || *list == '\0') return NULL;

  const char *end = strchr(list, ',');
  val->p = list;
  if (end != NULL) {
    val->len = (size_t)(end - list);
    list = end + 1;
  } else {
    val->len = strlen(list);
    list += val->len;
  }

  if (eq_val != NULL) {
    const char *eq = (const char *)memchr(val->p, '=', val->len);
    eq_val->p = NULL;
    eq_val->len = 0;
    if (eq != NULL) {
      eq_val->p = eq + 1;
      eq_val->len = (size_t)(val->p + val->len - eq_val->p);
      val->len = (size_t)(eq - val->p);
    }
  }
  return list;
}

// Length of the literal text before a final "$" when that is all `p` holds
// (no "*", "?" or earlier "$"), else -1: such a tail fits the text at one
// place only, its end.
static long mg_anchored_tail(const char *p, size_t plen) {
  if (plen == 0 || p[plen - 1] != '$') return -1;
  for (size_t i = 0; i + 1 < plen; i++) {
    if (p[i] == '*' || p[i] == '?' || p[i] == '$') return -1;
  }
  return (long)plen - 1;
}

// One alternative (no "|") against the text. Every "*" or "**" tries its run
// from the longest down, so patterns with several stars cost more than
// linear time; the layer's patterns have one or two. A star followed by an
// anchored literal ending ("**.cgi$", checked for every file served) is
// tried at the one place it can fit.
static int mg_match_alternative(const char *p, size_t plen, const char *s, size_t slen) {
  size_t i = 0, j = 0;
  while (i < plen) {
    char c = p[i];
    if (c == '?') {
      if (j >= slen) return -1;
      i++;
      j++;
    } else if (c == '$') {
      return j == slen ? (int)j : -1;
    } else if (c == '*') {
      size_t run = 0;
      i++;
      if (i < plen && p[i] == '*') {
        i++;
        run = slen - j;
      } else {
        while (j + run < slen && s[j + run] != '/') run++;
      }
      if (i == plen) return (int)(j + run);
      long tail = mg_anchored_tail(p + i, plen - i);
      if (tail >= 0) {
        if ((size_t)tail > slen - j || slen - j - (size_t)tail > run) return -1;
        size_t at = slen - (size_t)tail;
        int res = mg_match_alternative(p + i, plen - i, s + at, (size_t)tail);
        return res >= 0 ? (int)at + res : -1;
      }
      for (;;) {
        int res = mg_match_alternative(p + i, plen - i, s + j + run, slen - j - run);
        if (res >= 0) return (int)(j + run) + res;
        if (run == 0) return -1;
        run--;
      }
    } else {
      if (j >= slen || tolower((unsigned char)c) != tolower((unsigned char)s[j])) return -1;
      i++;
      j++;
    }
  }
  return (int)j;
}

int mg_match_prefix_n(const struct mg_str pattern, const struct mg_str str) {
  const char *p = pattern.p;
  size_t plen = pattern.len;
  for (;;) {
    const char *bar = plen == 0 ? NULL : (const char *)memchr(p, '|', plen);
    if (bar == NULL) return mg_match_alternative(p, plen, str.p, str.len);
    int res = mg_match_alternative(p, (size_t)(bar - p), str.p, str.len);
    if (res > 0) return res;
    plen -= (size_t)(bar - p) + 1;
    p = bar + 1;
  }
}

int mg_match_prefix(const char *pattern, int pattern_len, const char *str) {
  struct mg_str pstr = {pattern, pattern_len < 0 ? 0 : (size_t)pattern_len};
  return mg_match_prefix_n(pstr, mg_mk_str(str));
}
