// The poll loop over real loopback sockets: event order, per-poll limits,
// closing rules, timers, the control pair and broadcast, socket addresses.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal.h"
#include "net_fixture.h"
#include "vlweb.h"

namespace {

using nettest::NetTest;
using nettest::Recorder;
using Events = std::vector<int>;

// An ASSERT inside a void helper returns only from the helper, so the calling test goes on after a
// short send.
void SendAll(int fd, const std::string &s) {
  ASSERT_EQ(send(fd, s.data(), s.size(), 0), (ssize_t)s.size());
}

TEST_F(NetTest, EventsOfOnePollComeInTheirFixedOrder) {
  ASSERT_NE(Listen(), nullptr);
  rec_.on_event = [](mg_connection *c, int ev, void *) {
    if (ev == MG_EV_ACCEPT) {
      mg_printf(c, "hello ");
      // A timer set to the current time is already due at the next poll.
      mg_set_timer(c, mg_time());  // due at once
    } else if (ev == MG_EV_RECV) {
      mg_send(c, c->recv_mbuf.buf, (int)c->recv_mbuf.len);
      mbuf_remove(&c->recv_mbuf, c->recv_mbuf.len);
    }
  };
  int fd = Connect();
  SendAll(fd, "ping");

  Poll();  // the listener's turn accepts; the new connection waits for the next poll
  mg_connection *c = rec_.Accepted();
  ASSERT_NE(c, nullptr);
  // In its first poll the new connection gets only its accept; the listener gets just its own
  // MG_EV_POLL.
  EXPECT_EQ(rec_.Of(c, 1), (Events{MG_EV_ACCEPT}));
  EXPECT_EQ(rec_.Of(listener_, 1), (Events{MG_EV_POLL}));

  Poll();
  // Within one poll the order is receive, send, poll, timer: the echoed "ping" and the "hello "
  // queued at accept go out before the timer fires.
  EXPECT_EQ(rec_.Of(c, 2), (Events{MG_EV_RECV, MG_EV_SEND, MG_EV_POLL, MG_EV_TIMER}));
  EXPECT_EQ(c->ev_timer_time, 0) << "a fired timer is cleared";

  char buf[64];
  ssize_t n = recv(fd, buf, sizeof(buf), 0);
  // recv may return -1 or 0, so the length is guarded before building the string.
  EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "hello ping");

  close(fd);
  // fd is already closed by hand, so it is dropped from the fixture's client list.
  clients_.clear();
  ASSERT_TRUE(PollUntil([&] { return !rec_.Of(c).empty() && rec_.Of(c).back() == MG_EV_CLOSE; }));
  // The last recorded event is c's close, so its poll number picks out the poll in which the end
  // of stream was seen.
  int last = rec_.events.back().poll;
  EXPECT_EQ(rec_.Of(c, last), (Events{MG_EV_POLL, MG_EV_CLOSE}))
      << "end of stream: the connection still gets its poll, then closes";
}

TEST_F(NetTest, OnePollAcceptsEveryPendingConnectionAndReadsUpTo64KiB) {
  ASSERT_NE(Listen(), nullptr);
  int fd = Connect();
  // Two more clients without data, so three connections are pending at the first poll.
  Connect();
  Connect();
  SendAll(fd, std::string(100000, 'r'));

  Poll();
  // Accepted takes a zero-based index: indexes 0 to 2 exist after one poll and nothing at index 3.
  EXPECT_NE(rec_.Accepted(2), nullptr) << "every pending connection in one poll";
  EXPECT_EQ(rec_.Accepted(3), nullptr);

  // The data client was accepted first.
  mg_connection *c = rec_.Accepted(0);
  // 100000 bytes take more than one MG_TCP_RECV_SIZE read, so several MG_EV_RECV events are
  // expected.
  ASSERT_TRUE(PollUntil([&] { return c->recv_mbuf.len == 100000; }));
  std::vector<int> reads;
  for (const auto &e : rec_.events)
    if (e.c == c && e.ev == MG_EV_RECV) reads.push_back(e.count);
  ASSERT_GE(reads.size(), 2u);
  for (int r : reads) EXPECT_LE(r, MG_TCP_RECV_SIZE);
  // The first read finds far more waiting than the limit, so it is expected to take exactly one
  // full MG_TCP_RECV_SIZE.
  EXPECT_EQ(reads[0], MG_TCP_RECV_SIZE);
}

