// A manager on 127.0.0.1 with a recording handler, and blocking loopback
// clients, for the network layer's socket tests.
#ifndef TESTS_NET_NET_FIXTURE_H
#define TESTS_NET_NET_FIXTURE_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "vlweb.h"

namespace nettest {

// One delivered event: which connection, which event, during which poll.
struct Event {
  mg_connection *c;
  int ev;
  int poll;
  int count;  // MG_EV_RECV/MG_EV_SEND byte count, else 0
};

// Records every event of the connections whose handler is Recorder::Handler;
// the manager's user_data points at the recorder. `on_event` runs after the
// event is recorded, inside the handler.
struct Recorder {
  std::vector<Event> events;
  int poll_no = 0;
  std::function<void(mg_connection *, int, void *)> on_event;

  static void Handler(mg_connection *c, int ev, void *ev_data) {
    Recorder *r = static_cast<Recorder *>(c->mgr->user_data);
    int count = (ev == MG_EV_RECV || ev == MG_EV_SEND) ? *static_cast<int *>(ev_data) : 0;
    r->events.push_back({c, ev, r->poll_no, count});
    if (r->on_event) r->on_event(c, ev, ev_data);
  }

  // The event numbers `c` received, in order.
  std::vector<int> Of(const mg_connection *c) const {
    std::vector<int> out;
    for (const Event &e : events)
      if (e.c == c) out.push_back(e.ev);
    return out;
  }
  // The event numbers `c` received during poll `n`.
  std::vector<int> Of(const mg_connection *c, int n) const {
    std::vector<int> out;
    for (const Event &e : events)
      if (e.c == c && e.poll == n) out.push_back(e.ev);
    return out;
  }
  // The first connection that got MG_EV_ACCEPT after `skip` earlier ones.
  mg_connection *Accepted(size_t skip = 0) const {
    for (const Event &e : events)
      if (e.ev == MG_EV_ACCEPT && skip-- == 0) return e.c;
    return nullptr;
  }
};

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override { mg_mgr_init(&mgr_, &rec_); }
  void TearDown() override {
    if (!freed_) mg_mgr_free(&mgr_);
    for (int fd : clients_) close(fd);
  }

  // A listener on 127.0.0.1 with an ephemeral port; port() gives the port.
  mg_connection *Listen() {
    const char *err = nullptr;
    mg_bind_opts opts{};
    opts.error_string = &err;
    listener_ = mg_bind_opt(&mgr_, "127.0.0.1:0", Recorder::Handler, opts);
    EXPECT_NE(listener_, nullptr) << (err ? err : "");
    return listener_;
  }
  int port() const { return ntohs(listener_->sa.sin_port); }

  // A blocking client connected to the listener (the connect completes in
  // the kernel; the manager accepts it at its next poll).
  int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, (sockaddr *)&sa, sizeof(sa)), 0);
    clients_.push_back(fd);
    return fd;
  }

  // One poll, counted by the recorder.
  time_t Poll(int timeout_ms = 0) {
    rec_.poll_no++;
    return mg_mgr_poll(&mgr_, timeout_ms);
  }

  // Polls (10 ms waits) until `cond` holds; false after `seconds`.
  bool PollUntil(const std::function<bool()> &cond, double seconds = 5) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Poll(10);
    }
    return true;
  }

  // Reads from client `fd` (made non-blocking) while polling, until the peer
  // closes; returns everything read. Stops after `seconds`.
  std::string ReadToEof(int fd, double seconds = 5) {
    std::string got;
    bool eof = false;
    PollUntil(
        [&] {
          char buf[4096];
          ssize_t n;
          while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) got.append(buf, (size_t)n);
          if (n == 0) eof = true;
          return eof;
        },
        seconds);
    EXPECT_TRUE(eof) << "peer never closed";
    return got;
  }

  mg_mgr mgr_{};
  Recorder rec_;
  mg_connection *listener_ = nullptr;
  std::vector<int> clients_;
  bool freed_ = false;
};

}  // namespace nettest

#endif  // TESTS_NET_NET_FIXTURE_H
