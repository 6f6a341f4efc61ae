// WebSocket: SHA-1/Base64 vectors, the frame head, the handshake, frame
// decoding and reassembly, control frames, limits and frame sending.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base64.h"
#include "conn_fixture.h"
#include "sha1.h"
#include "ws.h"

namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so 0xa9 becomes "a9" and n
// bytes give 2n characters.
std::string Hex(const unsigned char *p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

// Hashes msg in chunks of piece bytes, the last one possibly shorter, then returns the digest as
// hex. For an empty msg the loop never runs, so the digest comes from init and final alone.
std::string Sha1Hex(const std::string &msg, size_t piece) {
  mg_sha1_ctx ctx;
  mg_sha1_init(&ctx);
  for (size_t i = 0; i < msg.size(); i += piece) {
    // std::min keeps the last chunk inside the message: 100 bytes in pieces of 63 give updates of
    // 63 and then 37 bytes.
    mg_sha1_update(&ctx, msg.data() + i, std::min(piece, msg.size() - i));
  }
  unsigned char d[MG_SHA1_DIGEST_SIZE];
  mg_sha1_final(&ctx, d);
  return Hex(d, sizeof(d));
}

TEST(Sha1, Fips180Vectors) {
  struct {
    std::string msg;
    const char *digest;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  // A piece of size+1 hands over the whole message in one update, and 1 feeds it byte by byte.
  // Pieces of 63 and 65 end chunks just short of and just past the 64-byte SHA-1 block.
  for (const auto &c : cases) {
    // Whole, and in pieces that straddle block boundaries.
    for (size_t piece : {c.msg.size() + 1, (size_t)1, (size_t)63, (size_t)65}) {
      if (piece == 1 && c.msg.size() > 1000) continue;  // slow and adds nothing
      // The message size and the piece size are printed to name a failing combination.
      EXPECT_EQ(Sha1Hex(c.msg, piece), c.digest) << c.msg.size() << "/" << piece;
    }
  }
}

TEST(Base64, Rfc4648Vectors) {
  struct {
    const char *in, *out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto &c : cases) {
    // Sixteen bytes hold the longest expected output, eight characters, plus the NUL that
    // EXPECT_STREQ needs the encoder to write.
    char out[16];
    size_t n = mg_base64_encode((const unsigned char *)c.in, strlen(c.in), out);
    EXPECT_STREQ(out, c.out);
    // The returned count is the number of characters written, without the NUL.
    EXPECT_EQ(n, strlen(c.out));
  }
}

// Builds a version-13 upgrade request for /ws. The default key is the one whose accept value
// kAcceptResponse carries, so Ws::SetUp can compare the reply byte for byte.
std::string Upgrade(const char *key = "dGhlIHNhbXBsZSBub25jZQ==") {
  return std::string(
             "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: ") +
         key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A client frame: masked with a fixed key unless mask is false.
std::string Frame(unsigned char b0, const std::string &payload, bool mask = true) {
  // The first byte is taken as given, and the next byte gets the mask bit 0x80 when mask is true.
  std::string f(1, (char)b0);
  size_t n = payload.size();
  unsigned char m = mask ? 0x80 : 0;
  // Lengths below 126 fit in the second byte, lengths below 65536 use 126 plus two big-endian
  // bytes, and longer ones use 127 plus eight. A 300-byte masked payload gives 0xfe 0x01 0x2c.
  if (n < 126) {
    f += (char)(m | n);
  } else if (n < 65536) {
    f += (char)(m | 126);
    f += (char)(n >> 8);
    f += (char)n;
  } else {
    f += (char)(m | 127);
    for (int i = 7; i >= 0; i--) f += (char)((uint64_t)n >> (8 * i));
  }
  // This fixed key is the same one MaskedTextFrame spells out in its raw bytes.
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (mask) f.append((const char *)key, 4);
  // Payload byte i is XORed with key[i % 4], so the fifth byte reuses key[0].
  for (size_t i = 0; i < n; i++) f += mask ? (char)(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

// The full 101 reply for Upgrade()'s default key is one string, so a TakeSent comparison catches
// any extra or changed byte.
const char kAcceptResponse[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

class Ws : public ::testing::Test {
 protected:
  // Every Ws test starts on an upgraded connection. The handshake must produce exactly the accept
  // response and set MG_F_IS_WEBSOCKET, and its events are cleared so each test sees only its own.
  void SetUp() override {
    c.Feed(Upgrade());
    ASSERT_EQ(c.TakeSent(), kAcceptResponse);
    ASSERT_TRUE(c.nc()->flags & MG_F_IS_WEBSOCKET);
    c.events.clear();
  }
  // Reads the recorded events afresh on each call, so a copy taken earlier misses later frames.
  std::vector<RecordedEvent> Frames() { return c.Of(MG_EV_WEBSOCKET_FRAME); }
  FakeConn c;
};

TEST(WsFrameHead, ReadWholeAndByteByByte) {
  // Short names keep each table row on one line.
  const mg_ws_head_result kOk = MG_WS_HEAD_OK, kError = MG_WS_HEAD_ERROR;
  const std::string key = "\x01\x02\x03\x04";
  // Eight length bytes with only the top bit set stand for 2^63, which the last two rows use to
  // reach the error result.
  const std::string top("\x80\0\0\0\0\0\0\0", 8);
  // Each row holds a head and the fields expected from it. The error rows show that fin, opcode,
  // masked, payload_len and header_size are still filled in when the length is refused.
  struct Case {
    const char *name;
    std::string head;
    mg_ws_head_result result;
    int fin, opcode, masked;
    uint64_t len;
  } cases[] = {
      {"unmasked text", "\x81\x05", kOk, 1, 1, 0, 5},
      {"masked first fragment", "\x01\x85" + key, kOk, 0, 1, 1, 5},
      {"empty ping", std::string("\x89\x00", 2), kOk, 1, 9, 0, 0},
      {"reserved bits left to the caller", std::string("\xf2\x00", 2), kOk, 1, 2, 0, 0},
      {"16-bit length", std::string("\x82\x7e\x01\x00", 4), kOk, 1, 2, 0, 256},
      {"16-bit length, masked", std::string("\x82\xfe\xff\xff", 4) + key, kOk, 1, 2, 1, 65535},
      {"16-bit form of a short length", std::string("\x80\x7e\x00\x7d", 4), kOk, 1, 0, 0, 125},
      {"64-bit length", std::string("\x82\x7f\0\0\0\x01\0\0\0\0", 10), kOk, 1, 2, 0,
       uint64_t(1) << 32},
      {"largest 64-bit length", "\x82\xff\x7f" + std::string(7, '\xff') + key, kOk, 1, 2, 1,
       ~uint64_t(0) >> 1},
      {"64-bit length, top bit set", "\x02\x7f" + top, kError, 0, 2, 0, uint64_t(1) << 63},
      {"control frame, top bit set", "\x8a\xff" + top + key, kError, 1, 10, 1, uint64_t(1) << 63},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // size is the full head, key included, so every shorter prefix from n = 0 up must give
    // MG_WS_HEAD_NEED_MORE.
    const size_t size = c.head.size();
    // Every cut short of the whole head (key included) asks for more, read
    // from an exact-size copy so that a look past it is caught.
    for (size_t n = 0; n < size; n++) {
      std::vector<unsigned char> cut(c.head.begin(), c.head.begin() + static_cast<long>(n));
      mg_ws_frame_head head;
      ASSERT_EQ(mg_ws_parse_frame_head(cut.data(), n, &head), MG_WS_HEAD_NEED_MORE) << n;
    }
    // Whole, then with payload bytes behind it: the same head.
    for (const std::string &bytes : {c.head, c.head + "payload"}) {
      std::vector<unsigned char> copy(bytes.begin(), bytes.end());
      // Zeroed so that any field the parser leaves unset reads as zero, not as an indeterminate
      // value.
      mg_ws_frame_head head = {};
      ASSERT_EQ(mg_ws_parse_frame_head(copy.data(), copy.size(), &head), c.result);
      EXPECT_EQ(head.fin, c.fin);
      EXPECT_EQ(head.opcode, c.opcode);
      EXPECT_EQ(head.masked, c.masked);
      EXPECT_EQ(head.payload_len, c.len);
      // Trailing payload must not change header_size: the parser stops at the end of the head.
      EXPECT_EQ(head.header_size, size);
    }
  }
}

TEST(WsHandshake, Rfc6455SampleKeyAndEvents) {
  FakeConn c;
  c.Feed(Upgrade());
  EXPECT_EQ(c.TakeSent(), kAcceptResponse);
  // The request event carries the path from the request line. No plain HTTP request event is
  // raised for the upgrade, and the whole request is consumed from recv_mbuf.
  ASSERT_EQ(c.Of(MG_EV_WEBSOCKET_HANDSHAKE_REQUEST).size(), 1u);
  EXPECT_EQ(c.Of(MG_EV_WEBSOCKET_HANDSHAKE_REQUEST)[0].uri, "/ws");
  EXPECT_EQ(c.Of(MG_EV_WEBSOCKET_HANDSHAKE_DONE).size(), 1u);
  EXPECT_TRUE(c.Of(MG_EV_HTTP_REQUEST).empty());
  EXPECT_EQ(c.nc()->recv_mbuf.len, 0u);
}

TEST(WsHandshake, FramesArrivingWithTheRequest) {
  FakeConn c;
  // A frame that comes in the same read as the request is decoded once the handshake completes,
  // without waiting for more input.
  c.Feed(Upgrade() + Frame(0x81, "early"));
  ASSERT_EQ(c.Of(MG_EV_WEBSOCKET_FRAME).size(), 1u);
  EXPECT_EQ(c.Of(MG_EV_WEBSOCKET_FRAME)[0].data, "early");
}

TEST(WsHandshake, RefusedDuringRequestEvent) {
  // Setting either close flag during the request event refuses the upgrade: no 101 is sent and the
  // done event never fires.
  for (unsigned long flag : {MG_F_CLOSE_IMMEDIATELY, MG_F_SEND_AND_CLOSE}) {
    FakeConn c;
    c.on_event = [&](mg_connection *nc, int ev, void *) {
      if (ev == MG_EV_WEBSOCKET_HANDSHAKE_REQUEST) nc->flags |= flag;
    };
    c.Feed(Upgrade());
    EXPECT_EQ(c.TakeSent(), "") << flag;
    EXPECT_TRUE(c.Of(MG_EV_WEBSOCKET_HANDSHAKE_DONE).empty()) << flag;
  }
}

TEST(WsHandshake, HandlerAnswersItself) {
  FakeConn c;
  c.on_event = [&](mg_connection *nc, int ev, void *) {
    // Output the handler writes during the request event replaces the standard 101, and the
    // handshake still counts as done.
    if (ev == MG_EV_WEBSOCKET_HANDSHAKE_REQUEST) mg_printf(nc, "custom");
  };
  c.Feed(Upgrade());
  EXPECT_EQ(c.TakeSent(), "custom");
  EXPECT_EQ(c.Of(MG_EV_WEBSOCKET_HANDSHAKE_DONE).size(), 1u);
}

// An earlier response still queued is not the handler's own answer.
TEST(WsHandshake, AnsweredBehindAnEarlierResponse) {
  FakeConn c;
  c.on_event = [](mg_connection *nc, int ev, void *) {
    if (ev == MG_EV_HTTP_REQUEST) mg_printf(nc, "[earlier]");
  };
  // The plain request is pipelined ahead of the upgrade and answered first. The library still
  // appends its own 101, so output already queued is not taken for the handler's answer.
  c.Feed("GET /a HTTP/1.1\r\n\r\n" + Upgrade());
  EXPECT_EQ(c.TakeSent(), std::string("[earlier]") + kAcceptResponse);
  EXPECT_EQ(c.Of(MG_EV_WEBSOCKET_HANDSHAKE_DONE).size(), 1u);
}

TEST_F(Ws, MaskedTextFrame) {
  // 0x81 0x85 is a final text frame, masked, five bytes long. Frame's key and the masked payload
  // follow.
  const unsigned char raw[] = {0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58};
  c.Feed(std::string((const char *)raw, sizeof(raw)));
  ASSERT_EQ(Frames().size(), 1u);
  EXPECT_EQ(Frames()[0].data, "Hello");
  // flags carries the frame's first byte unchanged.
  EXPECT_EQ(Frames()[0].flags, 0x81);
  EXPECT_EQ(c.nc()->recv_mbuf.len, 0u);
}

TEST_F(Ws, SplitAndCoalescedFrames) {
  std::string big(70000, 'b');
  // The stream holds a short masked frame, one with a 16-bit length, one with a 64-bit length, and
  // two unmasked frames, which the server accepts as well.
  std::string stream = Frame(0x81, "one") + Frame(0x82, std::string(300, 'm')) + Frame(0x81, big) +
                       Frame(0x81, "", false) + Frame(0x81, "two", false);
  // The first frame takes 2 + 4 + 3 = 9 bytes, so five bytes fed one at a time complete nothing.
  c.FeedBytewise(stream.substr(0, 5));
  EXPECT_TRUE(Frames().empty());
  c.Feed(stream.substr(5));
  auto f = Frames();
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0].data, "one");
  EXPECT_EQ(f[1].data, std::string(300, 'm'));
  EXPECT_EQ(f[1].flags, 0x82);
  EXPECT_EQ(f[2].data, big);
  EXPECT_EQ(f[3].data, "");
  EXPECT_EQ(f[4].data, "two");
}

TEST_F(Ws, FragmentsWithPingBetween) {
  std::string stream = Frame(0x01, "Hel") + Frame(0x89, "p!") + Frame(0x00, "lo ") +
                       Frame(0x80, "world") + Frame(0x81, "after");
  // Runs twice on the same connection, first in one piece and then byte by byte. Events and output
  // from the previous run are cleared first.
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise);
    c.events.clear();
    c.TakeSent();
    if (bytewise) {
      c.FeedBytewise(stream);
    } else {
      c.Feed(stream);
    }
    auto f = Frames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].data, "Hello world");
    // The reassembled message reports 0x80, the first byte of the final continuation, not the text
    // opcode of the first fragment.
    EXPECT_EQ(f[0].flags, 0x80);
    EXPECT_EQ(f[1].data, "after");
    // The Ping between fragments is delivered at once as a control frame and does not break the
    // reassembly.
    auto ctl = c.Of(MG_EV_WEBSOCKET_CONTROL_FRAME);
    ASSERT_EQ(ctl.size(), 1u);
    EXPECT_EQ(ctl[0].data, "p!");
    EXPECT_EQ(ctl[0].flags, 0x89);
    EXPECT_EQ(c.TakeSent(), std::string("\x8a\x02p!", 4));  // Pong with the Ping's payload
    EXPECT_EQ(c.nc()->recv_mbuf.len, 0u);
  }
}