// A burst of connects larger than one poll's accepts: all are queued by the
// backlog and all are served.
TEST_F(NetTest, BurstOf200ConnectsIsAllServed) {
  ASSERT_NE(Listen(), nullptr);
  rec_.on_event = [](mg_connection *c, int ev, void *) {
    if (ev == MG_EV_RECV) {
      mg_send(c, c->recv_mbuf.buf, (int)c->recv_mbuf.len);
      mbuf_remove(&c->recv_mbuf, c->recv_mbuf.len);
    }
  };
  std::vector<int> fds;
  for (int i = 0; i < 200; i++) {
    // Each client connects and sends at once, so the listener's backlog holds all 200 before the
    // first poll.
    int fd = Connect();
    SendAll(fd, "k");
    fds.push_back(fd);
  }
  size_t answered = 0;
  EXPECT_TRUE(PollUntil(
      [&] {
        for (int &fd : fds) {
          char ch;
          // MSG_DONTWAIT keeps an unanswered client from blocking the predicate; an answered one
          // is set to -1 so it is counted once.
          if (fd != -1 && recv(fd, &ch, 1, MSG_DONTWAIT) == 1) {
            answered++;
            fd = -1;
          }
        }
        return answered == fds.size();
      },
      20));
  EXPECT_EQ(answered, 200u);
}

// The answer a request handler queues leaves in the same poll.
TEST_F(NetTest, AnswerIsWrittenInThePollThatReadTheRequest) {
  ASSERT_NE(Listen(), nullptr);
  // With the HTTP protocol set, the accepted connection is expected to report MG_EV_HTTP_REQUEST.
  mg_set_protocol_http_websocket(listener_);
  rec_.on_event = [](mg_connection *c, int ev, void *) {
    if (ev == MG_EV_HTTP_REQUEST) mg_printf(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  };
  int fd = Connect();
  // Waiting for the accept first keeps the request's poll apart from the poll that accepted it.
  ASSERT_TRUE(PollUntil([&] { return rec_.Accepted() != nullptr; }));
  mg_connection *c = rec_.Accepted();
  SendAll(fd, "GET / HTTP/1.1\r\n\r\n");
  int request_poll = -1;
  ASSERT_TRUE(PollUntil([&] {
    for (const auto &e : rec_.events)
      if (e.c == c && e.ev == MG_EV_HTTP_REQUEST) request_poll = e.poll;
    return request_poll != -1;
  }));
  // MG_EV_SEND comes after MG_EV_HTTP_REQUEST in the same poll, so the response queued by the
  // handler has already been written.
  EXPECT_EQ(rec_.Of(c, request_poll),
            (Events{MG_EV_RECV, MG_EV_HTTP_REQUEST, MG_EV_SEND, MG_EV_POLL}));
  char buf[64];
  // MSG_DONTWAIT: the response must already be waiting when this poll returns.
  ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0),
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

// An idle connection gets MG_EV_POLL only in the once-a-second polls; one
// with a timer set gets it in every poll.
TEST_F(NetTest, IdleConnectionGetsPollEventsAtMostOnceASecond) {
  ASSERT_NE(Listen(), nullptr);
  Connect();
  Connect();
  ASSERT_TRUE(PollUntil([&] { return rec_.Accepted(1) != nullptr; }));
  mg_connection *idle = rec_.Accepted(0), *timed = rec_.Accepted(1);
  // An hour ahead, this timer never fires during the test; it only marks the connection as having
  // one.
  mg_set_timer(timed, mg_time() + 3600);
  // One poll before counting starts, so the events from setup fall before `before`.
  Poll();
  size_t before = rec_.events.size();
  int polls = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    Poll(20);
    polls++;
  }
  int idle_polls = 0, timed_polls = 0;
  for (size_t i = before; i < rec_.events.size(); i++) {
    if (rec_.events[i].ev != MG_EV_POLL) continue;
    if (rec_.events[i].c == idle) idle_polls++;
    if (rec_.events[i].c == timed) timed_polls++;
  }
  // A two-second window can touch at most three whole-second boundaries, hence at most 3 idle
  // polls.
  EXPECT_LE(idle_polls, 3) << "over " << polls << " polls";
  EXPECT_GE(idle_polls, 1);
  // The connection with a timer gets MG_EV_POLL in every one of the counted polls.
  EXPECT_EQ(timed_polls, polls);
}

