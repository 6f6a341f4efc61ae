// service_load: round trips against a running component service, and the
// bare cost of starting the sample process component without the service.
//
//   service_load ws   PORT N REQUEST   N requests over one WebSocket, one in flight
//   service_load http PORT N REQUEST   N POST /components on one kept-alive connection
//   service_load fork PROGRAM N        N fork+exec+wait of PROGRAM (no segments)
//   service_load shm  PROGRAM N        the same with both segments made and removed
//                                      around each run, as the service does
//   service_load spawn PROGRAM N       as shm, with posix_spawn instead of fork
//
// Prints one line: "<mode> n=N rt/s=R p50=A us p99=B us".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ShareMem.h"

extern char **environ;

namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void Die(const char *what) {
  perror(what);
  exit(1);
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) Die("connect");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

void SendAll(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, 0);
    if (n <= 0) Die("send");
    off += static_cast<size_t>(n);
  }
}

// Buffered reader over a socket.
struct Reader {
  int fd;
  std::string buf;
  void Fill(size_t n) {
    while (buf.size() < n) {
      char tmp[65536];
      ssize_t r = recv(fd, tmp, sizeof(tmp), 0);
      if (r <= 0) Die("recv");
      buf.append(tmp, static_cast<size_t>(r));
    }
  }
  std::string Take(size_t n) {
    Fill(n);
    std::string out = buf.substr(0, n);
    buf.erase(0, n);
    return out;
  }
  std::string Until(const std::string &end) {
    size_t pos;
    while ((pos = buf.find(end)) == std::string::npos) Fill(buf.size() + 1);
    return Take(pos + end.size());
  }
};

// One masked text frame (RFC 6455 section 5.2).
std::string TextFrame(const std::string &text) {
  std::string f = "\x81";
  if (text.size() < 126) {
    f += static_cast<char>(0x80 | text.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(text.size() >> 8);
    f += static_cast<char>(text.size() & 0xFF);
  }
  f += std::string("\0\0\0\0", 4);  // a zero mask leaves the payload as it is
  return f + text;
}

// Payload of the next frame from the server (never masked).
std::string ReadFrame(Reader &r) {
  std::string h = r.Take(2);
  uint64_t len = static_cast<unsigned char>(h[1]) & 0x7F;
  if (len == 126) {
    std::string e = r.Take(2);
    len = (static_cast<unsigned char>(e[0]) << 8) | static_cast<unsigned char>(e[1]);
  } else if (len == 127) {
    std::string e = r.Take(8);
    len = 0;
    for (char c : e) len = (len << 8) | static_cast<unsigned char>(c);
  }
  return r.Take(static_cast<size_t>(len));
}

void Report(const char *mode, std::vector<double> &lat, double total) {
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) { return lat[static_cast<size_t>(p * (lat.size() - 1))] * 1e6; };
  printf("%s n=%zu rt/s=%.0f p50=%.0f us p99=%.0f us\n", mode, lat.size(), lat.size() / total,
         pct(0.50), pct(0.99));
}

void RunWebsocket(int port, int n, const std::string &request) {
  int fd = Connect(port);
  Reader r{fd, ""};
  SendAll(fd,
          "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  r.Until("\r\n\r\n");
  const std::string frame = TextFrame(request);
  std::vector<double> lat;
  double start = Now();
  for (int i = 0; i < n; ++i) {
    double t = Now();
    SendAll(fd, frame);
    // Progress frames first; the result frame ends the round trip.
    while (ReadFrame(r).find("\"rsp_type\":\t\"return\"") == std::string::npos) {
    }
    lat.push_back(Now() - t);
  }
  Report("ws", lat, Now() - start);
  close(fd);
}

void RunHttp(int port, int n, const std::string &request) {
  int fd = Connect(port);
  Reader r{fd, ""};
  const std::string msg = "POST /components HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(request.size()) + "\r\n\r\n" + request;
  std::vector<double> lat;
  double start = Now();
  for (int i = 0; i < n; ++i) {
    double t = Now();
    SendAll(fd, msg);
    std::string head = r.Until("\r\n\r\n");
    size_t cl = head.find("Content-Length: ");
    if (cl == std::string::npos) Die("no Content-Length");
    r.Take(strtoul(head.c_str() + cl + 16, nullptr, 10));
    lat.push_back(Now() - t);
  }
  Report("http", lat, Now() - start);
  close(fd);
}

void RunFork(const char *program, int n, bool segments, bool spawn) {
  const char *slash = strrchr(program, '/');
  const char *name = slash ? slash + 1 : program;
  std::vector<double> lat;
  double start = Now();
  for (int i = 0; i < n; ++i) {
    double t = Now();
    ShareMem param(program, kParamSegmentId, false), result(program, kResultSegmentId, false);
    if (segments) {
      char *p = param.Create(1);
      if (p == nullptr || result.Create(kResultBufferSize) == nullptr) Die("segments");
      p[0] = '\0';
    }
    pid_t pid = 0;
    if (spawn) {
      char *args[] = {const_cast<char *>(name), const_cast<char *>(program), nullptr};
      if (posix_spawn(&pid, program, nullptr, nullptr, args, environ) != 0) Die("posix_spawn");
    } else if ((pid = fork()) == 0) {
      // Without segments the program reports its missing parameters; quiet.
      if (!segments) freopen("/dev/null", "w", stderr);
      execl(program, name, program, static_cast<char *>(nullptr));
      _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
    param.Delete();
    result.Delete();
    lat.push_back(Now() - t);
  }
  Report(spawn ? "spawn+segments" : segments ? "fork+segments" : "fork", lat, Now() - start);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s ws|http PORT N REQUEST | fork|shm|spawn PROGRAM N\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  int n = atoi(argv[3]);
  if ((mode == "ws" || mode == "http") && argc >= 5) {
    (mode == "ws" ? RunWebsocket : RunHttp)(atoi(argv[2]), n, argv[4]);
  } else if (mode == "fork" || mode == "shm" || mode == "spawn") {
    RunFork(argv[2], n, mode != "fork", mode == "spawn");
  } else {
    fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
  }
  return 0;
}