TEST_F(Ws, NoDefragDeliversEachFragment) {
  // With this flag each fragment is its own frame event, carrying its own first byte.
  c.nc()->flags |= MG_F_WEBSOCKET_NO_DEFRAG;
  c.Feed(Frame(0x01, "a") + Frame(0x00, "b") + Frame(0x80, "c"));
  auto f = Frames();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].flags, 0x01);
  EXPECT_EQ(f[1].data, "b");
  EXPECT_EQ(f[2].flags, 0x80);
}

TEST_F(Ws, CloseIsEchoedAndConnectionCloses) {
  // A Close with status 1000 and the reason "bye", followed by a text frame.
  c.Feed(Frame(0x88, std::string("\x03\xe8"
                                 "bye",
                                 5)) +
         Frame(0x81, "ignored"));
  auto ctl = c.Of(MG_EV_WEBSOCKET_CONTROL_FRAME);
  ASSERT_EQ(ctl.size(), 1u);
  EXPECT_EQ(ctl[0].flags, 0x88);
  // A frame that arrives after a Close is not delivered.
  EXPECT_TRUE(Frames().empty());
  // The echo carries only the two-byte status and drops the reason.
  EXPECT_EQ(c.TakeSent(), std::string("\x88\x02\x03\xe8", 4));
  EXPECT_TRUE(c.nc()->flags & MG_F_SEND_AND_CLOSE);
}

