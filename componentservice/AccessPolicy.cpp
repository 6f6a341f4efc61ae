/*
 * Implements the AccessPolicy rules. Configure builds the taken host names and serialised origins
 * from the listen address, the port and the configured lists, and stores them only when every
 * entry parses. HostAllowed and CheckOrigin then judge one request's Host and Origin values
 * against those sets and never change them. DescribeHosts and DescribeOrigins format the same sets
 * as blank-separated text.
 */
#include "AccessPolicy.h"

namespace {

const char *const kLoopbackHosts[] = {"127.0.0.1", "localhost", "[::1]"};
const char kAnyAddress[] = "0.0.0.0";
const char kAnyOrigin[] = "*";

}  // namespace

std::string CorsHeaderLines(const std::string &origin) {
  return "Access-Control-Allow-Origin: " + origin + "\r\nVary: Origin\r\n";
}

bool AccessPolicy::Configure(const std::string &boundIp, int port,
                             const std::vector<std::string> &allowedHosts,
                             const std::vector<std::string> &allowedOrigins, std::string *error) {
  std::set<std::string> hosts(std::begin(kLoopbackHosts), std::end(kLoopbackHosts));
  const bool wildcard = boundIp == kAnyAddress || boundIp.empty();
  if (!wildcard) hosts.insert(boundIp);
  for (const std::string &h : allowedHosts) {
    HostPort hp;
    if (!ParseHostHeader(h.data(), h.size(), &hp)) {
      *error = "allowed_hosts: \"" + h + "\" is not a host name or address";
      return false;
    }
    // Only the host part is kept, so a port written in allowed_hosts is dropped and the name is
    // taken on any port.
    hosts.insert(hp.host);
  }

  std::set<std::string> origins;
  std::vector<std::string> inOrder;
  auto add = [&](const std::string &o) {
    if (origins.insert(o).second) inOrder.push_back(o);
  };
  const std::string portText = ":" + std::to_string(port);
  for (const char *h : kLoopbackHosts) add(std::string("http://") + h + portText);
  if (!wildcard) {
    WebOrigin own;
    std::string text = "http://" + boundIp + portText;
    if (ParseConfiguredOrigin(text, &own)) add(own.Serialize());
  }
  bool any = false;
  for (const std::string &o : allowedOrigins) {
    // "*" is not stored as an origin; it only sets the flag.
    if (o == kAnyOrigin) {
      any = true;
      continue;
    }
    WebOrigin parsed;
    if (!ParseConfiguredOrigin(o, &parsed)) {
      *error = "allowed_origins: \"" + o + "\" is not an origin (scheme://host[:port])";
      return false;
    }
    add(parsed.Serialize());
  }

  // Members change only here, after every entry has parsed, so a failed Configure leaves the rules
  // unchanged.
  boundIp_ = boundIp;
  wildcard_ = wildcard;
  port_ = port;
  hosts_ = std::move(hosts);
  origins_ = std::move(origins);
  originsInOrder_ = std::move(inOrder);
  anyOrigin_ = any;
  return true;
}

bool AccessPolicy::HostAllowed(const char *value, size_t len) const {
  if (value == nullptr) return true;
  HostPort hp;
  if (!ParseHostHeader(value, len, &hp)) return false;
  if (hosts_.count(hp.host) != 0) return true;
  // Under the wildcard, any address literal passes, but names still need the set.
  return wildcard_ && IsAddressLiteral(hp.host);
}

bool AccessPolicy::IsOwnOrigin(const WebOrigin &o, const char *host, size_t hostLen) const {
  if (origins_.count(o.Serialize()) != 0) return true;
  // A page served by this service under the Host it was reached by: the
  // Host passed the check, so the name is trusted, and the request reached
  // this port.
  if (host == nullptr || o.scheme != "http") return false;
  HostPort hp;
  if (!ParseHostHeader(host, hostLen, &hp)) return false;
  const int hostPort = hp.port >= 0 ? hp.port : DefaultPort("http");
  return hp.host == o.host && hostPort == o.EffectivePort();
}

AccessPolicy::Verdict AccessPolicy::CheckOrigin(const char *value, size_t len, const char *host,
                                                size_t hostLen, std::string *origin) const {
  if (value == nullptr) return Verdict::kNoOrigin;
  WebOrigin o;
  // Opaque origins such as "null" are refused; `origin` is written only for kAllowed and kUnknown.
  if (!ParseOrigin(value, len, &o) || o.opaque) return Verdict::kRefused;
  *origin = o.Serialize();
  if (anyOrigin_ || IsOwnOrigin(o, host, hostLen)) return Verdict::kAllowed;
  return Verdict::kUnknown;
}

std::string AccessPolicy::DescribeHosts() const {
  std::string text;
  // Loopback names come first in fixed order, then the other hosts in set order, skipping repeats.
  for (const char *h : kLoopbackHosts) text += std::string(text.empty() ? "" : " ") + h;
  for (const std::string &h : hosts_) {
    bool loopback = false;
    for (const char *l : kLoopbackHosts) loopback = loopback || h == l;
    if (!loopback) text += " " + h;
  }
  if (wildcard_) text += " (and any IP address)";
  return text;
}

std::string AccessPolicy::DescribeOrigins() const {
  std::string text;
  for (const std::string &o : originsInOrder_) text += (text.empty() ? "" : " ") + o;
  if (anyOrigin_) text += " *";
  return text;
}
