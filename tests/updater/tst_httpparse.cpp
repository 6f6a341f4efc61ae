// The HTTP client's parsers on their own: URL splitting, the request texts it
// builds, header fields, the response header reader over a socket pair, and
// the chunked-body decoder fed whole and byte by byte.
#include <QtTest>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "VHttpParse.h"
#include "VHttpRequest.h"
#include "VWebRequest.h"

// Qt Test runs each private slot below as one test, and a slot whose name ends in _data builds the
// table of rows that the slot of the same name without that suffix runs once per row, fetching
// columns with QFETCH.
class TestHttpParse : public QObject {
  Q_OBJECT

 private slots:
  void parseUrl_data();
  void parseUrl();
  void parseUrlBufferLimits();
  void requestHead_data();
  void requestHead();
  void multipart();
  void fieldValue_data();
  void fieldValue();
  void responseHeader_data();
  void responseHeader();
  void chunked_data();
  void chunked();
  void chunkedSinkRefusal();
};

// Columns after ok are only read when ok is true, so failure rows carry placeholder values that
// parseUrl never fetches.
void TestHttpParse::parseUrl_data() {
  QTest::addColumn<QByteArray>("url");
  QTest::addColumn<bool>("ok");
  QTest::addColumn<int>("scheme");
  QTest::addColumn<QByteArray>("server");
  QTest::addColumn<int>("port");
  QTest::addColumn<QByteArray>("object");

  // With no port the default 80 is filled in, and everything from the first '/' on becomes the
  // object.
  QTest::newRow("no port") << QByteArray("http://S/UpdatePackages/Update.ini") << true << 2
                           << QByteArray("S") << 80 << QByteArray("/UpdatePackages/Update.ini");
  QTest::newRow("port and path") << QByteArray("http://S:8080/a") << true << 2 << QByteArray("S")
                                 << 8080 << QByteArray("/a");
  // When the URL has no path, the object is set to "/" rather than left empty.
  QTest::newRow("port, no path") << QByteArray("http://S:8080") << true << 2 << QByteArray("S")
                                 << 8080 << QByteArray("/");
  QTest::newRow("neither") << QByteArray("http://S") << true << 2 << QByteArray("S") << 80
                           << QByteArray("/");
  // Text without "://" is parsed with the same scheme number 2 as the explicit http rows, and the
  // query string stays part of the object.
  QTest::newRow("no scheme is http") << QByteArray("10.1.2.3:81/x?y=1") << true << 2
                                     << QByteArray("10.1.2.3") << 81 << QByteArray("/x?y=1");
  // Upper-case "HTTP" is expected to give scheme 0, unlike the 2 of the lower-case rows, while
  // host, port and object parse the same way.
  QTest::newRow("capital scheme") << QByteArray("HTTP://S/") << true << 0 << QByteArray("S") << 80
                                  << QByteArray("/");
  QTest::newRow("https") << QByteArray("https://S/") << true << 3 << QByteArray("S") << 443
                         << QByteArray("/");
  // The ftp row expects scheme 1 and still the default port 80.
  QTest::newRow("ftp") << QByteArray("ftp://S/") << true << 1 << QByteArray("S") << 80
                       << QByteArray("/");
  // A ':' after the first '/' is part of the path, not a port.
  QTest::newRow("colon in path") << QByteArray("http://S/a:b/c") << true << 2 << QByteArray("S")
                                 << 80 << QByteArray("/a:b/c");
  QTest::newRow("port, colon in path")
      << QByteArray("http://S:81/a:b") << true << 2 << QByteArray("S") << 81 << QByteArray("/a:b");
  // Colons inside the brackets are not port separators; the brackets stay in the server text and
  // only a ':' after ']' starts the port.
  QTest::newRow("IPv6 literal, port") << QByteArray("http://[::1]:8080/x") << true << 2
                                      << QByteArray("[::1]") << 8080 << QByteArray("/x");
  QTest::newRow("IPv6 literal") << QByteArray("https://[fe80::1:2]") << true << 3
                                << QByteArray("[fe80::1:2]") << 443 << QByteArray("/");
  // A '[' with no ']' before the path is refused, as is anything but ':' or '/' right after ']'.
  QTest::newRow("IPv6 without ']'")
      << QByteArray("http://[::1/x]") << false << 0 << QByteArray() << 0 << QByteArray();
  QTest::newRow("IPv6, junk after ']'")
      << QByteArray("http://[::1]x:80/") << false << 0 << QByteArray() << 0 << QByteArray();
  // 65535 is the top accepted port and 65536 is refused, so out-of-range ports fail instead of
  // wrapping.
  QTest::newRow("highest port") << QByteArray("http://S:65535/") << true << 2 << QByteArray("S")
                                << 65535 << QByteArray("/");
  QTest::newRow("port too large") << QByteArray("http://S:65536/") << false << 2 << QByteArray()
                                  << 0 << QByteArray();
  // CR LF anywhere in the URL is refused, so the object cannot add lines to a request head built
  // from it.
  QTest::newRow("CR LF in path") << QByteArray("http://S/a\r\nX-Injected: 1") << false << 0
                                 << QByteArray() << 0 << QByteArray();
}

