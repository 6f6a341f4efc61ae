// Fuzzes the address parser and the prefix pattern matcher, the matcher
// against a plain reference of its meaning.
//
// Input: "<pattern>\n<text>". The whole input is also parsed as an address.
// Patterns are limited to two star groups ("*" or "**"): each group retries
// its run from the longest down, so k groups over a text of n bytes cost up
// to n^k steps. That is by design (patterns come from the program, not from
// peers; its own have one group per alternative), but more groups would only
// make the fuzzer report slow inputs.
#include <stddef.h>
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "vlweb.h"

// The matcher's meaning, spelled out as plainly as possible: every star
// tries every run from the longest down, with no shortcut. The matcher under
// test must agree with it on every input.
static int Reference(const char *p, size_t pn, const char *s, size_t sn) {
  if (pn == 0) return 0;
  char c = p[0];
  if (c == '$') return sn == 0 ? 0 : -1;
  if (c == '?') {
    if (sn == 0) return -1;
    int r = Reference(p + 1, pn - 1, s + 1, sn - 1);
    return r < 0 ? -1 : r + 1;
  }
  if (c == '*') {
    bool two = pn > 1 && p[1] == '*';
    size_t skip = two ? 2 : 1, most = 0;
    while (most < sn && (two || s[most] != '/')) most++;
    for (size_t run = most + 1; run-- > 0;) {
      int r = Reference(p + skip, pn - skip, s + run, sn - run);
      if (r >= 0) return (int)run + r;
    }
    return -1;
  }
  if (sn == 0 || tolower((unsigned char)c) != tolower((unsigned char)s[0])) return -1;
  int r = Reference(p + 1, pn - 1, s + 1, sn - 1);
  return r < 0 ? -1 : r + 1;
}

static int ReferenceAlternatives(const std::string &pattern, const std::string &text) {
  size_t start = 0;
  for (;;) {
    size_t bar = pattern.find('|', start);
    size_t len = (bar == std::string::npos ? pattern.size() : bar) - start;
    int r = Reference(pattern.data() + start, len, text.data(), text.size());
    if (bar == std::string::npos || r > 0) return r;
    start = bar + 1;
  }
}

static const size_t kMaxPattern = 64;
static const size_t kMaxStarGroups = 2;
static const size_t kMaxText = 512;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);

  // Address: a NUL-terminated copy (the parser reads C strings).
  std::string address = input.substr(0, strnlen(input.c_str(), input.size()));
  struct sockaddr_in sa;
  int proto = 0;
  char host[200];
  int n = mg_parse_address(address.c_str(), &sa, &proto, host, sizeof(host));
  if (n < -1 || n > (int)address.size()) __builtin_trap();
  if (n > 0 && sa.sin_family != AF_INET) __builtin_trap();
  if (n == 0 && strlen(host) >= sizeof(host)) __builtin_trap();

  size_t nl = input.find('\n');
  if (nl == std::string::npos) return 0;
  std::string pattern = input.substr(0, nl), text = input.substr(nl + 1);
  size_t groups = 0;
  for (size_t i = 0; i < pattern.size(); i++) {
    if (pattern[i] != '*') continue;
    groups++;
    if (i + 1 < pattern.size() && pattern[i + 1] == '*') i++;
  }
  if (pattern.size() > kMaxPattern || groups > kMaxStarGroups || text.size() > kMaxText) return 0;

  // Exact-size heap copies so reads past either view are caught.
  char *p = (char *)malloc(pattern.size() + 1), *t = (char *)malloc(text.size() + 1);
  memcpy(p, pattern.data(), pattern.size());
  memcpy(t, text.data(), text.size());
  t[text.size()] = '\0';
  int m = mg_match_prefix_n(mg_mk_str_n(p, pattern.size()), mg_mk_str_n(t, text.size()));
  if (m < -1 || m > (int)text.size()) __builtin_trap();
  if (m != ReferenceAlternatives(pattern, text)) __builtin_trap();
  // A pattern of plain characters matches exactly its own length or nothing.
  if (pattern.find_first_of("?*$|") == std::string::npos && m != -1 && m != (int)pattern.size())
    __builtin_trap();
  free(p);
  free(t);
  return 0;
}