// Hooks for time limits and for pausing a listener.
TEST_F(NetTest, DeadlineClosesAndPausedListenerAcceptsNothing) {
  ASSERT_NE(Listen(), nullptr);
  int fd = Connect();
  ASSERT_TRUE(PollUntil([&] { return rec_.Accepted() != nullptr; }));
  mg_connection *c = rec_.Accepted();
  // A deadline one second in the past makes the loop close the connection; the client reads end of
  // stream with no data.
  mg_sock_set_deadline(c, mg_time() - 1);
  EXPECT_EQ(ReadToEof(fd), "");
  EXPECT_EQ(rec_.Of(c).back(), MG_EV_CLOSE);

  mg_sock_pause_listener(listener_, 1);
  Connect();
  // Five short polls with the listener paused: the new client stays in the backlog.
  for (int i = 0; i < 5; i++) Poll(10);
  EXPECT_EQ(rec_.Accepted(1), nullptr);
  mg_sock_pause_listener(listener_, 0);
  // Once resumed, the connection waiting in the backlog is accepted.
  EXPECT_TRUE(PollUntil([&] { return rec_.Accepted(1) != nullptr; }));
}

TEST_F(NetTest, HalfClosedPeerGetsItsQueuedResponseThenTheClose) {
  ASSERT_NE(Listen(), nullptr);
  rec_.on_event = [](mg_connection *c, int ev, void *) {
    if (ev == MG_EV_RECV) {
      mg_printf(c, "response:%.*s;", (int)c->recv_mbuf.len, c->recv_mbuf.buf);
      mbuf_remove(&c->recv_mbuf, c->recv_mbuf.len);
    }
  };
  int fd = Connect();
  SendAll(fd, "request");
  // Closing only the client's write side: the server reads "request" and then end of stream while
  // the client can still read.
  ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
  // The reply queued on MG_EV_RECV arrives before the close, so end of stream does not throw away
  // queued output.
  EXPECT_EQ(ReadToEof(fd), "response:request;");
  mg_connection *c = rec_.Accepted();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(rec_.Of(c).back(), MG_EV_CLOSE);
}

// End of stream stays readable; a loop that kept watching it would return
// at once from every wait while the response is stuck behind a peer that
// does not read.
TEST_F(NetTest, HalfClosedPeerThatDoesNotReadLetsTheLoopWait) {
  ASSERT_NE(Listen(), nullptr);
  // static so the captureless handler can reach it.
  static const std::string big(16 * 1024 * 1024, 'h');  // more than the socket buffers
  rec_.on_event = [](mg_connection *c, int ev, void *) {
    if (ev == MG_EV_RECV) {
      mbuf_remove(&c->recv_mbuf, c->recv_mbuf.len);
      mg_send(c, big.data(), (int)big.size());
    }
  };
  int fd = Connect();
  SendAll(fd, "request");
  ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
  // Waits until the connection is marked to close after sending, that is, after the end of stream
  // was read and the queue is still full.
  ASSERT_TRUE(PollUntil([&] {
    mg_connection *c = rec_.Accepted();
    return c != nullptr && (c->flags & MG_F_SEND_AND_CLOSE);
  }));

  // Now only the peer's reading can make progress. Each wait of 100 ms should
  // run to its end: a generous bound, since load only lowers the count.
  int polls = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (std::chrono::steady_clock::now() < end) {
    Poll(100);
    polls++;
  }
  // Each Poll(100) that waits its full time allows about 5 polls in 500 ms; 50 or more would mean
  // the waits were returning at once.
  EXPECT_LT(polls, 50);

  std::string got = ReadToEof(fd, 20);
  EXPECT_EQ(got.size(), big.size());
}

TEST_F(NetTest, SendAndCloseWithEmptyBufferClosesAtTheEndOfThatPoll) {
  ASSERT_NE(Listen(), nullptr);
  rec_.on_event = [](mg_connection *c, int ev, void *) {
    // Only accepted connections have a listener, so the flag is never set on the listening
    // connection itself.
    if (ev == MG_EV_POLL && c->listener != nullptr) c->flags |= MG_F_SEND_AND_CLOSE;
  };
  int fd = Connect();
  Poll();
  mg_connection *c = rec_.Accepted();
  ASSERT_NE(c, nullptr);
  // In this second poll the accepted connection gets its first MG_EV_POLL, which sets the flag;
  // nothing is queued, so it closes before the poll ends.
  Poll();
  EXPECT_EQ(rec_.Of(c, 2), (Events{MG_EV_POLL, MG_EV_CLOSE}));
  EXPECT_EQ(ReadToEof(fd), "");
}