TEST_F(Ws, EmptyCloseGetsEmptyClose) {
  c.Feed(Frame(0x88, ""));
  EXPECT_EQ(c.TakeSent(), std::string("\x88\x00", 2));
  EXPECT_TRUE(c.nc()->flags & MG_F_SEND_AND_CLOSE);
}

TEST_F(Ws, ApplicationClosingIsNotAnsweredTwice) {
  c.on_event = [](mg_connection *nc, int ev, void *) {
    // The handler answers the Close itself during the control event.
    if (ev == MG_EV_WEBSOCKET_CONTROL_FRAME) mg_send_websocket_frame(nc, WEBSOCKET_OP_CLOSE, "", 0);
  };
  c.Feed(Frame(0x88, "\x03\xe8"));
  // Only the handler's empty Close goes out; the library adds no echo of its own.
  EXPECT_EQ(c.TakeSent(), std::string("\x88\x00", 2));
}

// Protocol errors and oversized messages: a Close with the status, then input is dropped.
TEST(WsErrors, CloseWithStatus) {
  // Only headers: the size is judged before any payload is buffered.
  auto header64 = [](unsigned char b0, uint64_t n) {
    std::string h(1, (char)b0);
    h += (char)0xff;  // masked, 64-bit length
    // The length is big-endian, most significant byte first: n = 2^63 gives 0x80 and then seven
    // zero bytes.
    for (int i = 7; i >= 0; i--) h += (char)(n >> (8 * i));
    return h + "abcd";
  };
  // Each row gives the Close status expected and the number of frames delivered before the error.
  // In "reassembled message too big", the 2 bytes held plus MG_MAX_RECV_BODY - 1 announced come to
  // one over the limit.
  struct {
    const char *name;
    std::string input;
    int status;
    size_t frames;
  } cases[] = {
      {"continuation without a message", Frame(0x80, "x"), 1002, 0},
      {"new message inside a fragmented one", Frame(0x01, "a") + Frame(0x81, "b"), 1002, 0},
      {"oversized control frame", Frame(0x89, std::string(126, 'p')), 1002, 0},
      {"announced frame too big", header64(0x82, MG_MAX_RECV_BODY + 1), 1009, 0},
      {"reassembled message too big", Frame(0x01, "ab") + header64(0x80, MG_MAX_RECV_BODY - 1),
       1009, 0},
      {"length with its top bit set", header64(0x82, uint64_t(1) << 63), 1009, 0},
      // The collected bytes plus this length wrap past 2^64 to 0.
      {"continuation whose length wraps the sum", Frame(0x01, "ab") + header64(0x80, ~uint64_t(1)),
       1009, 0},
      {"fine frame before the error", Frame(0x81, "ok") + Frame(0x00, "x"), 1002, 1},
  };
  for (const auto &k : cases) {
    FakeConn c;
    c.Feed(Upgrade());
    c.TakeSent();
    c.Feed(k.input);
    // The expected Close is 0x88, length 2, then the status big-endian, so 1002 becomes 0x03 0xea.
    const char expect[4] = {'\x88', 2, (char)(k.status >> 8), (char)(k.status & 0xff)};
    EXPECT_EQ(c.TakeSent(), std::string(expect, 4)) << k.name;
    EXPECT_TRUE(c.nc()->flags & MG_F_SEND_AND_CLOSE) << k.name;
    EXPECT_EQ(c.Of(MG_EV_WEBSOCKET_FRAME).size(), k.frames) << k.name;
    // After the error, later input is discarded: no frame is delivered and recv_mbuf stays empty.
    c.Feed(Frame(0x81, "later"));
    EXPECT_EQ(c.Of(MG_EV_WEBSOCKET_FRAME).size(), k.frames) << k.name;
    EXPECT_EQ(c.nc()->recv_mbuf.len, 0u) << k.name;
  }
}