void TestHttpParse::parseUrl() {
  QFETCH(QByteArray, url);
  QFETCH(bool, ok);
  char server_[1024];
  char object_[1024];
  memset(object_, 0, sizeof(object_));
  // Both outputs start at -1 so a value the parser never wrote would not match any expected row.
  long scheme_ = -1;
  short port_ = -1;
  QCOMPARE(VWebRequest::ParseURL(url.data(), scheme_, server_, sizeof(server_), object_,
                                 sizeof(object_), port_),
           ok);
  if (!ok) return;
  QFETCH(int, scheme);
  QFETCH(QByteArray, server);
  QFETCH(int, port);
  QFETCH(QByteArray, object);
  QCOMPARE(static_cast<int>(scheme_), scheme);
  QCOMPARE(QByteArray(server_), server);
  // port_ is a short, so 65535 comes back as -1; casting through unsigned short turns it into
  // 65535 again, while 8080 passes through unchanged.
  QCOMPARE(static_cast<int>(static_cast<unsigned short>(port_)), port);
  QCOMPARE(QByteArray(object_), object);
}

// Each 8-byte buffer holds 7 characters plus the NUL: "1234567" and "/123456" fit exactly. An
// 8-character host, with or without a path or port, or the 9-character object "/12345678", makes
// ParseURL fail rather than truncate.
void TestHttpParse::parseUrlBufferLimits() {
  char server[8];
  char object[8];
  long scheme = 0;
  short port = 0;
  QByteArray fits("http://1234567/123456");
  QVERIFY(VWebRequest::ParseURL(fits.data(), scheme, server, 8, object, 8, port));
  QCOMPARE(QByteArray(server), QByteArray("1234567"));
  QCOMPARE(QByteArray(object), QByteArray("/123456"));
  for (const char *tooLong :
       {"http://12345678/1", "http://12345678", "http://12345678:80/", "http://1/12345678"}) {
    QByteArray url(tooLong);
    QVERIFY2(!VWebRequest::ParseURL(url.data(), scheme, server, 8, object, 8, port), tooLong);
  }
}

// fields is inserted verbatim after the Host line; a length of -1 means no Content-Length line,
// any other value adds one after the fields.
void TestHttpParse::requestHead_data() {
  QTest::addColumn<QByteArray>("method");
  QTest::addColumn<QByteArray>("object");
  QTest::addColumn<QByteArray>("server");
  QTest::addColumn<uint>("port");
  QTest::addColumn<QByteArray>("fields");
  QTest::addColumn<qlonglong>("length");
  QTest::addColumn<QByteArray>("head");

  // Host always carries the port, even the default 80, and the head ends with the blank line after
  // the caller's fields.
  QTest::newRow("GET as Open sends it")
      << QByteArray("GET") << QByteArray("/UpdatePackages/Update.ini") << QByteArray("S") << 80u
      << QByteArray(
             "Accept: */*\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)"
             "\r\nConnection: Keep-Alive\r\n")
      << -1LL
      << QByteArray(
             "GET /UpdatePackages/Update.ini HTTP/1.1\r\nHost: S:80\r\nAccept: */*\r\n"
             "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
             "Connection: Keep-Alive\r\n\r\n");
  // 123456789012 does not fit in 32 bits, so this row checks that the length is written in full.
  QTest::newRow("POST, length last")
      << QByteArray("POST") << QByteArray("/up?a=1") << QByteArray("10.0.0.1") << 8080u
      << QByteArray("Content-Type: multipart/form-data; boundary=---1\r\n") << 123456789012LL
      << QByteArray(
             "POST /up?a=1 HTTP/1.1\r\nHost: 10.0.0.1:8080\r\n"
             "Content-Type: multipart/form-data; boundary=---1\r\n"
             "Content-Length: 123456789012\r\n\r\n");
  // A zero length is still announced as "Content-Length: 0"; only the -1 rows leave the line out.
  QTest::newRow("empty body is announced")
      << QByteArray("POST") << QByteArray("/") << QByteArray("S") << 443u << QByteArray() << 0LL
      << QByteArray("POST / HTTP/1.1\r\nHost: S:443\r\nContent-Length: 0\r\n\r\n");
  QTest::newRow("IPv6 literal host")
      << QByteArray("GET") << QByteArray("/") << QByteArray("[::1]") << 65535u << QByteArray()
      << -1LL << QByteArray("GET / HTTP/1.1\r\nHost: [::1]:65535\r\n\r\n");
}