TEST_F(NetTest, SendAndCloseWaitsForTheQueueToDrain) {
  ASSERT_NE(Listen(), nullptr);
  // More than the socket buffers hold, so it takes several write-ready polls.
  static const std::string big(4 * 1024 * 1024, 'b');
  rec_.on_event = [](mg_connection *c, int ev, void *) {
    if (ev == MG_EV_ACCEPT) {
      mg_send(c, big.data(), (int)big.size());
      // The flag is set right after queuing 4 MiB, so the close must wait until all of it is
      // written.
      c->flags |= MG_F_SEND_AND_CLOSE;
    }
  };
  int fd = Connect();
  std::string got = ReadToEof(fd, 20);
  EXPECT_EQ(got.size(), big.size());
  // Content as well as size must match, so no part was dropped or reordered before the close.
  EXPECT_TRUE(got == big);
}

// A full receive buffer stops reading from that socket (the kernel's
// window then holds the peer back) until the handler consumes.
TEST_F(NetTest, FullReceiveBufferPausesReadingUntilConsumed) {
  ASSERT_NE(Listen(), nullptr);
  int fd = Connect();
  ASSERT_TRUE(PollUntil([&] { return rec_.Accepted() != nullptr; }));
  mg_connection *c = rec_.Accepted();
  // The limit is set before any data is sent, so the first read is already capped at 10 bytes.
  c->recv_mbuf_limit = 10;
  SendAll(fd, std::string(25, 'q'));
  ASSERT_TRUE(PollUntil([&] { return c->recv_mbuf.len == 10; }));
  // Five more polls with the buffer full must read nothing further.
  for (int i = 0; i < 5; i++) Poll(10);
  EXPECT_EQ(c->recv_mbuf.len, 10u);
  // Consuming 10 bytes lets reading resume: 25 bytes arrive as 10, 10 and 5.
  mbuf_remove(&c->recv_mbuf, 10);
  ASSERT_TRUE(PollUntil([&] { return c->recv_mbuf.len == 10; }));
  mbuf_remove(&c->recv_mbuf, 10);
  ASSERT_TRUE(PollUntil([&] { return c->recv_mbuf.len == 5; }));
  for (const auto &e : rec_.events)
    if (e.ev == MG_EV_RECV) {
      // No single read went over the limit.
      EXPECT_LE(e.count, 10);
    }
}

TEST_F(NetTest, CloseImmediatelyDropsQueuedOutputAndStopsEvents) {
  ASSERT_NE(Listen(), nullptr);
  rec_.on_event = [](mg_connection *c, int ev, void *) {
    if (ev == MG_EV_RECV) {
      mg_printf(c, "never sent");
      // A time of 1 is long past, so the timer is due; the immediate close must still come first.
      mg_set_timer(c, 1);  // long due
      c->flags |= MG_F_CLOSE_IMMEDIATELY;
    }
  };
  int fd = Connect();
  SendAll(fd, "x");
  EXPECT_EQ(ReadToEof(fd), "");
  mg_connection *c = rec_.Accepted();
  // Exactly these three events: no MG_EV_SEND, MG_EV_POLL or MG_EV_TIMER after the flag is set.
  EXPECT_EQ(rec_.Of(c), (Events{MG_EV_ACCEPT, MG_EV_RECV, MG_EV_CLOSE}));
}

TEST_F(NetTest, DueTimerShortensTheWait) {
  ASSERT_NE(Listen(), nullptr);
  // A first poll before the timer is set, so the listener's second poll is the one being timed.
  Poll();
  mg_set_timer(listener_, mg_time() + 0.2);
  auto start = std::chrono::steady_clock::now();
  Poll(3000);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Generous bounds: only "shortened well below 3 s" and "not skipped" matter.
  EXPECT_GE(waited, 0.1);
  EXPECT_LT(waited, 2.8);
  // The timer fires in the shortened poll, after that poll's MG_EV_POLL.
  EXPECT_EQ(rec_.Of(listener_, 2), (Events{MG_EV_POLL, MG_EV_TIMER}));
  EXPECT_EQ(listener_->ev_timer_time, 0);
}

