// The "Range" request header of static file answers (RFC 7233 §2.1), read as
// this layer always has: "bytes=" and the first pair of decimal positions,
// the rest ignored.
#include <stdint.h>
#include <string.h>

#include "internal.h"

namespace {

const size_t kMaxRangeText = 99;  // a "Range" value is read from its first 99 bytes

bool is_scan_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A decimal number at *p (blanks before it and a sign allowed), clamped to
// the int64_t range; *p moves past it. False when no digit is there.
bool scan_int64(const char **p, const char *end, int64_t *out) {
  const char *s = *p;
  while (s < end && is_scan_space(*s)) s++;
  bool negative = false;
  if (s < end && (*s == '+' || *s == '-')) negative = *s++ == '-';
  if (s == end || *s < '0' || *s > '9') return false;
  // Gathered as a negative number: its range holds INT64_MIN as well.
  int64_t n = 0;
  const int64_t floor_div10 = INT64_MIN / 10;
  for (; s < end && *s >= '0' && *s <= '9'; s++) {
    const int digit = *s - '0';
    if (n < floor_div10 || (n == floor_div10 && -digit < INT64_MIN % 10)) {
      n = INT64_MIN;  // saturated; the remaining digits are still consumed
    } else {
      n = n * 10 - digit;
    }
  }
  if (!negative) n = n == INT64_MIN ? INT64_MAX : -n;
  *out = n;
  *p = s;
  return true;
}

}  // namespace

enum mg_range_result mg_http_parse_range(struct mg_str value, int64_t size, int64_t *first,
                                         int64_t *last) {
  const char *p = value.p;
  size_t len = value.len < kMaxRangeText ? value.len : kMaxRangeText;
  const void *nul = len > 0 ? memchr(p, '\0', len) : NULL;
  if (nul != NULL) len = (size_t)((const char *)nul - p);
  const char *end = p + len;

  static const char kUnit[] = "bytes=";
  const size_t unit_len = sizeof(kUnit) - 1;
  if (len < unit_len || memcmp(p, kUnit, unit_len) != 0) return MG_RANGE_IGNORE;
  p += unit_len;
  int64_t r1 = 0, r2 = 0;
  // A suffix range ("bytes=-3") reads as a negative start and is ignored.
  if (!scan_int64(&p, end, &r1) || r1 < 0) return MG_RANGE_IGNORE;
  bool has_last = false;
  if (p < end && *p == '-') {
    p++;
    has_last = scan_int64(&p, end, &r2);
  }
  if (!has_last) {
    r2 = size - 1;  // "bytes=N-" (or anything but a number after N): to the end
  } else if (r2 < 0) {
    return MG_RANGE_IGNORE;
  }
  if (r2 < r1 || r2 >= size) return MG_RANGE_UNSATISFIABLE;
  *first = r1;
  *last = r2;
  return MG_RANGE_SATISFIABLE;
}
