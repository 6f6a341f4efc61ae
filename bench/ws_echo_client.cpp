// WebSocket echo load: one connection to a server that echoes every message
// (tests/net/http_test_server), `window` messages of `size` bytes in flight,
// for `seconds`. Prints messages/s and MB/s of payload echoed.
//
//   ws_echo_client PORT SIZE [SECONDS=5] [WINDOW=1]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

// Loops because send may accept fewer bytes than asked; an error or a zero return gives false with
// part of the data already sent.
static bool SendAll(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t k = send(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= (size_t)k;
  }
  return true;
}

// Blocks until exactly n bytes have arrived; an error or the peer closing (recv returns 0) gives
// false, and bytes already read stay in the buffer.
static bool RecvAll(int fd, char *p, size_t n) {
  while (n > 0) {
    ssize_t k = recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= (size_t)k;
  }
  return true;
}

// A masked binary frame, as a client must send it (RFC 6455 section 5.3).
static std::string MakeFrame(size_t size) {
  // 0x82 sets FIN and opcode 2 (binary), so each message is one whole frame.
  std::string f(1, (char)0x82);
  if (size < 126) {
    // Up to 125 bytes fit in the 7-bit length, with 0x80 as the mask bit; e.g. size 100 gives
    // 0xE4.
    f += (char)(0x80 | size);
  } else if (size < 65536) {
    // 126 to 65535 bytes use a 2-byte big-endian length; e.g. 1000 gives 0x03 0xE8.
    f += (char)(0x80 | 126);
    f += (char)(size >> 8);
    f += (char)size;
  } else {
    f += (char)(0x80 | 127);
    for (int i = 7; i >= 0; i--) f += (char)((uint64_t)size >> (8 * i));
  }
  const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append((const char *)key, 4);
  // The payload cycles 'a' to 'z', and each byte is XORed with key[i % 4], so the server unmasks
  // it back to the letters.
  for (size_t i = 0; i < size; i++) f += (char)(('a' + i % 26) ^ key[i % 4]);
  return f;
}

// Reads one unmasked server frame; returns its payload length or -1.
static long ReadFrame(int fd, std::vector<char> &buf) {
  unsigned char h[10];
  if (!RecvAll(fd, (char *)h, 2)) return -1;
  // Server frames carry no mask bit and no mask key, so the payload follows the length directly.
  uint64_t len = h[1] & 0x7f;
  if (len == 126) {
    if (!RecvAll(fd, (char *)h + 2, 2)) return -1;
    len = (uint64_t)h[2] << 8 | h[3];
  } else if (len == 127) {
    if (!RecvAll(fd, (char *)h + 2, 8)) return -1;
    len = 0;
    for (int i = 0; i < 8; i++) len = len << 8 | h[2 + i];
  }
  // The buffer only grows, so it is reused across frames without reallocating.
  if (buf.size() < len) buf.resize(len);
  if (!RecvAll(fd, buf.data(), len)) return -1;
  // The opcode is checked only after the payload is read, so any non-binary frame ends the run
  // with -1.
  if ((h[0] & 0x0f) != 0x02) return -1;  // pings would show up here; none in a busy run
  return (long)len;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PORT SIZE [SECONDS] [WINDOW]\n", argv[0]);
    return 2;
  }
  int port = atoi(argv[1]);
  size_t size = strtoul(argv[2], nullptr, 10);
  double seconds = argc > 3 ? atof(argv[3]) : 5;
  int window = argc > 4 ? atoi(argv[4]) : 1;

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
    perror("connect");
    return 1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  const char req[] =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  SendAll(fd, req, sizeof(req) - 1);
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && RecvAll(fd, &c, 1)) head += c;
  if (head.rfind("HTTP/1.1 101 ", 0) != 0) {
    fprintf(stderr, "handshake failed: %s\n", head.c_str());
    return 1;
  }

  std::string frame = MakeFrame(size);
  std::vector<char> buf;
  long sent = 0, received = 0;
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::duration<double>(seconds);
  // Puts window frames in flight before the first read; each echo then triggers one new send, so
  // window stays constant.
  for (; sent < window; sent++) SendAll(fd, frame.data(), frame.size());
  while (true) {
    long n = ReadFrame(fd, buf);
    if (n != (long)size) {
      fprintf(stderr, "bad echo (%ld bytes)\n", n);
      return 1;
    }
    received++;
    // After the deadline nothing more is sent, but reading goes on until received equals sent, so
    // the elapsed time includes draining the frames still in flight.
    if (std::chrono::steady_clock::now() >= deadline) {
      if (received == sent) break;
      continue;  // drain what is in flight
    }
    SendAll(fd, frame.data(), frame.size());
    sent++;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Counts payload bytes only; e.g. 10000 messages of 1000 bytes in 2 s give 5.00 MB/s.
  printf("size %zu window %d: %ld messages in %.2f s, %.0f messages/s, %.2f MB/s\n", size, window,
         received, secs, received / secs, received * (double)size / secs / 1e6);
  close(fd);
  return 0;
}