// A peer that sends without reading the answers: once enough output is
// queued, frames wait until it reads some; held frames are bounded too.
TEST_F(Ws, FramesWaitWhileOutputIsBacklogged) {
  // One more than half the output limit, so two answers queued together exceed
  // MG_MAX_HTTP_QUEUED_OUTPUT.
  const std::string answer(MG_MAX_HTTP_QUEUED_OUTPUT / 2 + 1, 'a');
  c.on_event = [&](mg_connection *nc, int ev, void *) {
    if (ev == MG_EV_WEBSOCKET_FRAME) mg_send(nc, answer.data(), (int)answer.size());
  };
  // After the first answer the queue is still under the limit, so the second text frame is handled
  // too. After the second answer it is over the limit, so the Ping behind them is held.
  c.Feed(Frame(0x81, "1") + Frame(0x81, "2") + Frame(0x89, "3"));
  EXPECT_EQ(Frames().size(), 2u);
  // Polling alone releases nothing while both answers are still queued.
  c.Poll(c.nc()->last_io_time);
  EXPECT_EQ(Frames().size(), 2u);
  // Draining the output here models the peer reading both answers.
  EXPECT_EQ(c.TakeSent().size(), 2 * answer.size());
  c.Poll(c.nc()->last_io_time);  // the peer read everything: the ping is answered now
  ASSERT_EQ(c.Of(MG_EV_WEBSOCKET_CONTROL_FRAME).size(), 1u);
  EXPECT_EQ(c.TakeSent(),
            "\x8a\x01"
            "3");

  // Two more answers build the backlog up again before the large frames arrive.
  c.Feed(Frame(0x81, "1") + Frame(0x81, "2"));
  c.events.clear();
  // One-MiB binary frames, which are held rather than delivered while output is backlogged.
  const std::string frame = Frame(0x82, std::string(1 << 20, 'x'));
  // The bound keeps the loop finite; the held input is expected to trigger closing well before it
  // is reached.
  for (size_t fed = 0; fed <= MG_MAX_RECV_BODY + 4 * MG_MAX_HTTP_REQUEST_SIZE && !c.Closing();
       fed += frame.size())
    c.Feed(frame);
  EXPECT_TRUE(Frames().empty());
  EXPECT_TRUE(c.nc()->flags & MG_F_SEND_AND_CLOSE);
  EXPECT_EQ(c.nc()->recv_mbuf.len, 0u);
  std::string sent = c.TakeSent();
  // The Close with 1009 goes out behind the answers still queued, so it forms the last four bytes.
  EXPECT_EQ(sent.substr(sent.size() - 4), std::string("\x88\x02\x03\xf1", 4));  // 1009
}