// Besides the exact text, every shorter prefix is checked so that httpHeaderEnded, which takes a
// byte count, finds the end of the head only at got.size().
void TestHttpParse::requestHead() {
  QFETCH(QByteArray, method);
  QFETCH(QByteArray, object);
  QFETCH(QByteArray, server);
  QFETCH(uint, port);
  QFETCH(QByteArray, fields);
  QFETCH(qlonglong, length);
  QFETCH(QByteArray, head);
  const std::string got = httpRequestHead(method.constData(), object.constData(),
                                          server.constData(), port, fields.constData(), length);
  QCOMPARE(QByteArray::fromStdString(got), head);
  // One header block: its blank line is the last thing in it, never earlier.
  for (size_t n = 1; n < got.size(); ++n) QVERIFY(!httpHeaderEnded(got.data(), n));
  QVERIFY(httpHeaderEnded(got.data(), got.size()));
}

// The boundary "---7" gets a "--" prefix in both texts. The part head ends in a blank line, and
// the closing text starts with CR LF to end the file data line and adds "--" after the boundary.
void TestHttpParse::multipart() {
  QCOMPARE(QByteArray::fromStdString(
               multipartFileHead("---7", "FileData", "a b.doz", "application/doz-office.doz")),
           QByteArray("-----7\r\nContent-Disposition: form-data; name=\"FileData\"; "
                      "filename=\"a b.doz\"\r\nContent-Type: application/doz-office.doz\r\n\r\n"));
  QCOMPARE(QByteArray::fromStdString(multipartClose("---7")), QByteArray("\r\n-----7--\r\n"));
}