TEST_F(NetTest, TimerHandlerMayRearmItsTimer) {
  ASSERT_NE(Listen(), nullptr);
  // static so the captureless handler can write it and the test can read it.
  static double rearmed;
  rec_.on_event = [](mg_connection *c, int ev, void *data) {
    if (ev == MG_EV_TIMER) {
      // The event data is read as a double, and the new timer is set 1000 seconds past it.
      rearmed = *static_cast<double *>(data) + 1000;
      mg_set_timer(c, rearmed);
    }
  };
  mg_set_timer(listener_, mg_time() - 1);
  Poll();
  // A timer set again by its own handler stays set, unlike the plain fired timer that is cleared
  // to 0.
  EXPECT_EQ(listener_->ev_timer_time, rearmed);
}

// An interval timer whose signal interrupts the wait.
void OnAlarm(int) {}

TEST_F(NetTest, InterruptedWaitCountsAsAPollWithoutEvents) {
  ASSERT_NE(Listen(), nullptr);
  struct sigaction sa {
  }, old{};
  // sa is value-initialised, so sa_flags stays zero and only the handler and mask are set.
  sa.sa_handler = OnAlarm;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  struct itimerval it {};
  // it_interval is left zero, so the alarm fires once, 50 ms after arming.
  it.it_value.tv_usec = 50 * 1000;
  ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);
  auto start = std::chrono::steady_clock::now();
  time_t now = Poll(60000);  // nothing happens on the sockets: only the signal ends the wait
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct itimerval off {};
  // The timer is disarmed and the old handler restored before the checks.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  // Poll returns the current time, which is still positive when the wait ends early.
  EXPECT_GT(now, 0);
  EXPECT_LT(waited, 30.0);
  EXPECT_EQ(rec_.Of(listener_, 1), (Events{MG_EV_POLL}));
}

TEST_F(NetTest, FreeClosesEveryConnectionWithACloseEvent) {
  ASSERT_NE(Listen(), nullptr);
  int a = Connect(), b = Connect();
  ASSERT_TRUE(PollUntil([&] { return rec_.Accepted(1) != nullptr; }));
  std::set<mg_connection *> live;
  // mg_next walks every connection; here that is the listener and the two accepted ones.
  for (mg_connection *c = mg_next(&mgr_, nullptr); c != nullptr; c = mg_next(&mgr_, c))
    live.insert(c);
  ASSERT_EQ(live.size(), 3u);

  size_t before = rec_.events.size();
  mg_mgr_free(&mgr_);
  // Marks the manager as already freed, so the fixture does not free it a second time.
  freed_ = true;
  std::multiset<mg_connection *> closed;
  for (size_t i = before; i < rec_.events.size(); i++)
    if (rec_.events[i].ev == MG_EV_CLOSE) closed.insert(rec_.events[i].c);
  // A multiset, so each live connection must get exactly one MG_EV_CLOSE.
  EXPECT_EQ(closed, std::multiset<mg_connection *>(live.begin(), live.end()));
  char ch;
  // recv returning 0 shows each client saw an orderly close of its socket.
  EXPECT_EQ(recv(a, &ch, 1, 0), 0);
  EXPECT_EQ(recv(b, &ch, 1, 0), 0);
}

TEST_F(NetTest, PeerResetClosesWithoutSigpipe) {
  ASSERT_NE(Listen(), nullptr);
  int fd = Connect();
  ASSERT_TRUE(PollUntil([&] { return rec_.Accepted() != nullptr; }));
  mg_connection *c = rec_.Accepted();
  // Linger on with a zero timeout makes close send a reset instead of an orderly end.
  struct linger lg = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  close(fd);  // reset
  clients_.clear();
  // 256 KiB of output makes the server write to the reset socket; with SIGPIPE's default action
  // the test process would be killed.
  std::string data(256 * 1024, 'w');
  mg_send(c, data.data(), (int)data.size());
  EXPECT_TRUE(PollUntil([&] { return !rec_.Of(c).empty() && rec_.Of(c).back() == MG_EV_CLOSE; }));
}

