// Fuzzes the Origin and Host header parsers and the rules over them. The
// first input byte picks the target:
//   0: ParseOrigin; a parsed origin must serialise into text that parses to
//      the same serialisation (normalising is idempotent)
//   1: ParseHostHeader; the same round trip through "host[:port]"
//   2: AccessPolicy: the rest is "Host\nOrigin"; an allowed or unknown
//      verdict must come with an origin that itself parses
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "AccessPolicy.h"
#include "WebOrigin.h"

static void Check(bool cond) {
  if (!cond) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const char *text = reinterpret_cast<const char *>(data + 1);
  const size_t len = size - 1;
  switch (data[0] % 3) {
    case 0: {
      WebOrigin o;
      if (!ParseOrigin(text, len, &o)) break;
      const std::string s = o.Serialize();
      WebOrigin again;
      Check(ParseOrigin(s.data(), s.size(), &again));
      Check(again.Serialize() == s);
      break;
    }
    case 1: {
      HostPort hp;
      if (!ParseHostHeader(text, len, &hp)) break;
      std::string s = hp.host + (hp.port >= 0 ? ":" + std::to_string(hp.port) : "");
      HostPort again;
      Check(ParseHostHeader(s.data(), s.size(), &again));
      Check(again.host == hp.host && again.port == hp.port);
      break;
    }
    default: {
      static const AccessPolicy *policy = [] {
        AccessPolicy *p = new AccessPolicy;
        std::string error;
        Check(p->Configure("0.0.0.0", 7999, {"intranet.example"}, {"https://portal.example"},
                           &error));
        return p;
      }();
      const char *nl = static_cast<const char *>(memchr(text, '\n', len));
      size_t hostLen = nl ? static_cast<size_t>(nl - text) : len;
      const char *origin = nl ? nl + 1 : nullptr;
      size_t originLen = nl ? len - hostLen - 1 : 0;
      policy->HostAllowed(text, hostLen);
      std::string serialised;
      AccessPolicy::Verdict v = policy->CheckOrigin(origin, originLen, text, hostLen, &serialised);
      if (v == AccessPolicy::Verdict::kAllowed || v == AccessPolicy::Verdict::kUnknown) {
        WebOrigin o;
        Check(ParseOrigin(serialised.data(), serialised.size(), &o) && !o.opaque);
      }
      break;
    }
  }
  return 0;
}
