// The event manager: address parsing, binding, flag masks, event delivery,
// queued output and the diagnostic log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>

#include <string>

#include "net_fixture.h"
#include "vlweb.h"

namespace {

using nettest::NetTest;
using nettest::Recorder;

TEST(ParseAddress, Table) {
  struct Row {
    const char *text;
    int want;  // characters consumed, 0 = needs resolving, -1 = error
    const char *ip;
    int port;
    int proto;
  } rows[] = {
      {"7999", 4, "0.0.0.0", 7999, SOCK_STREAM},
      {":7999", 5, "0.0.0.0", 7999, SOCK_STREAM},
      {"tcp://127.0.0.1:7999", 20, "127.0.0.1", 7999, SOCK_STREAM},
      {"udp://10.1.2.3:53", 17, "10.1.2.3", 53, SOCK_DGRAM},
      {"7999 ", 4, "0.0.0.0", 7999, SOCK_STREAM},
      {"7999,x", 4, "0.0.0.0", 7999, SOCK_STREAM},
      {"65534", 5, "0.0.0.0", 65534, SOCK_STREAM},
      {"0", 1, "0.0.0.0", 0, SOCK_STREAM},
      {"localhost:80", 12, "127.0.0.1", 80, SOCK_STREAM},  // from the hosts file
      {"7999x", -1, nullptr, 0, 0},
      {"65535", -1, nullptr, 0, 0},
      {"99999", -1, nullptr, 0, 0},
      {"4294967297", -1, nullptr, 0, 0},  // would wrap to port 1 in 32 bits
      {"[::1]:7999", -1, nullptr, 0, 0},
      {"", -1, nullptr, 0, 0},
      {"tcp://", -1, nullptr, 0, 0},
      {":", -1, nullptr, 0, 0},
      {"1.2.3.4:80x", -1, nullptr, 0, 0},
      {"no-such-host.invalid:80", 0, nullptr, 0, 0},
      {"1.2.3.256:80", 0, nullptr, 0, 0},  // not an address, so a name
      {"no-such-host.invalid:65535", -1, nullptr, 0, 0},
  };
  for (const Row &r : rows) {
    sockaddr_in sa;
    // proto starts at -1, so the later check shows the parser really set it.
    int proto = -1;
    char host[200];
    int got = mg_parse_address(r.text, &sa, &proto, host, sizeof(host));
    EXPECT_EQ(got, r.want) << "[" << r.text << "]";
    // The address fields are compared only on success, since rows returning 0 or -1 leave sa
    // unchecked.
    if (got > 0 && r.want > 0) {
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof(ip));
      EXPECT_STREQ(ip, r.ip) << r.text;
      EXPECT_EQ(ntohs(sa.sin_port), r.port) << r.text;
      EXPECT_EQ(proto, r.proto) << r.text;
      EXPECT_EQ(sa.sin_family, AF_INET);
    }
  }
}

// A bad port, a bracketed address, an unknown scheme and an unresolvable name all give the same
// error text. The empty list afterwards shows that no failed bind leaves a connection behind.
TEST_F(NetTest, BindRejectsBadAddressesWithAText) {
  for (const char *address : {"7999x", "65535", "[::1]:7999", "ws://127.0.0.1:80", "nohost:80"}) {
    const char *err = nullptr;
    mg_bind_opts opts{};
    opts.error_string = &err;
    EXPECT_EQ(mg_bind_opt(&mgr_, address, Recorder::Handler, opts), nullptr) << address;
    EXPECT_STREQ(err, "cannot parse address") << address;
  }
  EXPECT_EQ(mg_next(&mgr_, nullptr), nullptr) << "nothing half-made stays in the list";
}