// Socket numbers past select's 1024 limit are watched like any other.
TEST_F(NetTest, SocketNumberedAbove1024IsServed) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  const int high = 1500;
  // The hard limit cannot be raised without privilege, so the test is skipped when it is too low.
  if (rl.rlim_max <= (rlim_t)high) GTEST_SKIP() << "descriptor limit too low";
  struct rlimit raised = rl;
  // Only the soft limit is raised, and only when it would not allow descriptor 1500.
  if (raised.rlim_cur <= (rlim_t)high) raised.rlim_cur = high + 1;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // dup2 moves one end of the pair to 1500, above select's 1024 limit.
  ASSERT_EQ(dup2(sv[0], high), high);
  close(sv[0]);
  mg_connection *c = mg_add_sock(&mgr_, high, Recorder::Handler);
  ASSERT_NE(c, nullptr);
  rec_.on_event = [](mg_connection *nc, int ev, void *) {
    if (ev == MG_EV_RECV) {
      mg_send(nc, nc->recv_mbuf.buf, (int)nc->recv_mbuf.len);
      mbuf_remove(&nc->recv_mbuf, nc->recv_mbuf.len);
    }
  };
  SendAll(sv[1], "echo me");
  std::string got;
  EXPECT_TRUE(PollUntil([&] {
    char buf[64];
    ssize_t n = recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) got.append(buf, (size_t)n);
    // 7 is the length of "echo me".
    return got.size() >= 7;
  }));
  EXPECT_EQ(got, "echo me");
  EXPECT_EQ(c->sock, high) << "served as it is, not renumbered";
  mg_mgr_free(&mgr_);
  freed_ = true;
  close(sv[1]);
  // The old descriptor limits are put back after every descriptor is closed.
  setrlimit(RLIMIT_NOFILE, &rl);
}

TEST_F(NetTest, BroadcastRunsTheCallbackForEveryConnectionOnThePollThread) {
  ASSERT_NE(Listen(), nullptr);
  Connect();
  ASSERT_TRUE(PollUntil([&] { return rec_.Accepted() != nullptr; }));

  // Statics, because the broadcast callback is a captureless lambda.
  static std::vector<std::pair<mg_connection *, std::string>> seen;
  static std::thread::id poll_thread;
  static bool other_thread;
  seen.clear();
  poll_thread = std::this_thread::get_id();
  other_thread = false;
  std::atomic<bool> done{false};
  // The broadcast is sent from another thread while this thread keeps polling.
  std::thread sender([&] {
    char msg[] = "hi";
    mg_broadcast(
        &mgr_,
        [](mg_connection *c, int ev, void *data) {
          if (std::this_thread::get_id() != poll_thread) other_thread = true;
          if (ev == MG_EV_POLL) seen.emplace_back(c, static_cast<char *>(data));
        },
        msg, sizeof(msg));
    done = true;
  });
  // The sender is joined before returned is checked, so the thread never outlives the test.
  bool returned = PollUntil([&] { return done.load(); });
  sender.join();
  ASSERT_TRUE(returned);
  // Two connections, the listener and the accepted one, each see the message as an MG_EV_POLL.
  ASSERT_EQ(seen.size(), 2u);
  // The callback runs in the same order as mg_next walks the connections.
  EXPECT_EQ(seen[0].first, mg_next(&mgr_, nullptr));
  EXPECT_EQ(seen[1].first, mg_next(&mgr_, seen[0].first));
  EXPECT_EQ(seen[0].second, "hi");
  EXPECT_FALSE(other_thread);
}

TEST(SocketPair, BothKindsAreConnectedAndCloseOnExec) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int sp[2];
    // mg_socketpair returns 1 on success, for stream and datagram pairs alike.
    ASSERT_EQ(mg_socketpair(sp, type), 1) << type;
    SendAll(sp[0], "a");
    char ch = 0;
    EXPECT_EQ(recv(sp[1], &ch, 1, 0), 1);
    EXPECT_EQ(ch, 'a');
    SendAll(sp[1], "b");
    EXPECT_EQ(recv(sp[0], &ch, 1, 0), 1);
    EXPECT_EQ(ch, 'b');
    EXPECT_TRUE(fcntl(sp[0], F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(sp[1], F_GETFD) & FD_CLOEXEC);
    close(sp[0]);
    close(sp[1]);
  }
}

