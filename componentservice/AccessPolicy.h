// AccessPolicy: who may talk to the service. Pure rules over header values;
// no I/O, no clock, no state after Configure (safe to share read-only).
//
// Two checks, in this order:
// - Host (DNS rebinding, every request): a request without Host is taken (an
//   HTTP/1.0 tool on this machine). Otherwise its host must be 127.0.0.1,
//   localhost or [::1] (any port), the address listened on, or a name of
//   allowed_hosts. When the service listens on every interface (0.0.0.0),
//   any IP address literal is taken too: a rebinding attack needs a name, and
//   the interfaces' addresses are not known in advance.
// - Origin (component calls, /api/*, the WebSocket upgrade): no Origin is
//   taken (curl, programs on this machine); the service's own origins and
//   allowed_origins are taken; "null", malformed values and more than one
//   Origin are refused; every other origin is unknown, which the caller may
//   put to the user (consent) or refuse.
//
// The service's own origins: http://127.0.0.1:PORT, http://localhost:PORT,
// http://[::1]:PORT, http://ADDRESS:PORT for the address listened on, and
// "http://" + the request's Host when that Host passed the check: a page the
// service itself served under an allowed host name.
#ifndef ACCESSPOLICY_H
#define ACCESSPOLICY_H

#include <stddef.h>

#include <set>
#include <string>
#include <vector>

#include "WebOrigin.h"

// The header lines that let a page of `origin` read a reply (CORS, Fetch
// standard section 3.2.3): "Access-Control-Allow-Origin: <origin>\r\n" and
// "Vary: Origin\r\n", so that caches keep one answer per origin. Never "*".
std::string CorsHeaderLines(const std::string &origin);

class AccessPolicy {
 public:
  enum class Verdict {
    kNoOrigin,  // no Origin header: taken
    kAllowed,   // own origin or configured: taken, CORS headers name it
    kUnknown,   // a well-formed origin nobody configured: ask, or refuse
    kRefused,   // "null" or malformed: refused without asking
  };

  // Sets the rules. `boundIp` is the IPv4 address listened on ("0.0.0.0" for
  // every interface), `port` the port. Origins are checked with
  // ParseConfiguredOrigin, "*" meaning every origin; host names with
  // ParseHostHeader (a port in them is ignored). False with `error` naming
  // the first bad entry; the rules are then unchanged.
  bool Configure(const std::string &boundIp, int port, const std::vector<std::string> &allowedHosts,
                 const std::vector<std::string> &allowedOrigins, std::string *error);

  // The Host check of one request. `value` null: no Host header.
  bool HostAllowed(const char *value, size_t len) const;

  // The Origin verdict of one request whose Host passed HostAllowed (`host`
  // null: no Host header). `value` null: no Origin header. For kAllowed and
  // kUnknown, `origin` receives the origin's serialisation (RFC 6454).
  Verdict CheckOrigin(const char *value, size_t len, const char *host, size_t hostLen,
                      std::string *origin) const;

  // True when allowed_origins holds "*".
  bool AnyOrigin() const { return anyOrigin_; }

  // For the start-up line: the hosts and the origins taken, blank-separated.
  std::string DescribeHosts() const;
  std::string DescribeOrigins() const;

 private:
  bool IsOwnOrigin(const WebOrigin &o, const char *host, size_t hostLen) const;

  std::string boundIp_;                      // "127.0.0.1", "0.0.0.0", ...
  bool wildcard_ = false;                    // listening on 0.0.0.0
  int port_ = 0;                             // port listened on
  std::set<std::string> hosts_;              // host names taken, any port
  std::set<std::string> origins_;            // serialised origins taken
  std::vector<std::string> originsInOrder_;  // the same, for DescribeOrigins
  bool anyOrigin_ = false;                   // "*" configured
};

#endif  // ACCESSPOLICY_H