// The listener is on loopback, carries only MG_F_LISTENING and heads the list. A second bind to
// its port fails with "failed to open listener" and adds no entry.
TEST_F(NetTest, BindReportsTheRealPortAndRefusesAPortInUse) {
  mg_connection *c = Listen();
  ASSERT_NE(c, nullptr);
  EXPECT_NE(port(), 0);
  EXPECT_EQ(c->sa.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(c->flags, (unsigned long)MG_F_LISTENING);
  EXPECT_EQ(c->listener, nullptr);
  EXPECT_EQ(mg_next(&mgr_, nullptr), c);

  std::string again = "tcp://127.0.0.1:" + std::to_string(port());
  const char *err = nullptr;
  mg_bind_opts opts{};
  opts.error_string = &err;
  EXPECT_EQ(mg_bind_opt(&mgr_, again.c_str(), Recorder::Handler, opts), nullptr);
  EXPECT_STREQ(err, "failed to open listener");
  EXPECT_EQ(mg_next(&mgr_, c), nullptr) << "the failed listener is not in the list";
}

// Every option bit is requested, but only the bits in MG_F_CREATION_MASK are kept, along with the
// LISTENING bit that bind sets itself. user_data passes through, and recv_mbuf_limit defaults to
// the largest size_t.
TEST_F(NetTest, CreationTakesOnlyTheOptionBitsOfItsMask) {
  mg_bind_opts opts{};
  opts.flags = ~0u;
  int tag = 0;
  opts.user_data = &tag;
  mg_connection *c = mg_bind_opt(&mgr_, "127.0.0.1:0", Recorder::Handler, opts);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->flags, MG_F_LISTENING | MG_F_CREATION_MASK);
  EXPECT_EQ(c->user_data, &tag);
  EXPECT_EQ(c->recv_mbuf_limit, ~(size_t)0);
}

// After the app handler runs, the flags outside the user bits are put back. So LISTENING survives
// its overwrite, CONNECTING is dropped and USER_3 is kept.
TEST_F(NetTest, AppHandlerChangesOnlyItsOwnFlagBits) {
  mg_connection *c = Listen();
  ASSERT_NE(c, nullptr);
  rec_.on_event = [](mg_connection *nc, int ev, void *) {
    if (ev == MG_EV_POLL) nc->flags = MG_F_USER_3 | MG_F_CONNECTING;  // clears LISTENING
  };
  Poll();
  EXPECT_EQ(c->flags, (unsigned long)(MG_F_LISTENING | MG_F_USER_3));

  // A protocol handler is trusted with every bit.
  c->proto_handler = [](mg_connection *nc, int, void *) { nc->flags |= MG_F_UDP; };
  // With a null handler, mg_call runs proto_handler, and a change it makes to MG_F_UDP is kept
  // unmasked.
  mg_call(c, nullptr, MG_EV_POLL, nullptr);
  EXPECT_TRUE(c->flags & MG_F_UDP);
  c->flags &= ~(unsigned long)MG_F_UDP;
  c->proto_handler = nullptr;
}

TEST_F(NetTest, ProtocolHandlerSeesEventsFirstAndPassesThemOn) {
  mg_connection *c = Listen();
  ASSERT_NE(c, nullptr);
  // The vector is static because the handlers are captureless lambdas converted to function
  // pointers, so they cannot capture a local.
  static std::vector<std::string> order;
  order.clear();
  rec_.on_event = [](mg_connection *, int ev, void *) {
    if (ev == 42) order.push_back("app");
  };
  c->proto_handler = [](mg_connection *nc, int ev, void *data) {
    order.push_back("proto");
    // Passing nc->handler explicitly is what forwards the event to the app handler, so the
    // recorded order is proto first, then app.
    mg_call(nc, nc->handler, ev, data);
  };
  mg_call(c, nullptr, 42, nullptr);
  EXPECT_EQ(order, (std::vector<std::string>{"proto", "app"}));
  c->proto_handler = nullptr;
}

TEST_F(NetTest, PrintfQueuesShortAndLongTextUntilThePoll) {
  mg_connection *c = Listen();
  ASSERT_NE(c, nullptr);
  // mg_printf returns the formatted byte count and only appends to send_mbuf, so without a poll
  // all text stays queued, the 300-character argument included.
  EXPECT_EQ(mg_printf(c, "%s %d", "short", 1), 7);
  std::string longer(300, 'L');
  EXPECT_EQ(mg_printf(c, "[%s]", longer.c_str()), 302);
  EXPECT_EQ(mg_printf(c, "%s", ""), 0);
  // A negative length appends nothing, so the buffer ends with "]".
  mg_send(c, "x", -5);  // negative counts are ignored
  EXPECT_EQ(std::string(c->send_mbuf.buf, c->send_mbuf.len), "short 1[" + longer + "]");
}

TEST_F(NetTest, TimerSetReturnsThePreviousValue) {
  mg_connection *c = Listen();
  ASSERT_NE(c, nullptr);
  // mg_set_timer returns the previous ev_timer_time, and setting 0 stores 0.
  EXPECT_EQ(mg_set_timer(c, 100.5), 0);
  EXPECT_EQ(mg_set_timer(c, 0), 100.5);
  EXPECT_EQ(c->ev_timer_time, 0);
}