// size is the buffer capacity including the NUL; result is the value length, or -1 when the field
// is absent or its value does not fit; value is what the buffer holds afterwards.
void TestHttpParse::fieldValue_data() {
  QTest::addColumn<QByteArray>("header");
  QTest::addColumn<QByteArray>("field");
  QTest::addColumn<int>("size");
  QTest::addColumn<int>("result");
  QTest::addColumn<QByteArray>("value");

  const QByteArray status("HTTP/1.1 200 OK\r\n");
  QTest::newRow("plain") << status + "Content-Length: 123\r\n\r\n"
                         << QByteArray("Content-Length") << 10 << 3 << QByteArray("123");
  // Field names match regardless of case, and the blank after the colon is optional.
  QTest::newRow("lower case, no blank")
      << status + "content-length:123\r\n\r\n"
      << QByteArray("Content-Length") << 10 << 3 << QByteArray("123");
  // Spaces and tabs are trimmed from both ends of the value before it is measured.
  QTest::newRow("blanks around value")
      << status + "Content-Length: \t 123 \t\r\n\r\n"
      << QByteArray("Content-Length") << 10 << 3 << QByteArray("123");
  QTest::newRow("bare LF lines") << QByteArray("HTTP/1.1 200 OK\nA: 1\nContent-Length: 45\n\n")
                                 << QByteArray("Content-Length") << 10 << 2 << QByteArray("45");
  // A name only matches at the start of a line, so the X- line is skipped and the later line's 7
  // is returned.
  QTest::newRow("name inside another name")
      << status + "X-Content-Length: 9\r\nContent-Length: 7\r\n\r\n"
      << QByteArray("Content-Length") << 10 << 1 << QByteArray("7");
  // The name must be followed directly by ':', so a longer name that merely starts with it is not
  // a match.
  QTest::newRow("name as a prefix") << status + "Content-Lengthy: 9\r\n\r\n"
                                    << QByteArray("Content-Length") << 10 << -1 << QByteArray();
  QTest::newRow("name inside a value") << status + "Via: Content-Length: 9\r\n\r\n"
                                       << QByteArray("Content-Length") << 10 << -1 << QByteArray();
  // The first line is treated as the status line and never searched, even when it looks like a
  // field.
  QTest::newRow("status line is no field")
      << QByteArray("Content-Length: 5 200 OK\r\nServer: x\r\n\r\n") << QByteArray("Content-Length")
      << 10 << -1 << QByteArray();
  QTest::newRow("absent") << status + "Server: x\r\n\r\n"
                          << QByteArray("Content-Length") << 10 << -1 << QByteArray();
  // A value that is empty after trimming returns 0 and leaves an empty string in the buffer.
  QTest::newRow("empty value") << status + "Content-Encoding:  \r\n\r\n"
                               << QByteArray("Content-Encoding") << 10 << 0 << QByteArray();
  QTest::newRow("nine characters fit")
      << status + "Content-Length: 123456789\r\n\r\n"
      << QByteArray("Content-Length") << 10 << 9 << QByteArray("123456789");
  // With size 10, nine characters plus the NUL fit. Ten characters return -1, yet the buffer keeps
  // the first size-1 = 9 characters.
  QTest::newRow("ten characters do not")
      << status + "Content-Length: 1234567890\r\n\r\n"
      << QByteArray("Content-Length") << 10 << -1 << QByteArray("123456789");
  // The first of two matching fields wins, and the lower-case query "a" finds "A".
  QTest::newRow("first of two") << status + "A: 1\r\nA: 2\r\n\r\n"
                                << QByteArray("a") << 10 << 1 << QByteArray("1");
  // The last field may end at the end of the text without any line end.
  QTest::newRow("last line without line end")
      << status + "A: xyz" << QByteArray("A") << 10 << 3 << QByteArray("xyz");
}

void TestHttpParse::fieldValue() {
  QFETCH(QByteArray, header);
  QFETCH(QByteArray, field);
  QFETCH(int, size);
  QFETCH(int, result);
  QFETCH(QByteArray, value);
  // Filling with 'x' instead of zeros means the NUL the comparison relies on must come from
  // GetFieldValue; otherwise all ten 'x' bytes would show.
  QByteArray buffer(size, 'x');
  QCOMPARE(VWebRequest::GetFieldValue(header.constData(), field.constData(), buffer.data(), size),
           result);
  // The buffer is always NUL-terminated; on overflow it holds the part that fit.
  QCOMPARE(QByteArray(buffer.constData()), value);
}

// result counts header bytes up to and including the blank line: 17 for the status line, 6 for "A:
// 1\r\n" and 2 for the blank line make 25; with bare LF, 16 + 5 + 1 make 22.
void TestHttpParse::responseHeader_data() {
  QTest::addColumn<QByteArray>("sent");
  QTest::addColumn<int>("limit");
  QTest::addColumn<int>("result");
  QTest::addColumn<QByteArray>("left");  // what stays in the socket for the body

  QTest::newRow("header then body")
      << QByteArray("HTTP/1.1 200 OK\r\nA: 1\r\n\r\nBODY") << 1024 << 25 << QByteArray("BODY");
  QTest::newRow("bare LF") << QByteArray("HTTP/1.1 200 OK\nA: 1\n\nBODY") << 1024 << 22
                           << QByteArray("BODY");
  // The 19-byte header equals the limit, so the header may fill the buffer completely.
  QTest::newRow("exactly the limit")
      << QByteArray("HTTP/1.1 200 OK\r\n\r\nB") << 19 << 19 << QByteArray("B");
  QTest::newRow("closed before the blank line")
      << QByteArray("HTTP/1.1 200 OK\r\nContent-Le") << 1024 << -1 << QByteArray();
  QTest::newRow("closed at once") << QByteArray() << 1024 << -1 << QByteArray();
  // That header is 17 + 10 + 2 = 29 bytes, more than the limit of 20, so it fails with -1.
  QTest::newRow("larger than the limit")
      << QByteArray("HTTP/1.1 200 OK\r\nX: 12345\r\n\r\nBODY") << 20 << -1 << QByteArray();
}

