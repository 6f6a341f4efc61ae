#include "WebOrigin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

namespace {

const int kMaxPort = 65535;
const size_t kMaxPortDigits = 5;
const char kSchemeSeparator[] = "://";
const size_t kSchemeSeparatorLen = sizeof(kSchemeSeparator) - 1;

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// RFC 3986 section 3.1: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
bool ParseScheme(const char *s, size_t len, std::string *out) {
  if (len == 0 || !IsAlpha(s[0])) return false;
  out->clear();
  for (size_t i = 0; i < len; ++i) {
    char c = s[i];
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
    out->push_back(Lower(c));
  }
  return true;
}

// 1*5DIGIT, at most 65535. An empty port is malformed here (RFC 3986 allows
// "host:" but no browser sends it, and it only hides mistakes).
bool ParsePort(const char *s, size_t len, int *out) {
  if (len == 0 || len > kMaxPortDigits) return false;
  int v = 0;
  for (size_t i = 0; i < len; ++i) {
    if (!IsDigit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  if (v > kMaxPort) return false;
  *out = v;
  return true;
}

// "[" IPv6address "]" in RFC 5952 form (what inet_ntop prints), so that
// "[0:0::1]" and "[::1]" compare equal. Zone identifiers ("%eth0") and
// IPvFuture are refused: no browser sends them in Origin or Host.
bool ParseIpv6Literal(const char *s, size_t len, std::string *out) {
  if (len < 2 || s[0] != '[' || s[len - 1] != ']') return false;
  char inner[INET6_ADDRSTRLEN + 1];
  size_t n = len - 2;
  if (n == 0 || n >= sizeof(inner)) return false;
  memcpy(inner, s + 1, n);
  inner[n] = '\0';
  in6_addr addr;
  if (inet_pton(AF_INET6, inner, &addr) != 1) return false;
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &addr, text, sizeof(text)) == nullptr) return false;
  *out = std::string("[") + text + "]";
  return true;
}

// A registered name or dotted IPv4 address: letters, digits, "-", "." and
// "_" (the last appears in some intranet names), folded to lower case. Names
// in other scripts reach us as punycode, which fits.
bool ParseName(const char *s, size_t len, std::string *out) {
  if (len == 0) return false;
  out->clear();
  for (size_t i = 0; i < len; ++i) {
    char c = s[i];
    if (!IsAlpha(c) && !IsDigit(c) && c != '-' && c != '.' && c != '_') return false;
    out->push_back(Lower(c));
  }
  return true;
}

// host [":" port] of `len` bytes.
bool ParseAuthority(const char *s, size_t len, std::string *host, int *port) {
  *port = -1;
  size_t hostLen = len;
  if (len > 0 && s[0] == '[') {
    const char *close = static_cast<const char *>(memchr(s, ']', len));
    if (close == nullptr) return false;
    hostLen = static_cast<size_t>(close - s) + 1;
    if (!ParseIpv6Literal(s, hostLen, host)) return false;
  } else {
    const char *colon = static_cast<const char *>(memchr(s, ':', len));
    if (colon != nullptr) hostLen = static_cast<size_t>(colon - s);
    if (!ParseName(s, hostLen, host)) return false;
  }
  if (hostLen == len) return true;
  if (s[hostLen] != ':') return false;
  return ParsePort(s + hostLen + 1, len - hostLen - 1, port);
}

}  // namespace

int DefaultPort(const std::string &scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

std::string WebOrigin::Serialize() const {
  if (opaque) return "null";
  std::string text = scheme + kSchemeSeparator + host;
  if (port >= 0) text += ":" + std::to_string(port);
  return text;
}

int WebOrigin::EffectivePort() const {
  return port >= 0 ? port : DefaultPort(scheme);
}

bool ParseOrigin(const char *text, size_t len, WebOrigin *out) {
  if (text == nullptr || len == 0 || len > kMaxOriginText) return false;
  WebOrigin o;
  if (len == 4 && memcmp(text, "null", 4) == 0) {
    o.opaque = true;
    *out = o;
    return true;
  }
  // The scheme ends at the first ":"; "://" must follow it.
  const char *colon = static_cast<const char *>(memchr(text, ':', len));
  if (colon == nullptr) return false;
  size_t schemeLen = static_cast<size_t>(colon - text);
  if (len - schemeLen < kSchemeSeparatorLen ||
      memcmp(colon, kSchemeSeparator, kSchemeSeparatorLen) != 0) {
    return false;
  }
  if (!ParseScheme(text, schemeLen, &o.scheme)) return false;
  const char *auth = colon + kSchemeSeparatorLen;
  size_t authLen = len - schemeLen - kSchemeSeparatorLen;
  if (!ParseAuthority(auth, authLen, &o.host, &o.port)) return false;
  // RFC 6454 section 6.2: the default port is not serialised.
  if (o.port >= 0 && o.port == DefaultPort(o.scheme)) o.port = -1;
  *out = o;
  return true;
}

bool ParseConfiguredOrigin(const std::string &text, WebOrigin *out) {
  size_t len = text.size();
  if (len > 0 && text[len - 1] == '/') --len;
  WebOrigin o;
  // "null" stands for no site in particular: it cannot be allowed by name.
  if (!ParseOrigin(text.data(), len, &o) || o.opaque) return false;
  *out = o;
  return true;
}

bool ParseHostHeader(const char *text, size_t len, HostPort *out) {
  if (text == nullptr || len == 0 || len > kMaxOriginText) return false;
  HostPort hp;
  if (!ParseAuthority(text, len, &hp.host, &hp.port)) return false;
  *out = hp;
  return true;
}

bool IsAddressLiteral(const std::string &host) {
  if (!host.empty() && host[0] == '[') return true;  // only ParseIpv6Literal makes these
  in_addr addr;
  return inet_pton(AF_INET, host.c_str(), &addr) == 1;
}