TEST_F(NetTest, WrappedSocketIsOwnedAndClosedByTheManager) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int tag = 0;
  mg_add_sock_opts opts{};
  opts.user_data = &tag;
  // LISTENING is asked for here, but a wrapped socket keeps only MG_F_USER_1.
  opts.flags = MG_F_USER_1 | MG_F_LISTENING;
  mg_connection *c = mg_add_sock_opt(&mgr_, sv[0], Recorder::Handler, opts);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->sock, sv[0]);
  EXPECT_EQ(c->flags, (unsigned long)MG_F_USER_1);
  EXPECT_EQ(c->user_data, &tag);
  EXPECT_EQ(mg_next(&mgr_, nullptr), c);
  mg_mgr_free(&mgr_);
  freed_ = true;
  char b;
  // mg_mgr_free closed sv[0], so reading the other end of the pair sees end-of-file and returns 0.
  EXPECT_EQ(recv(sv[1], &b, 1, 0), 0) << "the wrapped end was closed";
  close(sv[1]);
}

// A zero-initialized manager has no interfaces. Its poll returns 0 and logs one line, and a bind
// on it fails with "failed to init connection". The logged function name is padded to 20 columns.
TEST(Manager, PollWithoutInterfacesLogsAndReturnsZero) {
  FILE *log = tmpfile();
  ASSERT_NE(log, nullptr);
  cs_log_set_file(log);
  mg_mgr empty{};
  EXPECT_EQ(mg_mgr_poll(&empty, 0), 0);
  const char *err = nullptr;
  mg_bind_opts opts{};
  opts.error_string = &err;
  EXPECT_EQ(mg_bind_opt(&empty, "127.0.0.1:0", Recorder::Handler, opts), nullptr);
  EXPECT_STREQ(err, "failed to init connection");
  // Logging is set back to nullptr before the file is read, so later tests write nothing into this
  // temporary file.
  cs_log_set_file(nullptr);
  rewind(log);
  char line[128] = {0};
  ASSERT_NE(fgets(line, sizeof(line), log), nullptr);
  EXPECT_STREQ(line, "mg_mgr_poll          cannot poll: no interfaces\n");
  fclose(log);
}

// At level LL_WARN a debug prefix returns 0 and writes nothing, while a warning prefix returns 1.
// The prefix is cut to 20 characters, then a space and the cs_log_printf text and a newline
// follow. The final fgets returning null shows that only one line was written.
TEST(Manager, LogLevelFiltersAndPrefixIsCutTo20) {
  FILE *log = tmpfile();
  ASSERT_NE(log, nullptr);
  cs_log_set_file(log);
  enum cs_log_level saved = cs_log_level;
  cs_log_set_level(LL_WARN);
  EXPECT_EQ(cs_log_print_prefix(LL_DEBUG, "quiet", __FILE__, __LINE__), 0);
  ASSERT_EQ(cs_log_print_prefix(LL_WARN, "a_function_name_longer_than_twenty", __FILE__, __LINE__),
            1);
  cs_log_printf("n=%d", 3);
  cs_log_set_level(saved);
  cs_log_set_file(nullptr);
  rewind(log);
  char line[128] = {0};
  ASSERT_NE(fgets(line, sizeof(line), log), nullptr);
  EXPECT_STREQ(line, "a_function_name_long n=3\n");
  EXPECT_EQ(fgets(line, sizeof(line), log), nullptr);
  fclose(log);
}

TEST(Manager, FreeOfNullAndTimeAreSafe) {
  // mg_mgr_free returns at once on a null manager, and mg_time gives wall-clock seconds within 2
  // seconds of time().
  mg_mgr_free(nullptr);
  double t = mg_time();
  EXPECT_GT(t, 1.6e9);
  EXPECT_LT(t - (double)time(nullptr), 2.0);
}

// mg_is_error is nonzero only for a negative result whose errno is not a retry code (EINTR,
// EAGAIN, EWOULDBLOCK, EINPROGRESS). A zero or positive count is never an error, whatever errno
// holds.
TEST(Manager, IsErrorIgnoresRetryableErrnos) {
  struct Row {
    int n, err, want;
  } rows[] = {
      {-1, EINTR, 0},      {-1, EAGAIN, 0}, {-1, EWOULDBLOCK, 0}, {-1, EINPROGRESS, 0},
      {-1, ECONNRESET, 1}, {-1, EPIPE, 1},  {0, EPIPE, 0},        {5, ECONNRESET, 0},
  };
  for (const Row &r : rows) {
    errno = r.err;
    EXPECT_EQ(mg_is_error(r.n) != 0, r.want != 0) << r.n << " errno " << r.err;
  }
}

}  // namespace