// With no descriptor to spare the manager still starts: it gives up on the
// control pair after a few attempts, says so, and polls without it.
TEST(ControlPair, ManagerRunsWithoutItWhenItCannotBeCreated) {
  FILE *log = tmpfile();
  ASSERT_NE(log, nullptr);
  int null_fd = open("/dev/null", O_RDONLY);
  ASSERT_NE(null_fd, -1);
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  struct rlimit low = rl;
  // A low soft limit keeps the loop below cheap: 64 descriptors at most.
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hogs{null_fd};
  // dup until it fails uses up every free descriptor, so mg_mgr_init cannot make its pair.
  for (int fd; (fd = dup(null_fd)) != -1;) hogs.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  // Log output goes to the temporary file, so the warning can be read back below.
  cs_log_set_file(log);
  mg_mgr mgr;
  mg_mgr_init(&mgr, nullptr);
  // Without a pair, both control descriptors are -1.
  EXPECT_EQ(mgr.ctl[0], -1);
  EXPECT_EQ(mgr.ctl[1], -1);
  // Polling still works without the pair.
  EXPECT_GT(mg_mgr_poll(&mgr, 0), 0);
  char msg[] = "x";
  mg_broadcast(
      &mgr, [](mg_connection *, int, void *) {}, msg, sizeof(msg));  // returns
  cs_log_set_file(nullptr);

  // The descriptors are freed and the limit put back before mg_mgr_free.
  for (int fd : hogs) close(fd);
  setrlimit(RLIMIT_NOFILE, &rl);
  mg_mgr_free(&mgr);

  rewind(log);
  char line[256] = {0};
  ASSERT_NE(fgets(line, sizeof(line), log), nullptr);
  // The first log line must mention the control socket pair.
  EXPECT_NE(strstr(line, "control socket pair"), nullptr) << line;
  fclose(log);
}

TEST(SockAddrToStr, FlagsSelectAddressPortOrBoth) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(54321);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  struct Row {
    int flags;
    size_t len;
    const char *want;
  } rows[] = {
      {3, 32, "127.0.0.1:54321"},
      {2, 32, "54321"},
      {1, 32, "127.0.0.1"},
      {0, 32, ""},
      {3 | MG_SOCK_STRINGIFY_REMOTE, 32, "127.0.0.1:54321"},
      {3, 13, "127.0.0.1:54"},  // the port is cut to fit
      {1, 5, ""},               // the address does not fit: nothing at all
      {3, 5, ""},
  };
  for (const Row &r : rows) {
    char buf[32];
    // The buffer is filled with 'Z' first, so a missing terminator shows up as trailing Z's.
    memset(buf, 'Z', sizeof(buf));
    mg_sock_addr_to_str(&sa, buf, r.len, r.flags);
    EXPECT_STREQ(buf, r.want) << "flags " << r.flags << " len " << r.len;
  }
  mg_sock_addr_to_str(&sa, nullptr, 32, 3);  // no buffer: nothing happens
}

TEST_F(NetTest, AcceptedConnectionKnowsItsPeer) {
  ASSERT_NE(Listen(), nullptr);
  int fd = Connect();
  ASSERT_TRUE(PollUntil([&] { return rec_.Accepted() != nullptr; }));
  mg_connection *c = rec_.Accepted();
  EXPECT_EQ(c->listener, listener_);
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  // The client socket's own address is the server side's peer, and is what the server should
  // report.
  getsockname(fd, (sockaddr *)&local, &len);
  std::string want = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));

  char buf[32];
  // c->sa holds the peer address of the accepted connection.
  mg_sock_addr_to_str(&c->sa, buf, sizeof(buf), 3);
  EXPECT_EQ(std::string(buf), want);
  mg_conn_addr_to_str(c, buf, sizeof(buf), 3 | MG_SOCK_STRINGIFY_REMOTE);
  EXPECT_EQ(std::string(buf), want);
  // Flag 2 without MG_SOCK_STRINGIFY_REMOTE gives the local side's port, which is the listening
  // port.
  mg_conn_addr_to_str(c, buf, sizeof(buf), 2);
  EXPECT_EQ(std::string(buf), std::to_string(port()));
  // On the client's descriptor, flags 3 give the client's own address, which is the same text.
  mg_sock_to_str(fd, buf, sizeof(buf), 3);
  EXPECT_EQ(std::string(buf), want);
}

}  // namespace
