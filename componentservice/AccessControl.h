// AccessControl: the service's request gate. Applies the AccessPolicy to every
// request the web front receives, answers refusals and CORS preflights, and
// holds calls of unknown origins while the user is asked (Consent).
//
// Rules (AccessPolicy.h has the host and origin rules themselves):
// - Every request: a Host that is not allowed gets 403 and a one-line text;
//   nothing runs, no upgrade.
// - "/components" and "/api/*" (exact paths as the handlers match them):
//   the Origin verdict. Allowed: the replies carry the CORS lines naming the
//   origin. Unknown: an origin the user always allowed is allowed; when a
//   prompt can be shown (and the origin was not denied) the call waits for the
//   answer; else 403. Refused: 403.
// - OPTIONS "/components" is the CORS preflight, never a component call: 204
//   with the CORS lines, Access-Control-Allow-Methods: POST and
//   Access-Control-Allow-Headers: Content-Type for an allowed origin (or one
//   the user may still allow: the call itself is then asked about), 204
//   without them when there is no Origin, else 403.
// - The WebSocket upgrade: the Origin verdict; an unknown origin gets its
//   101 only when it could still be allowed, and then every message is a
//   call of that origin, asked about before it runs. A denied message closes
//   the socket with 1008 (RFC 6455 section 7.4.1, policy violation).
// - Other paths (the files under web/): only the Host check.
// Every refusal is logged at INFO with the origin, the Host and the peer.
//
// Ownership: keeps pointers to the policy, the server, the allow-list and the
// consent (optional); all must outlive it. Held requests are copies owned
// here until answered or their connection closes. Single-threaded (poll
// thread).
#ifndef ACCESSCONTROL_H
#define ACCESSCONTROL_H

#include <stdint.h>

#include <string>
#include <unordered_map>

#include "AccessPolicy.h"
#include "WebServer.h"

class AllowList;
class Consent;

class AccessControl : public IRequestGate {
 public:
  // `allowList` and `consent` may be null (nothing stored; never asked).
  AccessControl(const AccessPolicy *policy, CWebServer *server, AllowList *allowList,
                Consent *consent);

  bool AdmitHttp(mg_connection *nc, http_message *hm, std::string *cors) override;
  bool AdmitUpgrade(mg_connection *nc, http_message *hm) override;
  bool AdmitMessage(mg_connection *nc, const char *msg, size_t len) override;
  void Forget(mg_connection *nc) override;

  // Calls waiting for the user's answer.
  size_t HeldCount() const { return held_.size(); }

 private:
  // One call waiting for the user.
  struct Held {
    uint64_t id = 0;         // tells a reused connection pointer apart
    std::string origin;      // serialised
    std::string host;        // Host header as sent, for the log
    bool websocket = false;  // a message (else an HTTP request)
    std::string head;        // HTTP: the header block
    std::string body;        // HTTP: the body; WebSocket: the message
  };

  // The Host check: true when the request names one allowed Host; else
  // refused (403, logged) and false.
  bool HostPasses(mg_connection *nc, http_message *hm, const mg_str *host, int hosts,
                  const mg_str *originHeader);
  // The policy's verdict on the request's Origin header(s); `origin` gets
  // the origin in its serialised form.
  AccessPolicy::Verdict OriginVerdict(const mg_str *host, const mg_str *originHeader, int origins,
                                      std::string *origin) const;
  // Is `origin` (verdict kUnknown) allowed now: always allowed by the user.
  bool UserAllowed(const std::string &origin);
  // Can `origin` still be allowed by a prompt.
  bool MayAsk(const std::string &origin) const;
  // Holds the call and asks the user; false when no prompt could start.
  bool HoldAndAsk(mg_connection *nc, Held held, const std::string &component,
                  const std::string &kind);
  void Answered(mg_connection *nc, uint64_t id, bool allowed);

  void Refuse(mg_connection *nc, const char *why, const std::string &origin,
              const std::string &host, const std::string &path);
  void AnswerPreflight(mg_connection *nc, const std::string &cors);

  const AccessPolicy *policy_;
  CWebServer *server_;
  AllowList *allowList_;
  Consent *consent_;
  uint64_t nextId_ = 1;
  std::unordered_map<mg_connection *, Held> held_;              // one per connection
  std::unordered_map<mg_connection *, std::string> wsUnknown_;  // socket -> origin still to ask
};

#endif  // ACCESSCONTROL_H