// The sender uses the 16-bit form up to 65534 and the 64-bit form from 65535. 70000 is 0x11170, so
// the last three length bytes are 01 11 70.
TEST_F(Ws, SentHeaderSizes) {
  struct {
    size_t len;
    std::string header;
  } cases[] = {
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65534, "\x81\x7e\xff\xfe"},
      {65535, std::string("\x81\x7f\x00\x00\x00\x00\x00\x00\xff\xff", 10)},
      {70000, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10)},
  };
  for (const auto &k : cases) {
    std::string payload(k.len, 'p');
    mg_send_websocket_frame(c.nc(), WEBSOCKET_OP_TEXT, payload.data(), payload.size());
    EXPECT_EQ(c.TakeSent(), k.header + payload) << k.len;
  }
}

TEST_F(Ws, SendVariants) {
  // WEBSOCKET_DONT_FIN clears the FIN bit, so the first byte is the bare opcode 0x01.
  mg_send_websocket_frame(c.nc(), WEBSOCKET_OP_TEXT | WEBSOCKET_DONT_FIN, "ab", 2);
  EXPECT_EQ(c.TakeSent(),
            "\x01\x02"
            "ab");
  mg_str parts[] = {mg_mk_str("ab"), mg_mk_str(""), mg_mk_str("cd")};
  // The parts go out as one frame of their summed length, and the empty part adds nothing.
  mg_send_websocket_framev(c.nc(), WEBSOCKET_OP_BINARY, parts, 3);
  EXPECT_EQ(c.TakeSent(),
            "\x82\x04"
            "abcd");
  // A formatted empty payload sends nothing at all, not even a head.
  mg_printf_websocket_frame(c.nc(), WEBSOCKET_OP_TEXT, "%s", "");
  EXPECT_EQ(c.TakeSent(), "");
  mg_printf_websocket_frame(c.nc(), WEBSOCKET_OP_TEXT, "n=%d", 42);
  EXPECT_EQ(c.TakeSent(), "\x81\x04n=42");
  EXPECT_FALSE(c.Closing());
  // Sending a Close with a null payload and length 0 sets MG_F_SEND_AND_CLOSE on the connection.
  mg_send_websocket_frame(c.nc(), WEBSOCKET_OP_CLOSE, nullptr, 0);
  EXPECT_TRUE(c.nc()->flags & MG_F_SEND_AND_CLOSE);
}

TEST_F(Ws, IdleConnectionIsPinged) {
  time_t now = c.nc()->last_io_time;
  // Exactly MG_WS_PING_IDLE_SECONDS of idling sends nothing; one second more sends an empty Ping.
  c.Poll(now + MG_WS_PING_IDLE_SECONDS);
  EXPECT_EQ(c.TakeSent(), "");
  c.Poll(now + MG_WS_PING_IDLE_SECONDS + 1);
  EXPECT_EQ(c.TakeSent(), std::string("\x89\x00", 2));
}

}  // namespace
