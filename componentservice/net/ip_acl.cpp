// The client address list of static serving: comma-separated "+a.b.c.d" or
// "-a.b.c.d/bits" entries over IPv4, the last matching entry deciding.
#include <stdint.h>

#include "vlweb.h"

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
