// The HTTP protocol handler on a connection: delivery, limits, chunked
// bodies, endpoints, file responses and the response writers.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "conn_fixture.h"

namespace {

// A temporary file holding `content`, read from its start.
FILE *TempFileWith(const std::string &content) {
  FILE *fp = tmpfile();
  if (fp != nullptr) {
    fwrite(content.data(), 1, content.size(), fp);
    rewind(fp);
  }
  return fp;
}

// Starts a file response on nc as file serving does: the layer streams `cl`
// bytes of fp from here on and closes it (fp itself is closed at once).
void StartFileResponse(mg_connection *nc, FILE *fp, int64_t cl, int keepalive) {
  mg_http_proto_data *pd = mg_http_get_proto_data(nc);
  fflush(fp);
  pd->file.fd = dup(fileno(fp));
  fclose(fp);
  pd->file.cl = cl;
  pd->file.type = DATA_FILE;
  pd->file.keepalive = keepalive;
}

// Answers "/file" with a kept-alive file response of fp and anything else
// with the text "[next]".
void ServeFileThenNext(FakeConn &c, FILE *fp, int64_t cl) {
  c.on_event = [fp, cl](mg_connection *nc, int ev, void *ev_data) {
    auto *hm = static_cast<http_message *>(ev_data);
    if (ev != MG_EV_HTTP_REQUEST) return;
    if (mg_vcmp(&hm->uri, "/file") == 0) {
      StartFileResponse(nc, fp, cl, 1);
    } else {
      mg_printf(nc, "[next]");
    }
  };
}

std::string Repeat(char c, size_t n) {
  return std::string(n, c);
}

// Each input is fed whole and byte by byte; both must give the same requests.
struct DeliveryCase {
  const char *name;
  std::string input;
  std::vector<std::string> bodies;  // bodies of the delivered requests, in order
  bool closed;                      // marked for closing without a response
};

// Shown by name in test listings instead of as raw bytes.
void PrintTo(const DeliveryCase &c, std::ostream *os) {
  *os << c.name;
}

const DeliveryCase kDeliveryCases[] = {
    {"SimpleGet", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", {""}, false},
    {"ContentLengthBody", "POST /c HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", {"hello"}, false},
    {"PartialBodyWaits", "POST /c HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", {}, false},
    {"Pipelined",
     "GET /1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 2\r\n\r\nokGET /3 "
     "HTTP/1.1\r\n\r\n",
     {"", "ok", ""},
     false},
    {"ChunkedMixedCaseSizes",
     "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\nA\r\nabcdefghij\r\n"
     "0\r\n\r\n",
     {"0123456789abcdefghij"},
     false},
    {"ChunkedIgnoresContentLength",
     "POST /c HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: "
     "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     {"abc"},
     false},
    {"ChunkedThenNextRequest",
     "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\nGET /n "
     "HTTP/1.1\r\n\r\n",
     {"hi", ""},
     false},
    {"TabInHeaderCloses", "GET / HTTP/1.1\r\nX:\tv\r\n\r\n", {}, true},
    {"HeaderBlock8191Waits", "GET / HTTP/1.1\r\nX: " + Repeat('a', 8191 - 19), {}, false},
    {"HeaderBlock8192Closes", "GET / HTTP/1.1\r\nX: " + Repeat('a', 8192 - 19), {}, true},
};

class HttpDelivery : public ::testing::TestWithParam<DeliveryCase> {
 protected:
  void Check(FakeConn &c) {
    const DeliveryCase &p = GetParam();
    auto reqs = c.Of(MG_EV_HTTP_REQUEST);
    ASSERT_EQ(reqs.size(), p.bodies.size());
    for (size_t i = 0; i < reqs.size(); i++) EXPECT_EQ(reqs[i].body, p.bodies[i]) << i;
    EXPECT_EQ(c.Closing(), p.closed);
    EXPECT_EQ(c.TakeSent(), "");  // the layer itself never answers these
  }
};

TEST_P(HttpDelivery, Whole) {
  FakeConn c;
  c.Feed(GetParam().input);
  Check(c);
}

TEST_P(HttpDelivery, Bytewise) {
  FakeConn c;
  // Long fillers go in small pieces: byte by byte only adds run time there.
  c.FeedBytewise(GetParam().input, GetParam().input.size() > 1024 ? 61 : 1);
  Check(c);
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpDelivery, ::testing::ValuesIn(kDeliveryCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(HttpDelivery, QueryStringAndWholeMessage) {
  FakeConn c;
  const std::string req = "GET /api/hello?x=1 HTTP/1.1\r\n\r\n";
  c.Feed(req);
  auto reqs = c.Of(MG_EV_HTTP_REQUEST);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].uri, "/api/hello");
  EXPECT_EQ(reqs[0].query, "x=1");
  EXPECT_EQ(reqs[0].message, req);
  EXPECT_EQ(c.nc()->recv_mbuf.len, 0u);
}

TEST(HttpDelivery, BodyEndedByCloseIsDeliveredAtClose) {
  struct {
    const char *name, *input, *body;
  } cases[] = {
      {"partial Content-Length body", "POST /c HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", "hel"},
      {"POST without length", "POST /c HTTP/1.1\r\n\r\nall of it", "all of it"},
  };
  for (const auto &k : cases) {
    FakeConn c;
    c.Feed(k.input);
    EXPECT_TRUE(c.Of(MG_EV_HTTP_REQUEST).empty()) << k.name;
    c.Close();
    auto reqs = c.Of(MG_EV_HTTP_REQUEST);
    ASSERT_EQ(reqs.size(), 1u) << k.name;
    EXPECT_EQ(reqs[0].body, k.body) << k.name;
    EXPECT_EQ(c.events.back().ev, MG_EV_CLOSE) << k.name;
  }
}

// Held behind a response that closes, a header block past the size limit
// is never parsed on receipt; the close must not deliver it either.
TEST(HttpDelivery, OversizedHeaderBlockIsNotDeliveredAtClose) {
  FakeConn c;
  c.on_event = [](mg_connection *nc, int ev, void *) {
    if (ev == MG_EV_HTTP_REQUEST) mg_http_send_error(nc, 404, nullptr);
  };
  c.Feed("GET /a HTTP/1.1\r\n\r\n");
  c.Feed("POST /b HTTP/1.1\r\nX: " + std::string(MG_MAX_HTTP_REQUEST_SIZE, 'a') + "\r\n\r\n");
  c.Close();
  ASSERT_EQ(c.Of(MG_EV_HTTP_REQUEST).size(), 1u);
  EXPECT_EQ(c.Of(MG_EV_HTTP_REQUEST)[0].uri, "/a");
}

// Fills the stack below the caller with `word`, so that whatever a later call
// leaves uninitialised there reads as that word instead of as whatever was
// there before (often zero).
__attribute__((noinline)) void PoisonStack(uint64_t word) {
  volatile uint64_t area[8192];
  for (auto &w : area) w = word;
}

// The peer ends its stream inside a request head: nothing was parsed, so the
// close must not look at the message. Uninitialised, its fields read as 17
// here: a message length of 17 fits the bytes held, and a header name of 17
// bytes at address 17 matches "Transfer-Encoding" in length, so a lookup in
// it would follow that pointer.
TEST(HttpDelivery, IncompleteHeadAtCloseIsNotLookedAt) {
  FakeConn c;
  c.Feed("GET /ten.txt HTTP/1.1\r\nHost: x");
  c.nc()->flags |= MG_F_RECV_EOF;  // what a read of 0 bytes does
  c.Poll(0);
  PoisonStack(17);
  c.Close();
  EXPECT_TRUE(c.Of(MG_EV_HTTP_REQUEST).empty());
  EXPECT_EQ(c.events.back().ev, MG_EV_CLOSE);
}

// A length that cannot be trusted is answered 400 and closes: the rest of
// the stream cannot be framed. Whole and byte by byte.
TEST(HttpDelivery, UntrustedContentLengthGets400AndCloses) {
  const char *cases[] = {
      "POST /c HTTP/1.1\r\nContent-Length: 0, 44\r\n\r\n",
      "POST /c HTTP/1.1\r\nContent-Length: +0\r\n\r\n",
      "POST /c HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n",
      "POST /c HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 44\r\n\r\n",
  };
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\n\r\n" + Repeat('x', 40);
  for (const char *head : cases) {
    for (size_t piece : {(size_t)1 << 20, (size_t)1}) {
      FakeConn c;
      c.FeedBytewise(head + smuggled, piece);
      EXPECT_TRUE(c.Of(MG_EV_HTTP_REQUEST).empty()) << head;
      EXPECT_EQ(c.TakeSent().rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << head;
      EXPECT_TRUE(c.Closing()) << head;
      c.Close();
      EXPECT_TRUE(c.Of(MG_EV_HTTP_REQUEST).empty()) << head;
    }
  }
}

TEST(HttpChunked, ChunkEventPerReceiveThenRequest) {
  FakeConn c;
  c.Feed("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
  c.Feed("2\r\nde\r\n1");  // one whole chunk and the start of the next
  c.Feed("\r\nf\r\n0\r\n\r\n");
  auto chunks = c.Of(MG_EV_HTTP_CHUNK);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].body, "abc");
  EXPECT_EQ(chunks[1].body, "abcde");
  EXPECT_EQ(chunks[2].body, "abcdef");
  auto reqs = c.Of(MG_EV_HTTP_REQUEST);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "abcdef");
  EXPECT_EQ(c.nc()->recv_mbuf.len, 0u);
}

TEST(HttpChunked, DeleteChunkDropsDeliveredData) {
  FakeConn c;
  std::string seen;
  c.on_event = [&](mg_connection *nc, int ev, void *ev_data) {
    if (ev != MG_EV_HTTP_CHUNK) return;
    auto *hm = static_cast<http_message *>(ev_data);
    seen.append(hm->body.p, hm->body.len);
    nc->flags |= MG_F_DELETE_CHUNK;
  };
  c.Feed("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
  c.Feed("2\r\nde\r\n0\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
  EXPECT_EQ(seen, "abcde");
  auto reqs = c.Of(MG_EV_HTTP_REQUEST);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].uri, "/next");
}

TEST(HttpChunked, ExtensionIsAwaited) {
  FakeConn c;
  c.Feed("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\n\r\n");
  EXPECT_TRUE(c.Of(MG_EV_HTTP_CHUNK).empty());
  EXPECT_TRUE(c.Of(MG_EV_HTTP_REQUEST).empty());
  EXPECT_FALSE(c.Closing());
}

TEST(HttpBodyLimit, OversizedBodiesGet413AndInputIsDropped) {
  const std::string too_big = std::to_string(MG_MAX_RECV_BODY + 1);
  struct {
    const char *name;
    std::string head;
  } cases[] = {
      {"announced length", "POST /c HTTP/1.1\r\nContent-Length: " + too_big + "\r\n\r\n"},
      {"overflowing length", "POST /c HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
      {"announced chunk", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n"},
  };
  for (const auto &k : cases) {
    FakeConn c;
    c.Feed(k.head);
    std::string sent = c.TakeSent();
    EXPECT_EQ(sent.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << k.name << sent;
    EXPECT_TRUE(c.nc()->flags & MG_F_SEND_AND_CLOSE) << k.name;
    c.Feed("more body bytes");
    EXPECT_EQ(c.nc()->recv_mbuf.len, 0u) << k.name;
    c.Close();
    EXPECT_TRUE(c.Of(MG_EV_HTTP_REQUEST).empty()) << k.name;
  }
}

TEST(HttpBodyLimit, ReceivedBodyOfUnknownLength) {
  FakeConn c;
  c.Feed("POST /c HTTP/1.1\r\n\r\n");
  std::string block(1 << 20, 'x');
  for (size_t fed = 0; fed <= MG_MAX_RECV_BODY + MG_MAX_HTTP_REQUEST_SIZE && !c.Closing();
       fed += block.size()) {
    c.Feed(block);
  }
  EXPECT_EQ(c.TakeSent().rfind("HTTP/1.1 413 ", 0), 0u);
  EXPECT_EQ(c.nc()->recv_mbuf.len, 0u);
}

// Input that arrives while a response is still going out is held, not
// parsed; a peer that keeps sending without reading must not grow it for ever.
TEST(HttpBodyLimit, HeldInputIsBounded) {
  struct {
    const char *name;
    bool file_response;       // a file response is in progress, else an error response
    bool closes_immediately;  // the response cannot be finished
  } cases[] = {
      {"behind an error response", false, false},
      {"behind a file response", true, true},
  };
  for (const auto &k : cases) {
    FakeConn c;
    FILE *fp = TempFileWith(std::string(10000, 'f'));
    ASSERT_NE(fp, nullptr);
    c.on_event = [&](mg_connection *nc, int ev, void *) {
      if (ev != MG_EV_HTTP_REQUEST) return;
      if (!k.file_response) {
        mg_http_send_error(nc, 404, nullptr);
        return;
      }
      StartFileResponse(nc, fp, 10000, 1);
      fp = nullptr;
    };
    c.Feed("GET /a HTTP/1.1\r\n\r\n");
    std::string block(1 << 20, 'x');
    for (size_t fed = 0; fed <= MG_MAX_RECV_BODY + 4 * MG_MAX_HTTP_REQUEST_SIZE;
         fed += block.size())
      c.Feed(block);
    EXPECT_LE(c.nc()->recv_mbuf.len, MG_MAX_RECV_BODY + 2 * MG_MAX_HTTP_REQUEST_SIZE) << k.name;
    EXPECT_TRUE(c.Closing()) << k.name;
    EXPECT_EQ((c.nc()->flags & MG_F_CLOSE_IMMEDIATELY) != 0, k.closes_immediately) << k.name;
    if (!k.file_response) {
      EXPECT_EQ(c.TakeSent().rfind("HTTP/1.1 404 ", 0), 0u) << k.name;
    }
    EXPECT_EQ(c.Of(MG_EV_HTTP_REQUEST).size(), 1u) << k.name;
    if (fp != nullptr) fclose(fp);
  }
}

void EndpointA(mg_connection *nc, int ev, void *) {
  if (ev == MG_EV_HTTP_REQUEST) mg_printf(nc, "A");
}
void EndpointB(mg_connection *nc, int ev, void *) {
  if (ev == MG_EV_HTTP_REQUEST) mg_printf(nc, "B");
}

TEST(HttpEndpoints, LongestPrefixWins) {
  struct {
    const char *uri, *answer;
    bool to_conn_handler;
  } cases[] = {
      {"/api/sum/x", "B", false},
      {"/apix", "A", false},
      {"/api", "A", false},
      {"/other", "", true},
  };
  for (const auto &k : cases) {
    FakeConn c;
    mg_register_http_endpoint(c.listener(), "/api", EndpointA);
    mg_register_http_endpoint(c.listener(), "/api/sum", EndpointB);
    c.Feed(std::string("GET ") + k.uri + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.TakeSent(), k.answer) << k.uri;
    EXPECT_EQ(c.Of(MG_EV_HTTP_REQUEST).size(), k.to_conn_handler ? 1u : 0u) << k.uri;
  }
}

TEST(HttpEndpoints, EqualMatchesGoToTheLatest) {
  FakeConn c;
  mg_register_http_endpoint(c.listener(), "/a", EndpointA);
  mg_register_http_endpoint(c.listener(), "/a", EndpointB);
  c.Feed("GET /a HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.TakeSent(), "B");
}

TEST(HttpResponse, ErrorsExactBytes) {
  struct {
    int code;
    const char *reason, *expected;
  } cases[] = {
      {404, nullptr,
       "HTTP/1.1 404 Not Found\r\nServer: VLWeb/1.0.0\r\nContent-Type: text/plain\r\n"
       "Connection: close\r\nContent-Length: 9\r\n\r\nNot Found"},
      {304, "Not Modified",
       "HTTP/1.1 304 OK\r\nServer: VLWeb/1.0.0\r\nContent-Type: text/plain\r\n"
       "Connection: close\r\nContent-Length: 12\r\n\r\nNot Modified"},
  };
  for (const auto &k : cases) {
    FakeConn c;
    mg_http_send_error(c.nc(), k.code, k.reason);
    EXPECT_EQ(c.TakeSent(), k.expected);
    EXPECT_TRUE(c.nc()->flags & MG_F_SEND_AND_CLOSE);
  }
}

TEST(HttpResponse, HeadChunksEscapeRedirect) {
  FakeConn c;
  mg_send_head(c.nc(), 200, 5, nullptr);
  EXPECT_EQ(c.TakeSent(), "HTTP/1.1 200 OK\r\nServer: VLWeb/1.0.0\r\nContent-Length: 5\r\n\r\n");
  mg_send_head(c.nc(), 200, -1, "X-A: 1");
  EXPECT_EQ(
      c.TakeSent(),
      "HTTP/1.1 200 OK\r\nServer: VLWeb/1.0.0\r\nX-A: 1\r\nTransfer-Encoding: chunked\r\n\r\n");

  std::string letters = "abcdefghijklmnopqrstuvwxyz";
  mg_send_http_chunk(c.nc(), letters.data(), letters.size());
  EXPECT_EQ(c.TakeSent(), "1A\r\n" + letters + "\r\n");
  std::string long_text(300, 'z');
  mg_printf_http_chunk(c.nc(), "%s", long_text.c_str());
  EXPECT_EQ(c.TakeSent(), "12C\r\n" + long_text + "\r\n");
  mg_printf_http_chunk(c.nc(), "%s", "");
  EXPECT_EQ(c.TakeSent(), "0\r\n\r\n");

  mg_printf_html_escape(c.nc(), "<a>%d</a>", 7);
  EXPECT_EQ(c.TakeSent(), "&lt;a&gt;7&lt;/a&gt;");

  mg_http_send_redirect(c.nc(), 302, mg_mk_str("/new"), mg_mk_str("X-B: 2"));
  const std::string body = "<p>Moved <a href='/new'>here</a>.\r\n";
  EXPECT_EQ(c.TakeSent(),
            "HTTP/1.1 302 Found\r\nServer: VLWeb/1.0.0\r\nLocation: /new\r\n"
            "Content-Type: text/html\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nCache-Control: no-cache\r\nX-B: 2\r\n\r\n" +
                body);
  EXPECT_FALSE(c.Closing());
}

// A file response in progress: slices of at most 4096 bytes, and a pipelined
// request is held back until the file has been queued whole.
TEST(HttpFileTransfer, SlicesAndHoldsPipelinedRequest) {
  FakeConn c;
  std::string content(5000, 'f');
  FILE *fp = TempFileWith(content);
  ASSERT_NE(fp, nullptr);
  ServeFileThenNext(c, fp, (int64_t)content.size());
  c.Feed("GET /file HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.Of(MG_EV_HTTP_REQUEST).size(), 1u);
  c.Poll(0);  // the handler runs: first slice
  EXPECT_EQ(c.TakeSent(), std::string(4096, 'f'));
  c.Poll(0);  // rest of the file, then the held request
  EXPECT_EQ(c.TakeSent(), std::string(904, 'f') + "[next]");
  EXPECT_EQ(c.Of(MG_EV_HTTP_REQUEST).size(), 2u);
  EXPECT_FALSE(c.Closing());
}

// A peer that pipelines requests without reading the answers: once enough
// output is queued, the next request waits until the peer reads some.
TEST(HttpFileTransfer, PipelinedRequestsWaitWhileOutputIsBacklogged) {
  FakeConn c;
  const std::string answer(MG_MAX_HTTP_QUEUED_OUTPUT / 2 + 1, 'a');
  c.on_event = [&](mg_connection *nc, int ev, void *) {
    if (ev == MG_EV_HTTP_REQUEST) mg_send(nc, answer.data(), (int)answer.size());
  };
  c.Feed("GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\nGET /3 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.Of(MG_EV_HTTP_REQUEST).size(), 2u);
  c.Poll(0);  // nothing was read by the peer
  EXPECT_EQ(c.Of(MG_EV_HTTP_REQUEST).size(), 2u);
  EXPECT_EQ(c.TakeSent().size(), 2 * answer.size());
  c.Poll(0);
  ASSERT_EQ(c.Of(MG_EV_HTTP_REQUEST).size(), 3u);
  EXPECT_EQ(c.Of(MG_EV_HTTP_REQUEST)[2].uri, "/3");
  EXPECT_FALSE(c.Closing());
}

// A peer that pipelines requests and then ends its side of the stream still
// gets every answer: its end of stream is no response that closes.
TEST(HttpFileTransfer, HeldRequestIsAnsweredAfterThePeerEndedItsStream) {
  FakeConn c;
  std::string content(5000, 'f');
  FILE *fp = TempFileWith(content);
  ASSERT_NE(fp, nullptr);
  ServeFileThenNext(c, fp, (int64_t)content.size());
  c.Feed("GET /file HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
  c.nc()->flags |= MG_F_RECV_EOF;  // what a read of 0 bytes does
  c.Poll(0);
  std::string sent = c.TakeSent();  // the peer reads the first slice
  c.Poll(0);
  EXPECT_EQ(sent + c.TakeSent(), content + "[next]");
  ASSERT_EQ(c.Of(MG_EV_HTTP_REQUEST).size(), 2u);
  EXPECT_EQ(c.Of(MG_EV_HTTP_REQUEST)[1].uri, "/next");
}

// Behind a response that ends with the close, or behind one that was still
// running when the connection closed, a request is never acted on: its answer
// could not be sent. Only a body that the close itself ends is delivered then.
TEST(HttpDelivery, RequestsHeldAtCloseAreNotActedOn) {
  {
    FakeConn c;
    c.on_event = [](mg_connection *nc, int ev, void *) {
      if (ev == MG_EV_HTTP_REQUEST) mg_http_send_error(nc, 404, nullptr);
    };
    c.Feed("GET /a HTTP/1.1\r\n\r\nPOST /b HTTP/1.1\r\n\r\nrunning to the close");
    c.Close();
    ASSERT_EQ(c.Of(MG_EV_HTTP_REQUEST).size(), 1u);
    EXPECT_EQ(c.Of(MG_EV_HTTP_REQUEST)[0].uri, "/a");
  }
  {
    FakeConn c;
    FILE *fp = TempFileWith(std::string(100000, 'f'));
    ASSERT_NE(fp, nullptr);
    ServeFileThenNext(c, fp, 100000);
    c.Feed("GET /file HTTP/1.1\r\n\r\nPOST /c HTTP/1.1\r\nContent-Length: 2\r\n\r\nok");
    c.Close();
    ASSERT_EQ(c.Of(MG_EV_HTTP_REQUEST).size(), 1u);
    EXPECT_EQ(c.Of(MG_EV_HTTP_REQUEST)[0].uri, "/file");
  }
}

// An owed answer (MG_F_HOLD_INPUT) given after the request's event and ending
// with the close, as a refusal decided later: what was pipelined behind it is
// not acted on, neither at the next poll nor at the close.
TEST(HttpDelivery, RequestsBehindALaterAnswerThatClosesAreNotActedOn) {
  for (const char *next :
       {"GET /b HTTP/1.1\r\n\r\n", "POST /b HTTP/1.0\r\n\r\nrunning to the close"}) {
    FakeConn c;
    c.on_event = [](mg_connection *nc, int ev, void *) {
      if (ev == MG_EV_HTTP_REQUEST) nc->flags |= MG_F_HOLD_INPUT;
    };
    c.Feed(std::string("GET /a HTTP/1.1\r\n\r\n") + next);
    c.nc()->flags &= ~MG_F_HOLD_INPUT;
    mg_http_send_error(c.nc(), 403, nullptr);
    c.Poll(0);
    c.Close();
    EXPECT_EQ(c.Of(MG_EV_HTTP_REQUEST).size(), 1u) << next;
  }
}

// The file shrank after its Content-Length went out: the body ends short, so
// only the close can end it. The next request must not be answered inside it.
TEST(HttpFileTransfer, ShortBodyClosesEvenWithKeepAlive) {
  FakeConn c;
  FILE *fp = TempFileWith("0123456789");
  ASSERT_NE(fp, nullptr);
  ServeFileThenNext(c, fp, 20);
  c.Feed("GET /file HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
  c.Poll(0);
  c.Poll(0);
  EXPECT_EQ(c.TakeSent(), "0123456789");
  EXPECT_TRUE(c.nc()->flags & MG_F_SEND_AND_CLOSE);
  ASSERT_EQ(c.Of(MG_EV_HTTP_REQUEST).size(), 1u);
  c.Close();
  EXPECT_EQ(c.Of(MG_EV_HTTP_REQUEST).size(), 1u);
}

TEST(HttpFileTransfer, ClosesAfterLastByteWithoutKeepAlive) {
  FakeConn c;
  FILE *fp = TempFileWith("0123456789");
  ASSERT_NE(fp, nullptr);
  // The file ends early: the transfer stops at what exists.
  StartFileResponse(c.nc(), fp, 20, 0);
  mg_http_proto_data *pd = mg_http_get_proto_data(c.nc());
  c.Poll(0);
  EXPECT_EQ(c.TakeSent(), "0123456789");
  EXPECT_FALSE(c.Closing());
  c.Poll(0);
  EXPECT_EQ(pd->file.type, DATA_NONE);
  EXPECT_TRUE(c.nc()->flags & MG_F_SEND_AND_CLOSE);
}

}  // namespace
