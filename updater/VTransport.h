// VTransport: the byte stream under VWebRequest, plain TCP or TLS (OpenSSL)
// on a connected socket, with every wait bounded by a timeout.
//
// TLS checks the server's certificate chain against OpenSSL's default trust
// store (the system's CA certificates; the standard SSL_CERT_FILE and
// SSL_CERT_DIR variables replace it, and OpenSSL ignores them in setuid
// programs) and the host name or IP address the URL gave (RFC 6125), sends
// the name by SNI (RFC 6066 §3) and accepts TLS 1.2 or later.
//
// Ownership: the object never owns the socket (the caller closes it after
// the transport is gone); it owns its TLS state and frees it when destroyed.
// Calls block for at most their timeout; the socket is made non-blocking by
// StartTls and works either way in plain mode.
#ifndef UPDATER_VTRANSPORT_H
#define UPDATER_VTRANSPORT_H

#include <cstddef>
#include <string>

struct ssl_ctx_st;
struct ssl_st;

// A URL's host as the resolver and the certificate check take it: an IPv6
// address loses the brackets its URL form wraps it in (RFC 3986 §3.2.2).
std::string HostWithoutBrackets(const char *host);

class VTransport {
 public:
  enum : long {
    kClosed = 0,     // Recv: the peer ended the stream
    kFailed = -1,    // Recv: a receive or TLS error; Error() says which
    kTimedOut = -2,  // Recv: nothing arrived in time
  };

  explicit VTransport(int fd) : m_fd(fd) {}
  ~VTransport();
  VTransport(const VTransport &) = delete;
  VTransport &operator=(const VTransport &) = delete;

  // Runs the TLS handshake for `host` within timeoutMs. False with Error()
  // set ("certificate verify failed: <OpenSSL's reason>", "TLS handshake
  // timed out", ...).
  bool StartTls(const char *host, int timeoutMs);

  // Receives up to len bytes, waiting at most timeoutMs for the first.
  // Returns the count, or kClosed, kFailed or kTimedOut.
  long Recv(char *buf, size_t len, int timeoutMs);

  // Sends all of data within timeoutMs. A peer that closed early never
  // raises SIGPIPE. False with Error() set.
  bool SendAll(const char *data, size_t len, int timeoutMs);

  // True when bytes the peer sent are waiting to be read, right now.
  bool HasPending();

  bool IsTls() const { return m_ssl != nullptr; }
  const std::string &Error() const { return m_error; }

 private:
  bool WaitFor(short events, int timeoutMs);  // false on timeout or poll error

  int m_fd;
  ssl_ctx_st *m_ctx = nullptr;
  ssl_st *m_ssl = nullptr;
  std::string m_error;
};

#endif  // UPDATER_VTRANSPORT_H
