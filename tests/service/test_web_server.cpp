// The web front in process: a CWebServer on an ephemeral loopback port,
// polled by the test itself, talked to with raw client sockets.
#include "WebServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Answers "/self" through the network layer itself, "/a" through `reply`.
struct FirstHandler : IHttpHandler {
  int calls = 0;
  bool OnHttpRequest(std::string &uri, mg_connection *nc, http_message *,
                     std::string &reply) override {
    ++calls;
    if (uri == "/self") mg_printf(nc, "SELF");
    if (uri == "/a") reply = "from a";
    return true;
  }
};

// Answers everything.
struct SecondHandler : IHttpHandler {
  int calls = 0;
  bool OnHttpRequest(std::string &, mg_connection *, http_message *, std::string &reply) override {
    ++calls;
    reply = "from b";
    return true;
  }
};

struct DecliningWs : IWebsocketHandler {
  int calls = 0;
  bool OnWebsocketMsg(const char *, mg_connection *, std::string &) override {
    ++calls;
    return false;
  }
};

struct EchoWs : IWebsocketHandler {
  bool OnWebsocketMsg(const char *msg, mg_connection *, std::string &reply) override {
    if (std::string(msg) != "empty") reply = std::string("echo:") + msg;
    return true;
  }
};

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Init("127.0.0.1:0");
    ASSERT_TRUE(server_.Listen());
    std::string addr = server_.BoundAddress();
    port_ = std::stoi(addr.substr(addr.find(':') + 1));
    server_.RegisterHttpHandler(
        "/p", [](std::string, mg_connection *, http_message *, std::string &reply) {
          reply = "from path";
          return true;
        });
    server_.RegisterHttpHandler(&first_);
    server_.RegisterHttpHandler(&second_);
    server_.RegisterWebsocketHandler(&declining_);
    server_.RegisterWebsocketHandler(&echo_);
  }
  void TearDown() override {
    for (int fd : clients_) close(fd);
    server_.Close();
  }

  int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    clients_.push_back(fd);
    return fd;
  }

  // Polls the server until `fd` has received `n` bytes (or 10 s pass).
  std::string Receive(int fd, size_t n) {
    std::string got;
    time_t deadline = time(nullptr) + 10;
    while (got.size() < n && time(nullptr) < deadline) {
      server_.Poll(5);
      char buf[4096];
      ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (r > 0) got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

  // Polls until cond() holds (or 10 s pass).
  template <class Cond>
  bool PollUntil(Cond cond) {
    time_t deadline = time(nullptr) + 10;
    while (!cond() && time(nullptr) < deadline) server_.Poll(5);
    return cond();
  }

  static std::string Get(const std::string &path) {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  static std::string Response(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-cache\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\nAccess-Control-Allow-Origin: *\r\n\r\n" + body;
  }

  // Opens a WebSocket (RFC 6455 section 4.1) and returns the client socket.
  int OpenWebsocket() {
    int fd = Connect();
    const std::string hs =
        "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    send(fd, hs.data(), hs.size(), 0);
    std::string got;
    time_t deadline = time(nullptr) + 10;
    while (got.find("\r\n\r\n") == std::string::npos && time(nullptr) < deadline) {
      got += Receive(fd, 1);
    }
    EXPECT_NE(got.find("101"), std::string::npos) << got;
    return fd;
  }

  // Sends one masked text frame (clients must mask, RFC 6455 section 5.3).
  static void SendText(int fd, const std::string &text) {
    std::string frame = "\x81";
    frame += static_cast<char>(0x80 | text.size());
    const unsigned char mask[4] = {1, 2, 3, 4};
    frame.append(reinterpret_cast<const char *>(mask), 4);
    for (size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
    send(fd, frame.data(), frame.size(), 0);
  }

  CWebServer server_;
  int port_ = 0;
  FirstHandler first_;
  SecondHandler second_;
  DecliningWs declining_;
  EchoWs echo_;
  std::vector<int> clients_;
};

TEST_F(WebServerTest, PathTableFirstThenHandlersInOrderUntilAReply) {
  int fd = Connect();
  const struct {
    const char *path;
    const char *body;
    int firstCalls, secondCalls;  // calls after this request
  } cases[] = {
      {"/p", "from path", 0, 0},
      {"/a", "from a", 1, 0},
      {"/other", "from b", 2, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    std::string req = Get(c.path);
    send(fd, req.data(), req.size(), 0);
    std::string want = Response(c.body);
    EXPECT_EQ(Receive(fd, want.size()), want);
    EXPECT_EQ(first_.calls, c.firstCalls);
    EXPECT_EQ(second_.calls, c.secondCalls);
  }
  // HEAD: the same headers without the body, and the connection stays in step.
  std::string head = "HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n" + Get("/a");
  send(fd, head.data(), head.size(), 0);
  std::string full = Response("from a");
  std::string want = full.substr(0, full.size() - 6) + full;
  EXPECT_EQ(Receive(fd, want.size()), want);

  // A handler that answered by itself leaves `reply` empty: the next one is
  // asked as well.
  std::string req = Get("/self");
  send(fd, req.data(), req.size(), 0);
  want = "SELF" + Response("from b");
  EXPECT_EQ(Receive(fd, want.size()), want);
  EXPECT_EQ(second_.calls, 2);
}

TEST_F(WebServerTest, WebsocketMessagesGetOneFrameAndTheSetFollowsConnections) {
  int http = Connect();
  std::string req = Get("/a");
  send(http, req.data(), req.size(), 0);
  Receive(http, Response("from a").size());

  int ws = OpenWebsocket();
  EXPECT_TRUE(PollUntil([&] { return server_.WebsocketCount() == 1; }));

  SendText(ws, "hi");
  EXPECT_EQ(Receive(ws, 9), std::string("\x81\x07") + "echo:hi");
  // An empty reply is still one (empty) text frame.
  SendText(ws, "empty");
  EXPECT_EQ(Receive(ws, 2), std::string("\x81\x00", 2));
  EXPECT_EQ(declining_.calls, 2);
  // A broadcast reaches the WebSocket only, not the plain HTTP connection.
  server_.BroadcastWebsocketMsg("all");
  EXPECT_EQ(Receive(ws, 5), std::string("\x81\x03") + "all");
  char byte;
  EXPECT_EQ(recv(http, &byte, 1, MSG_DONTWAIT), -1);

  // Closing the plain HTTP connection leaves the set alone; closing the
  // WebSocket removes it.
  close(http);
  clients_.erase(clients_.begin());
  for (int i = 0; i < 5; ++i) server_.Poll(5);
  EXPECT_EQ(server_.WebsocketCount(), 1u);
  close(ws);
  clients_.clear();
  EXPECT_TRUE(PollUntil([&] { return server_.WebsocketCount() == 0; }));
}

}  // namespace
