/*
 * Carries bytes over an already connected socket, either directly or through an OpenSSL session
 * that StartTls builds on that socket. StartTls makes the socket non-blocking, configures the
 * context and the expected host, and drives the handshake. Recv, SendAll and HasPending then use
 * the session when m_ssl is set, and the raw socket otherwise. Each OpenSSL I/O call runs inside a
 * SigpipeGuard right after the error queue is cleared, so SSL_get_error sees only that call's
 * failure. A WANT_READ or WANT_WRITE result becomes a WaitFor poll on the time left before the
 * call's single deadline, and failures leave their text in m_error.
 */
#include "VTransport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <climits>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// Deadlines already passed give 0, so poll returns at once instead of getting a negative timeout,
// which would mean waiting forever.
int remainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A zero or negative timeout gives a deadline of now, so the first poll does not wait.
Clock::time_point deadlineIn(int timeoutMs) {
  return Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
}

// OpenSSL writes to the socket with write(2), which raises SIGPIPE when the
// peer is gone. While the guard lives SIGPIPE is blocked for this thread; one
// raised meanwhile is taken back before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&m_pipe);
    sigaddset(&m_pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Only a SIGPIPE raised while the guard lives is consumed later; one already pending stays for
    // the thread.
    m_wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
  }
  ~SigpipeGuard() {
    if (!m_wasPending) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero = {0, 0};
        // A zero timeout takes the pending signal without waiting, retrying on EINTR. This has to
        // happen before the mask is restored, or unblocking would deliver it.
        while (sigtimedwait(&m_pipe, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
  }

 private:
  sigset_t m_pipe;
  sigset_t m_old;
  bool m_wasPending = false;
};

// OpenSSL's queued error as text, or `fallback` when the queue is empty.
std::string tlsErrorText(const char *fallback) {
  // Only the earliest queued error is reported; the rest are dropped so the next operation starts
  // with an empty queue.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// The buffer fits either address size. inet_pton returns 1 only for a complete literal, so "::1"
// counts as an address and "example" does not.
bool isIpLiteral(const char *host) {
  unsigned char addr[sizeof(in6_addr)];
  return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

}  // namespace

std::string HostWithoutBrackets(const char *host) {
  const size_t len = strlen(host);
  // "[::1]" becomes "::1"; a lone "[" or an unbalanced bracket is returned unchanged.
  if (len >= 2 && host[0] == '[' && host[len - 1] == ']') return std::string(host + 1, len - 2);
  return host;
}

VTransport::~VTransport() {
  // The socket itself is left open; only the TLS objects are freed.
  if (m_ssl != nullptr) SSL_free(m_ssl);
  if (m_ctx != nullptr) SSL_CTX_free(m_ctx);
}

bool VTransport::WaitFor(short events, int timeoutMs) {
  const auto deadline = deadlineIn(timeoutMs);
  for (;;) {
    // After an EINTR the poll gets only the time left: a 5000 ms wait interrupted at 3000 ms polls
    // again for about 2000 ms.
    pollfd pfd = {m_fd, events, 0};
    const int ready = poll(&pfd, 1, remainingMs(deadline));
    if (ready > 0) return true;
    if (ready < 0 && errno == EINTR) continue;
    // Recv compares against this exact "timed out" text to tell kTimedOut from kFailed.
    m_error = ready == 0 ? "timed out" : std::string("poll: ") + strerror(errno);
    return false;
  }
}

bool VTransport::StartTls(const char *host, int timeoutMs) {
  const auto deadline = deadlineIn(timeoutMs);
  const int flags = fcntl(m_fd, F_GETFL, 0);
  // Non-blocking mode makes OpenSSL return WANT_READ or WANT_WRITE instead of blocking, so WaitFor
  // can bound every wait. The socket stays non-blocking afterwards.
  if (flags < 0 || fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    m_error = std::string("fcntl: ") + strerror(errno);
    return false;
  }
  ERR_clear_error();
  m_ctx = SSL_CTX_new(TLS_client_method());
  if (m_ctx == nullptr) {
    m_error = tlsErrorText("cannot create a TLS context");
    return false;
  }
  SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
  // A server that closes without close_notify ends the stream like TCP
  // would; truncation is caught by the HTTP framing, which always has a
  // length here.
  SSL_CTX_set_options(m_ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_set_default_verify_paths(m_ctx) != 1) {
    m_error = tlsErrorText("cannot load the trusted certificates");
    return false;
  }
  m_ssl = SSL_new(m_ctx);
  if (m_ssl == nullptr || SSL_set_fd(m_ssl, m_fd) != 1) {
    m_error = tlsErrorText("cannot create a TLS session");
    return false;
  }
  X509_VERIFY_PARAM *param = SSL_get0_param(m_ssl);
  // A wildcard in the certificate then matches only as a whole label.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const std::string name = HostWithoutBrackets(host);
  const bool ip = isIpLiteral(name.c_str());
  // An address is matched against the certificate's IP entries; a name is
  // sent by SNI, which RFC 6066 §3 forbids for addresses.
  if ((ip && X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) ||
      (!ip && (X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0) != 1 ||
               SSL_set_tlsext_host_name(m_ssl, name.c_str()) != 1))) {
    m_error = tlsErrorText("cannot set the expected host name");
    return false;
  }
  for (;;) {
    int rc = 0;
    {
      SigpipeGuard guard;
      ERR_clear_error();
      rc = SSL_connect(m_ssl);
    }
    if (rc == 1) return true;
    const int err = SSL_get_error(m_ssl, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // Each retry waits only on what the single deadline leaves, so the whole handshake fits in
      // timeoutMs, and a timeout reads "TLS handshake timed out".
      if (!WaitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, remainingMs(deadline))) {
        m_error = "TLS handshake " + m_error;
        return false;
      }
      continue;
    }
    // The verify result is checked first so a rejected certificate is reported by its reason
    // rather than as a generic handshake error.
    const long verify = SSL_get_verify_result(m_ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      m_error = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      m_error = errno != 0 ? std::string("TLS handshake: ") + strerror(errno)
                           : "TLS handshake: the server closed the connection";
    } else {
      m_error = "TLS handshake failed: " + tlsErrorText("unknown error");
    }
    return false;
  }
}

