// Echo benchmark of the network layer's poll loop.
//
// A manager on 127.0.0.1 echoes everything it receives. A client thread
// opens N loopback connections and keeps one message in flight on each
// (send, wait for the whole echo, send again). Reports, per N and message
// size, the polls per second of the manager and the bytes per second echoed;
// then the polls per second over N idle connections (the loop's fixed cost),
// and the cost of one append to a growing buffer.
//
//   net_echo [seconds-per-run (default 3)] [N...]
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vlweb.h"

namespace {

using Clock = std::chrono::steady_clock;

int g_accepted = 0;

void EchoHandler(struct mg_connection *c, int ev, void *) {
  if (ev == MG_EV_ACCEPT) {
    g_accepted++;
  } else if (ev == MG_EV_RECV) {
    mg_send(c, c->recv_mbuf.buf, (int)c->recv_mbuf.len);
    mbuf_remove(&c->recv_mbuf, c->recv_mbuf.len);
  }
}

int ConnectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

struct Result {
  double polls_per_s;
  double bytes_per_s;
};

// One run: n connections, `msg` bytes per message, `seconds` of traffic.
Result RunEcho(int n, size_t msg, double seconds, bool idle) {
  struct mg_mgr mgr;
  mg_mgr_init(&mgr, nullptr);
  struct mg_connection *lc = mg_bind(&mgr, "127.0.0.1:0", EchoHandler);
  if (lc == nullptr) {
    fprintf(stderr, "bind failed\n");
    exit(1);
  }
  int port = ntohs(lc->sa.sin_port);
  g_accepted = 0;

  std::vector<int> fds;
  for (int i = 0; i < n; i++) {
    int fd = ConnectTo(port);
    if (fd < 0) {
      fprintf(stderr, "connect %d failed: %s\n", i, strerror(errno));
      exit(1);
    }
    fds.push_back(fd);
    while (g_accepted <= i) mg_mgr_poll(&mgr, 1);  // one accept per poll
  }

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> echoed{0};
  std::thread client;
  if (!idle) {
    client = std::thread([&] {
      std::string out(msg, 'e');
      std::vector<size_t> pending(fds.size(), 0);  // echo bytes still due per connection
      std::vector<struct pollfd> pfds(fds.size());
      std::vector<char> in(64 * 1024);
      for (size_t i = 0; i < fds.size(); i++) {
        pfds[i].fd = fds[i];
        pfds[i].events = POLLIN;
        if (send(fds[i], out.data(), msg, 0) == (ssize_t)msg) pending[i] = msg;
      }
      uint64_t local = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (poll(pfds.data(), pfds.size(), 50) <= 0) continue;
        for (size_t i = 0; i < pfds.size(); i++) {
          if (!(pfds[i].revents & POLLIN)) continue;
          ssize_t r = recv(fds[i], in.data(), in.size(), MSG_DONTWAIT);
          if (r <= 0) continue;
          local += (uint64_t)r;
          pending[i] -= (size_t)r;
          if (pending[i] == 0 && send(fds[i], out.data(), msg, 0) == (ssize_t)msg) {
            pending[i] = msg;
          }
        }
        echoed.store(local, std::memory_order_relaxed);
      }
    });
  }

  uint64_t polls = 0;
  uint64_t start_bytes = echoed.load();
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    mg_mgr_poll(&mgr, idle ? 0 : 1);
    polls++;
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  uint64_t bytes = echoed.load() - start_bytes;
  stop = true;
  if (client.joinable()) client.join();
  for (int fd : fds) close(fd);
  mg_mgr_free(&mgr);
  return {polls / elapsed, bytes / elapsed};
}

// Nanoseconds per 1-byte mbuf_append over `count` appends to one buffer:
// constant across counts when growth is geometric.
double AppendCost(size_t count) {
  struct mbuf mb;
  mbuf_init(&mb, 0);
  auto start = Clock::now();
  for (size_t i = 0; i < count; i++) mbuf_append(&mb, "a", 1);
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  if (mb.len != count) abort();
  mbuf_free(&mb);
  return ns / (double)count;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 3.0;
  std::vector<int> ns;
  for (int i = 2; i < argc; i++) ns.push_back(atoi(argv[i]));
  if (ns.empty()) ns = {1, 10, 100, 1000};

  // Two descriptors per connection live in this process.
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }

  printf("%-6s %-8s %14s %14s\n", "conns", "msg", "polls/s", "MB/s echoed");
  for (int n : ns) {
    for (size_t msg : {(size_t)64, (size_t)16384}) {
      Result r = RunEcho(n, msg, seconds, false);
      printf("%-6d %-8zu %14.0f %14.2f\n", n, msg, r.polls_per_s, r.bytes_per_s / 1e6);
      fflush(stdout);
    }
  }
  for (int n : ns) {
    Result r = RunEcho(n, 0, seconds, true);
    printf("%-6d %-8s %14.0f %14s\n", n, "idle", r.polls_per_s, "-");
    fflush(stdout);
  }
  for (size_t count : {(size_t)100000, (size_t)1000000, (size_t)10000000, (size_t)100000000}) {
    printf("mbuf_append x %-10zu %8.2f ns per 1-byte append\n", count, AppendCost(count));
  }
  return 0;
}