void TestHttpParse::responseHeader() {
  QFETCH(QByteArray, sent);
  QFETCH(int, limit);
  QFETCH(int, result);
  QFETCH(QByteArray, left);
  int fds[2];
  QCOMPARE(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Everything is written before reading, and shutting down the write side makes the reader see
  // end of stream after the data; without it the "closed" rows would wait for more bytes.
  QCOMPARE(write(fds[1], sent.constData(), sent.size()), static_cast<ssize_t>(sent.size()));
  shutdown(fds[1], SHUT_WR);

  QByteArray buffer(limit, '\0');
  QCOMPARE(VWebRequest::ResponseHeader(fds[0], buffer.data(), limit), result);
  // Failure rows only check the return value; the socket contents after a failure are not
  // examined.
  if (result > 0) {
    QCOMPARE(buffer.left(result), sent.left(result));
    char rest[64] = {};
    // A single read of up to 64 bytes picks up what ResponseHeader left behind, which shows it
    // stopped exactly at the blank line; a failed read giving -1 is clamped to an empty result.
    const ssize_t n = read(fds[0], rest, sizeof(rest));
    QCOMPARE(QByteArray(rest, static_cast<int>(qMax<ssize_t>(n, 0))), left);
  }
  close(fds[0]);
  close(fds[1]);
}

namespace {

// Sink for the decoder: user is the QByteArray to fill, and returning true lets decoding go on,
// unlike the refusing sink in chunkedSinkRefusal.
bool appendTo(const char *data, size_t len, void *user) {
  static_cast<QByteArray *>(user)->append(data, static_cast<int>(len));
  return true;
}

// Runs the decoder over input in pieces of step bytes (0 = whole).
VChunkedDecoder::Status decode(const QByteArray &input, int step, QByteArray *out, int *end) {
  // A new decoder per call, so no state carries over between the step sizes tried in chunked.
  VChunkedDecoder decoder(appendTo, out);
  int pos = 0;
  VChunkedDecoder::Status status = VChunkedDecoder::kNeedMore;
  // The loop stops once input runs out or Feed returns anything but kNeedMore. pos advances by the
  // bytes Feed reports as used, not by n, so bytes after the end of the body stay unconsumed and
  // pos marks where the body ended.
  while (pos < input.size() && status == VChunkedDecoder::kNeedMore) {
    // Step 0 feeds everything left; otherwise pieces are at most step bytes, so 26 bytes with step
    // 7 go in as 7, 7, 7 and 5.
    const int n = step == 0 ? input.size() - pos : qMin(step, input.size() - pos);
    size_t used = 0;
    status = decoder.Feed(input.constData() + pos, static_cast<size_t>(n), &used);
    pos += static_cast<int>(used);
  }
  *end = pos;
  return status;
}

}  // namespace

void TestHttpParse::chunked_data() {
  QTest::addColumn<QByteArray>("input");
  QTest::addColumn<int>("status");
  QTest::addColumn<QByteArray>("body");
  // end is compared with the decode position, which is input.size() when the whole input is
  // consumed.
  QTest::addColumn<int>("end");  // where the body ended, -1 = not checked

  const int done = VChunkedDecoder::kDone;
  const int more = VChunkedDecoder::kNeedMore;
  const int error = VChunkedDecoder::kError;
  // Sizes are hex: 5 for "hello" and 6 for " world". The whole text is 10 + 11 + 5 = 26 bytes.
  const QByteArray two("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  QTest::newRow("two chunks") << two << done << QByteArray("hello world") << two.size();
  // The next response's bytes after the final empty chunk are left alone, so the end is still 26.
  QTest::newRow("stops at the end")
      << two + "HTTP/1.1 200" << done << QByteArray("hello world") << two.size();
  // "A" is 10 and "b" is 11, so hex digits are read in either case.
  QTest::newRow("hex, either case")
      << QByteArray("A\r\n0123456789\r\nb\r\nabcdefghijk\r\n0\r\n\r\n") << done
      << QByteArray("0123456789abcdefghijk") << -1;
  // Anything after ';' on a size line is skipped, including on the final "0" line, and trailer
  // lines are skipped up to the blank line.
  QTest::newRow("extensions and trailer")
      << QByteArray("3;a=1;b=\"x\"\r\nabc\r\n0;z\r\nExpires: never\r\nX: y\r\n\r\n") << done
      << QByteArray("abc") << -1;
  QTest::newRow("bare LF") << QByteArray("3\nabc\n0\n\n") << done << QByteArray("abc") << -1;
  // Data is taken by count, not by scanning, so the CR LF and NUL inside the 4 data bytes are
  // body. The explicit length 14 (3 + 4 + 2 + 5) keeps the embedded NUL from cutting the literal
  // short.
  QTest::newRow("binary data with CR LF inside")
      << QByteArray("4\r\n\r\n\0\n\r\n0\r\n\r\n", 14) << done << QByteArray("\r\n\0\n", 4) << -1;
  QTest::newRow("empty body") << QByteArray("0\r\n\r\n") << done << QByteArray() << -1;
  // Partial chunk data is passed to the sink before the chunk is complete.
  QTest::newRow("cut in data") << QByteArray("5\r\nhel") << more << QByteArray("hel") << -1;
  // After the zero chunk the decoder keeps asking for more until the trailer's blank line arrives.
  QTest::newRow("cut before trailer end")
      << QByteArray("0\r\nX: 1\r\n") << more << QByteArray() << -1;
  QTest::newRow("no size") << QByteArray("\r\nabc\r\n0\r\n\r\n") << error << QByteArray() << -1;
  QTest::newRow("not hex") << QByteArray("zz\r\nabc\r\n") << error << QByteArray() << -1;
  QTest::newRow("negative") << QByteArray("-3\r\nabc\r\n") << error << QByteArray() << -1;
  // After 3 data bytes a line end must follow; "d" is an error, but "abc" has already reached the
  // sink.
  QTest::newRow("data longer than its size")
      << QByteArray("3\r\nabcd\r\n0\r\n\r\n") << error << QByteArray("abc") << -1;
  // A 16-digit size is refused, while the 15-digit size below, with value 3 after leading zeros,
  // is accepted.
  QTest::newRow("size overflow") << QByteArray("1000000000000000\r\n") << error << QByteArray()
                                 << -1;
  QTest::newRow("fifteen digits are fine")
      << QByteArray("000000000000003\r\nabc\r\n0\r\n\r\n") << done << QByteArray("abc") << -1;
  // A CR must be followed by LF.
  QTest::newRow("CR without LF") << QByteArray("3\rabc") << error << QByteArray() << -1;
  // Size lines and trailers longer than kMaxChunkLineBytes and kMaxChunkTrailerBytes end in
  // kError, here one byte over each limit.
  QTest::newRow("endless extension")
      << QByteArray("3;") + QByteArray(kMaxChunkLineBytes + 1, 'x') << error << QByteArray() << -1;
  QTest::newRow("endless trailer")
      << QByteArray("0\r\n") + QByteArray(kMaxChunkTrailerBytes + 1, 'x') << error << QByteArray()
      << -1;
}

void TestHttpParse::chunked() {
  QFETCH(QByteArray, input);
  QFETCH(int, status);
  QFETCH(QByteArray, body);
  QFETCH(int, end);
  // Each row runs whole, byte by byte and in 7-byte pieces, so status, body and end must not
  // depend on where Feed calls split the input, such as between CR and LF.
  for (int step : {0, 1, 7}) {
    QByteArray out;
    int pos = 0;
    QCOMPARE(static_cast<int>(decode(input, step, &out, &pos)), status);
    QCOMPARE(out, body);
    if (end >= 0) QCOMPARE(pos, end);
  }
}

// A captureless lambda converts to the plain function pointer the decoder takes, with &calls
// passed as user.
void TestHttpParse::chunkedSinkRefusal() {
  int calls = 0;
  VChunkedDecoder decoder(
      [](const char *, size_t, void *user) {
        ++*static_cast<int *>(user);
        return false;
      },
      &calls);
  const QByteArray input("3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n");
  size_t used = 0;
  QCOMPARE(decoder.Feed(input.constData(), input.size(), &used), VChunkedDecoder::kError);
  // The sink refused "abc" on its first call, so the second chunk "def" was never offered to it.
  QCOMPARE(calls, 1);
  // A failed decoder stays failed.
  QCOMPARE(decoder.Feed("0\r\n\r\n", 5, &used), VChunkedDecoder::kError);
}

// Builds main around a QCoreApplication, with no GUI; the moc include below is needed because the
// Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestHttpParse)
#include "tst_httpparse.moc"