long VTransport::Recv(char *buf, size_t len, int timeoutMs) {
  const auto deadline = deadlineIn(timeoutMs);
  // SSL_read takes an int, so a request above INT_MAX returns at most INT_MAX bytes.
  const int want = len > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(len);
  for (;;) {
    if (m_ssl == nullptr) {
      if (!WaitFor(POLLIN, remainingMs(deadline)))
        return m_error == "timed out" ? kTimedOut : kFailed;
      const ssize_t got = recv(m_fd, buf, static_cast<size_t>(want), 0);
      if (got > 0) return got;
      if (got == 0) return kClosed;
      // Readiness can be spurious on a non-blocking socket, so EAGAIN loops back to the poll.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      m_error = std::string("recv: ") + strerror(errno);
      return kFailed;
    }
    int got = 0;
    {
      SigpipeGuard guard;  // a read may have to send (renegotiation, alerts)
      ERR_clear_error();
      got = SSL_read(m_ssl, buf, want);
    }
    if (got > 0) return got;
    const int err = SSL_get_error(m_ssl, got);
    // With the unexpected-EOF option set, a bare TCP close also arrives here as kClosed.
    if (err == SSL_ERROR_ZERO_RETURN) return kClosed;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, remainingMs(deadline))) {
        return m_error == "timed out" ? kTimedOut : kFailed;
      }
      continue;
    }
    // When OpenSSL queued nothing, errno's text is used instead.
    m_error = "TLS receive failed: " + tlsErrorText(strerror(errno));
    return kFailed;
  }
}

bool VTransport::SendAll(const char *data, size_t len, int timeoutMs) {
  const auto deadline = deadlineIn(timeoutMs);
  size_t sent = 0;
  while (sent < len) {
    const size_t left = len - sent;
    if (m_ssl == nullptr) {
      // MSG_NOSIGNAL: a peer that closed early must not kill us with SIGPIPE.
      const ssize_t n = send(m_fd, data + sent, left, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      // A send returning 0 falls through to the failure below.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!WaitFor(POLLOUT, remainingMs(deadline))) return false;
        continue;
      }
      m_error = n == 0 ? "send: nothing sent" : std::string("send: ") + strerror(errno);
      return false;
    }
    const int want = left > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
    int n = 0;
    {
      SigpipeGuard guard;
      ERR_clear_error();
      // After a WANT result the write is retried with the same pointer and length, since sent has
      // not moved, as OpenSSL requires.
      n = SSL_write(m_ssl, data + sent, want);
    }
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    const int err = SSL_get_error(m_ssl, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, remainingMs(deadline))) {
        return false;
      }
      continue;
    }
    m_error = "TLS send failed: " + tlsErrorText(strerror(errno));
    return false;
  }
  return true;
}

bool VTransport::HasPending() {
  if (m_ssl == nullptr) {
    char c;
    // The peek leaves the byte in place; a closed stream or an empty buffer both give false.
    return recv(m_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
  // Bytes already decrypted inside OpenSSL's buffer are invisible to a socket peek, so they are
  // checked first.
  if (SSL_pending(m_ssl) > 0) return true;
  char c;
  SigpipeGuard guard;
  ERR_clear_error();
  // The peek may decrypt a record waiting on the socket; its errors, such as WANT_READ, only mean
  // "nothing now" and are cleared.
  const int n = SSL_peek(m_ssl, &c, 1);  // the socket is non-blocking: never waits
  ERR_clear_error();
  return n > 0;
}
