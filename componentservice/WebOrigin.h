// Parsing of the two request headers that say who is calling: Origin
// (RFC 6454 section 7) and Host (RFC 7230 section 5.4).
//
// Both parsers take a view of `len` bytes (no NUL needed), copy nothing out of
// it on failure, and fill a small value record on success. They never
// allocate beyond the record's strings, which are at most kMaxOriginText
// bytes. Nothing here blocks or keeps state.
#ifndef WEBORIGIN_H
#define WEBORIGIN_H

#include <stddef.h>

#include <string>

// Longest Origin or Host value taken at all; longer ones are malformed.
const size_t kMaxOriginText = 1024;

// A web origin as RFC 6454 serialises it: "scheme://host[:port]", or the
// opaque origin "null".
struct WebOrigin {
  bool opaque = false;  // "null": a sandboxed frame, a file: page, a redirect chain
  std::string scheme;   // lower case: "http", "https", ...
  std::string host;     // lower case; an IPv6 address in brackets, RFC 5952 form
  int port = -1;        // -1: the scheme's default port (or none)

  // The RFC 6454 section 6.2 serialisation: the default port is left out.
  std::string Serialize() const;
  // The port a connection to this origin uses (the default filled in), or -1.
  int EffectivePort() const;
};

// A Host header value: host [":" port].
struct HostPort {
  std::string host;  // lower case; an IPv6 address in brackets, RFC 5952 form
  int port = -1;     // -1: no port given
};

// The default port of `scheme` (lower case): 80 for http and ws, 443 for https
// and wss, else -1.
int DefaultPort(const std::string &scheme);

// Parses an Origin header value. True with `out` filled for "null" or
// "scheme://host[:port]": scheme letters, digits, "+", "-", "." after a
// letter; host a name of letters, digits, "-", "." and "_", a dotted IPv4
// address, or an IPv6 address in brackets (no zone); port 0..65535 in at most
// five digits. Letter case is folded and a port equal to the scheme's default
// is dropped, so two spellings of one origin serialise alike. Anything else
// (a path, user info, a query, blanks, a list of origins) is malformed: false.
bool ParseOrigin(const char *text, size_t len, WebOrigin *out);

// As ParseOrigin, for an origin written by a person in a settings file or on
// the command line: one trailing "/" is also accepted, and "null" is refused.
bool ParseConfiguredOrigin(const std::string &text, WebOrigin *out);

// Parses a Host header value (RFC 7230 section 5.4 with RFC 3986 section
// 3.2.2's host): a name as above, a dotted IPv4 address or an IPv6 address in
// brackets, then an optional ":" and port. Case is folded. An empty value, a
// port past 65535, or any other character is malformed: false.
bool ParseHostHeader(const char *text, size_t len, HostPort *out);

// True for a host text (as the parsers give it) that is an IP address
// literal: dotted IPv4 or a bracketed IPv6 address. Such a Host can never be
// the result of a DNS rebinding, which needs a name.
bool IsAddressLiteral(const std::string &host);

#endif  // WEBORIGIN_H
