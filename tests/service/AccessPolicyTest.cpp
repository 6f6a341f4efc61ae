// Origin and Host parsing (RFC 6454, RFC 7230/3986) and the rules of who may
// call: tables of header values with the expected result.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AccessPolicy.h"
#include "WebOrigin.h"

namespace {

// Rows are compared against this by pointer, so a null expected value marks input that must be
// refused.
const char *const kBad = nullptr;  // "malformed" in the tables

struct OriginCase {
  const char *in;
  const char *serialized;  // kBad: refused
};

TEST(ParseOrigin, TableOfOrigins) {
  // The accepted rows show the normalization. Scheme and host are lowercased, IPv6 literals are
  // compressed and lowercased, and a port is dropped only when it is the scheme's default, so
  // https on port 80 keeps it.
  const OriginCase cases[] = {
      {"http://127.0.0.1:7999", "http://127.0.0.1:7999"},
      {"http://localhost:7999", "http://localhost:7999"},
      {"HTTP://LocalHost:7999", "http://localhost:7999"},
      {"http://[::1]:7999", "http://[::1]:7999"},
      {"http://[0:0:0:0:0:0:0:1]:7999", "http://[::1]:7999"},
      {"http://[::FFFF:127.0.0.1]", "http://[::ffff:127.0.0.1]"},
      {"http://example.com:80", "http://example.com"},
      {"https://example.com:443", "https://example.com"},
      {"https://example.com:80", "https://example.com:80"},
      {"ws://example.com:80", "ws://example.com"},
      {"chrome-extension://abcdef", "chrome-extension://abcdef"},
      {"app+x.y-z://h", "app+x.y-z://h"},
      {"http://xn--fiqs8s.example", "http://xn--fiqs8s.example"},
      {"http://intra_net:8080", "http://intra_net:8080"},
      {"http://a:0", "http://a:0"},
      {"http://a:65535", "http://a:65535"},
      {"null", "null"},
      // Malformed: paths, user info, queries, blanks, lists, bad ports.
      {"NULL", kBad},
      {"", kBad},
      {"http://", kBad},
      {"http://a/", kBad},
      {"http://a/path", kBad},
      {"http://a?q", kBad},
      {"http://a#f", kBad},
      {"http://user@a", kBad},
      {"http://a:", kBad},
      {"http://a:65536", kBad},
      {"http://a:123456", kBad},
      {"http://a:-1", kBad},
      {"http://a:8x", kBad},
      {"http://a b", kBad},
      {" http://a", kBad},
      {"http://a http://b", kBad},
      {"http://a,http://b", kBad},
      {"http:/a", kBad},
      {"http:a", kBad},
      {"://a", kBad},
      {"1http://a", kBad},
      {"ht tp://a", kBad},
      {"http://[::1", kBad},
      {"http://[::1]x", kBad},
      {"http://[::1]:", kBad},
      {"http://[fe80::1%25eth0]", kBad},
      {"http://[nonsense]", kBad},
      {"http://[]", kBad},
      {"http://::1", kBad},
      {"http://a\r\nX-Injected: 1", kBad},
      {"http://é.example", kBad},
  };
  for (const OriginCase &c : cases) {
    WebOrigin o;
    // The length comes from strlen here; the parser takes a pointer and a length, not a C string.
    bool ok = ParseOrigin(c.in, strlen(c.in), &o);
    if (c.serialized == kBad) {
      EXPECT_FALSE(ok) << c.in;
    } else {
      ASSERT_TRUE(ok) << c.in;
      EXPECT_EQ(o.Serialize(), c.serialized) << c.in;
    }
  }
}

TEST(ParseOrigin, EmbeddedNulAndLengthLimit) {
  // A NUL inside the counted length makes the input malformed rather than ending it.
  const char withNul[] = "http://a\0.evil";
  WebOrigin o;
  EXPECT_FALSE(ParseOrigin(withNul, sizeof(withNul) - 1, &o));
  // A host as long as kMaxOriginText, plus the scheme, puts the text past the limit.
  std::string longName = "http://" + std::string(kMaxOriginText, 'a');
  EXPECT_FALSE(ParseOrigin(longName.data(), longName.size(), &o));
  // The view's length counts, not a NUL: "http://ab" cut after "http://a".
  ASSERT_TRUE(ParseOrigin("http://ab", 8, &o));
  EXPECT_EQ(o.host, "a");
}

TEST(ParseConfiguredOrigin, TrailingSlashTakenNullRefused) {
  WebOrigin o;
  // One trailing slash is dropped and the origin normalized. "null", a double slash and a bare
  // host name are refused.
  ASSERT_TRUE(ParseConfiguredOrigin("http://Intranet.example:8080/", &o));
  EXPECT_EQ(o.Serialize(), "http://intranet.example:8080");
  EXPECT_FALSE(ParseConfiguredOrigin("null", &o));
  EXPECT_FALSE(ParseConfiguredOrigin("http://a//", &o));
  EXPECT_FALSE(ParseConfiguredOrigin("intranet.example", &o));
  EXPECT_FALSE(ParseConfiguredOrigin("/", &o));
}

struct HostCase {
  const char *in;
  const char *host;  // kBad: refused
  // In a row, -1 means the header gave no port.
  int port;
};

TEST(ParseHostHeader, TableOfHosts) {
  // Hosts are lowercased, and IPv6 literals keep their brackets but are compressed. A port must be
  // a number up to 65535 after a single colon following the host.
  const HostCase cases[] = {
      {"127.0.0.1", "127.0.0.1", -1},
      {"127.0.0.1:7999", "127.0.0.1", 7999},
      {"LOCALHOST:80", "localhost", 80},
      {"[::1]", "[::1]", -1},
      {"[::1]:7999", "[::1]", 7999},
      {"[0::1]:1", "[::1]", 1},
      {"my-host.example", "my-host.example", -1},
      {"", kBad, 0},
      {":7999", kBad, 0},
      {"a:", kBad, 0},
      {"a:b", kBad, 0},
      {"a:70000", kBad, 0},
      {"a:1:2", kBad, 0},
      {"::1", kBad, 0},
      {"[::1", kBad, 0},
      {"[::1]7999", kBad, 0},
      {"a b", kBad, 0},
      {"a/b", kBad, 0},
      {"user@a", kBad, 0},
      {"a\t", kBad, 0},
  };
  for (const HostCase &c : cases) {
    HostPort hp;
    bool ok = ParseHostHeader(c.in, strlen(c.in), &hp);
    if (c.host == kBad) {
      EXPECT_FALSE(ok) << c.in;
    } else {
      ASSERT_TRUE(ok) << c.in;
      EXPECT_EQ(hp.host, c.host) << c.in;
      EXPECT_EQ(hp.port, c.port) << c.in;
    }
  }
}

// Configures a policy for the given bound address on port 7999. A failed Configure is reported as
// a test failure with its error text, and the policy is returned either way.
AccessPolicy Policy(const std::string &ip, const std::vector<std::string> &hosts = {},
                    const std::vector<std::string> &origins = {}) {
  AccessPolicy p;
  std::string error;
  EXPECT_TRUE(p.Configure(ip, 7999, hosts, origins, &error)) << error;
  return p;
}

TEST(AccessPolicy, HostCheck) {
  // In these rows, loopback names and literals pass on any port, and the listed name matches
  // regardless of case. Lookalike names, a trailing dot and other loopback addresses are refused.
  // Bound to every interface, any address literal passes, but a name that is not listed does not.
  struct {
    const char *bound;
    const char *host;  // null: no Host header
    bool allowed;
  } cases[] = {
      {"127.0.0.1", nullptr, true},
      {"127.0.0.1", "127.0.0.1:7999", true},
      {"127.0.0.1", "localhost", true},
      {"127.0.0.1", "LocalHost:1234", true},
      {"127.0.0.1", "[::1]:7999", true},
      {"127.0.0.1", "[0:0::1]", true},
      {"127.0.0.1", "intranet.example:7999", true},  // in allowed_hosts
      {"127.0.0.1", "attacker.example:7999", false},
      {"127.0.0.1", "localhost.attacker.example", false},
      {"127.0.0.1", "localhost.", false},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1", "192.168.1.5:7999", false},
      {"127.0.0.1", "", false},
      {"127.0.0.1", "localhost:99999", false},
      {"192.168.1.5", "192.168.1.5:7999", true},  // the address listened on
      {"192.168.1.5", "192.168.1.6:7999", false},
      {"0.0.0.0", "10.0.0.7:7999", true},  // every interface: any address literal
      {"0.0.0.0", "[fe80::1]:7999", true},
      {"0.0.0.0", "rebind.example:7999", false},
  };
  for (const auto &c : cases) {
    // Every row uses the same allowed_hosts entry, given in mixed case.
    AccessPolicy p = Policy(c.bound, {"Intranet.example"});
    // A missing header is passed as null with length 0.
    EXPECT_EQ(p.HostAllowed(c.host, c.host ? strlen(c.host) : 0), c.allowed)
        << c.bound << " " << (c.host ? c.host : "(none)");
  }
}

TEST(AccessPolicy, OriginVerdicts) {
  using V = AccessPolicy::Verdict;
  // In these rows, a well-formed origin nobody allowed is kUnknown, while a malformed one, the
  // empty string or "null" is kRefused. Loopback origins pass with http and the service's port
  // 7999. An allowed host name passes when the Origin's port matches that port.
  struct {
    const char *origin;  // null: no Origin header
    const char *host;    // null: no Host header
    V verdict;
  } cases[] = {
      {nullptr, "127.0.0.1:7999", V::kNoOrigin},
      {"http://127.0.0.1:7999", "127.0.0.1:7999", V::kAllowed},
      {"http://localhost:7999", nullptr, V::kAllowed},
      {"http://[::1]:7999", nullptr, V::kAllowed},
      {"http://127.0.0.1:8000", "127.0.0.1:7999", V::kUnknown},  // another local server
      {"https://127.0.0.1:7999", nullptr, V::kUnknown},
      {"http://intranet.example:8080", nullptr, V::kAllowed},  // configured
      {"HTTP://INTRANET.example:8080", nullptr, V::kAllowed},
      {"http://intranet.example", nullptr, V::kUnknown},
      {"http://portal.example", nullptr, V::kAllowed},  // configured with port 80
      {"http://portal.example:80", nullptr, V::kAllowed},
      // The service's own page under an allowed host name.
      {"http://myhost.example:7999", "myhost.example:7999", V::kAllowed},
      {"http://myhost.example:7998", "myhost.example:7999", V::kUnknown},
      {"http://evil.example", "127.0.0.1:7999", V::kUnknown},
      {"null", "127.0.0.1:7999", V::kRefused},
      {"http://evil.example/", "127.0.0.1:7999", V::kRefused},
      {"", "127.0.0.1:7999", V::kRefused},
  };
  AccessPolicy p = Policy("127.0.0.1", {"myhost.example"},
                          {"http://intranet.example:8080", "http://portal.example:80/"});
  for (const auto &c : cases) {
    std::string origin;
    V v = p.CheckOrigin(c.origin, c.origin ? strlen(c.origin) : 0, c.host,
                        c.host ? strlen(c.host) : 0, &origin);
    // The verdicts are compared as int so that a mismatch prints numbers.
    EXPECT_EQ(static_cast<int>(v), static_cast<int>(c.verdict))
        << (c.origin ? c.origin : "(none)") << " host " << (c.host ? c.host : "(none)");
  }
}

TEST(AccessPolicy, StarAllowsEveryWellFormedOriginButNotNull) {
  // "*" makes AnyOrigin true and admits every well-formed origin, writing its serialized form to
  // the out parameter. "null" is still refused.
  AccessPolicy p = Policy("127.0.0.1", {}, {"*"});
  EXPECT_TRUE(p.AnyOrigin());
  std::string origin;
  EXPECT_EQ(p.CheckOrigin("http://evil.example", 19, nullptr, 0, &origin),
            AccessPolicy::Verdict::kAllowed);
  EXPECT_EQ(origin, "http://evil.example");
  EXPECT_EQ(p.CheckOrigin("null", 4, nullptr, 0, &origin), AccessPolicy::Verdict::kRefused);
}

TEST(AccessPolicy, BadSettingsNamed) {
  AccessPolicy p;
  std::string error;
  // The error names the setting and quotes the value it refused. The same object is configured
  // again after each failure.
  EXPECT_FALSE(p.Configure("127.0.0.1", 7999, {}, {"intranet.example"}, &error));
  EXPECT_NE(error.find("allowed_origins: \"intranet.example\""), std::string::npos) << error;
  EXPECT_FALSE(p.Configure("127.0.0.1", 7999, {"bad host"}, {}, &error));
  EXPECT_NE(error.find("allowed_hosts: \"bad host\""), std::string::npos) << error;
  EXPECT_FALSE(p.Configure("127.0.0.1", 7999, {}, {"null"}, &error));
}

TEST(AccessPolicy, CorsLinesNameTheOrigin) {
  // Two CRLF-terminated lines: the origin echoed as given, and Vary so that caches keep responses
  // apart per Origin.
  EXPECT_EQ(CorsHeaderLines("http://a:1"),
            "Access-Control-Allow-Origin: http://a:1\r\nVary: Origin\r\n");
}

}  // namespace
