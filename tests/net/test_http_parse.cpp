// Request parsing and the request helpers, on plain buffers.
#include <gtest/gtest.h>

#include <string>

#include "vlweb.h"

namespace {

std::string S(const mg_str &s) {
  return std::string(s.p, s.len);
}

struct ParseCase {
  const char *name;
  std::string input;
  int result;  // header-block length, 0 incomplete, -1 invalid
  const char *method, *uri, *query, *proto;
  size_t body_len;  // ~0 = until close
};

// Shown by name in test listings instead of as raw bytes.
void PrintTo(const ParseCase &c, std::ostream *os) {
  *os << c.name;
}

// Each expected result counts the bytes up to and including the blank line that ends the headers.
// For example, "GET /api/hello?x=1 HTTP/1.1" is 27 characters, and two CRLF pairs make 31. A body
// length of ~0 marks a request whose body runs until close: a POST or PUT without Content-Length
// (the method is matched in any case, so "put" counts), or a request whose only header merely
// starts with Content-Length.
const ParseCase kParseCases[] = {
    {"QueryString", "GET /api/hello?x=1 HTTP/1.1\r\n\r\n", 31, "GET", "/api/hello", "x=1",
     "HTTP/1.1", 0},
    {"BareLfEndsBlock", "GET / HTTP/1.1\nHost: a\n\n", 24, "GET", "/", "", "HTTP/1.1", 0},
    {"LeadingBlankLine", "\r\nGET / HTTP/1.0\r\n\r\n", 20, "GET", "/", "", "HTTP/1.0", 0},
    {"ContentLengthRepeatedAlike",
     "POST /c HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 02\r\n\r\n", 59, "POST", "/c", "",
     "HTTP/1.1", 2},
    // Only the exact name counts: this one is some other header.
    {"ContentLengthPrefixIsOtherHeader", "POST /c HTTP/1.1\r\nContent-LengthX: 5\r\n\r\n", 40,
     "POST", "/c", "", "HTTP/1.1", ~(size_t)0},
    // Lengths another peer may read differently are refused (RFC 7230 3.3.2).
    {"ContentLengthTrailingLettersInvalid", "POST /c HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", -1,
     nullptr, nullptr, nullptr, nullptr, 0},
    {"ContentLengthListInvalid", "POST /c HTTP/1.1\r\nContent-Length: 0, 44\r\n\r\n", -1, nullptr,
     nullptr, nullptr, nullptr, 0},
    {"ContentLengthPlusInvalid", "POST /c HTTP/1.1\r\nContent-Length: +0\r\n\r\n", -1, nullptr,
     nullptr, nullptr, nullptr, 0},
    {"ContentLengthMinusInvalid", "POST /c HTTP/1.1\r\nContent-Length: -1\r\n\r\n", -1, nullptr,
     nullptr, nullptr, nullptr, 0},
    {"ContentLengthConflictInvalid",
     "POST /c HTTP/1.1\r\nContent-Length: 0\r\nHost: h\r\nContent-Length: 44\r\n\r\n", -1, nullptr,
     nullptr, nullptr, nullptr, 0},
    {"PostWithoutLengthRunsToClose", "POST /c HTTP/1.1\r\n\r\n", 20, "POST", "/c", "", "HTTP/1.1",
     ~(size_t)0},
    {"PutWithoutLengthRunsToClose", "put /c HTTP/1.1\r\n\r\n", 19, "put", "/c", "", "HTTP/1.1",
     ~(size_t)0},
    {"Utf8InTargetAccepted", "GET /\xe6\x96\x87 HTTP/1.1\r\n\r\n", 21, "GET", "/\xe6\x96\x87", "",
     "HTTP/1.1", 0},
    {"Incomplete", "GET / HTTP/1.1\r\nHost: a\r\n", 0, nullptr, nullptr, nullptr, nullptr, 0},
    {"TabInHeaderInvalid", "GET / HTTP/1.1\r\nHost:\ta\r\n\r\n", -1, nullptr, nullptr, nullptr,
     nullptr, 0},
    {"NulInvalid", std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), -1, nullptr, nullptr, nullptr,
     nullptr, 0},
    {"MissingProtocolInvalid", "GET /\r\n\r\n", -1, nullptr, nullptr, nullptr, nullptr, 0},
    {"EmptyLinesOnlyInvalid", "\r\n\r\n", -1, nullptr, nullptr, nullptr, nullptr, 0},
};

// The fixture holds no state, and INSTANTIATE_TEST_SUITE_P below turns each row of kParseCases
// into its own test.
class ParseHttp : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseHttp, Table) {
  const ParseCase &c = GetParam();
  http_message hm;
  // The last argument 1 parses a request line, and the reply test passes 0. The result is asserted
  // before anything else, because hm is left uninitialized here and only a positive result says
  // its fields were filled.
  ASSERT_EQ(mg_parse_http(c.input.data(), (int)c.input.size(), &hm, 1), c.result);
  // Rows expecting 0 (incomplete) or -1 (invalid) stop here, since their text fields are null and
  // nothing in hm is asserted for them.
  if (c.result <= 0) return;
  EXPECT_EQ(S(hm.method), c.method);
  EXPECT_EQ(S(hm.uri), c.uri);
  // query_string.p can be null when there is no query, and building a std::string from a null
  // pointer is undefined, so an empty literal takes its place.
  EXPECT_EQ(std::string(hm.query_string.p ? hm.query_string.p : "", hm.query_string.len), c.query);
  EXPECT_EQ(S(hm.proto), c.proto);
  EXPECT_EQ(hm.body.len, c.body_len);
  // body.p must point straight after the header block inside the caller's buffer, so the parser
  // returns views into the input rather than copies.
  EXPECT_EQ(hm.body.p, c.input.data() + c.result);
  // message.len is only checked for a bounded body, because adding the ~0 until-close marker to
  // result would wrap around.
  if (c.body_len != ~(size_t)0) {
    EXPECT_EQ(hm.message.len, (size_t)c.result + c.body_len);
  }
}

// Each instance is named after its row, so the test listing shows "QueryString" rather than
// parameter numbers; every name here uses only letters, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Cases, ParseHttp, ::testing::ValuesIn(kParseCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Reply parsing fills resp_code and resp_status_msg. A code of 099 or 600, a two-digit code and a
// status line with no text after the code each give -1.
TEST(ParseHttpReply, StatusLineAndRange) {
  http_message hm;
  std::string ok = "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabc";
  ASSERT_GT(mg_parse_http(ok.data(), (int)ok.size(), &hm, 0), 0);
  EXPECT_EQ(hm.resp_code, 404);
  EXPECT_EQ(S(hm.resp_status_msg), "Not Found");
  EXPECT_EQ(hm.body.len, 3u);
  for (const char *bad : {"HTTP/1.1 099 X\r\n\r\n", "HTTP/1.1 600 X\r\n\r\n",
                          "HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 204\r\n\r\n"}) {
    EXPECT_EQ(mg_parse_http(bad, (int)strlen(bad), &hm, 0), -1) << bad;
  }
}

// The request holds Content-Type, Content-Typex, Empty and H2 to H44, which is more headers than
// the array keeps, so the test shows both the cut-off and the whole-name matching.
TEST(ParseHttp, Keeps39HeadersAndFindsByExactNameAnyCase) {
  std::string req = "GET / HTTP/1.1\r\nContent-Type: a\r\nContent-Typex: b\r\nEmpty:\r\n";
  for (int i = 2; i < 45; i++) req += "H" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
  req += "\r\n";
  http_message hm;
  ASSERT_GT(mg_parse_http(req.data(), (int)req.size(), &hm, 1), 0);

  // Lookup ignores case but compares the whole name, so "content-type" gets "a" and never the
  // value of Content-Typex, which shares its prefix.
  mg_str *v = mg_get_http_header(&hm, "content-type");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(S(*v), "a");
  ASSERT_NE(mg_get_http_header(&hm, "CONTENT-TYPEX"), nullptr);
  EXPECT_EQ(mg_get_http_header(&hm, "Empty"), nullptr);  // a name without value is dropped
  // Two named headers plus H2..H38 fill the 39 slots; H39 and later are gone.
  ASSERT_NE(mg_get_http_header(&hm, "H38"), nullptr);
  EXPECT_EQ(mg_get_http_header(&hm, "H39"), nullptr);
  // Even with headers left over, the last entry of header_names keeps a zero length.
  EXPECT_EQ(hm.header_names[MG_MAX_HTTP_HEADERS - 1].len, 0u);
}

TEST(ParseHttp, TrailingBlanksCutFromValues) {
  std::string req = "GET / HTTP/1.1\r\nX-A:   v w  \r\n\r\n";
  http_message hm;
  ASSERT_GT(mg_parse_http(req.data(), (int)req.size(), &hm, 1), 0);
  // Blanks before and after the value are both trimmed, while the single space between v and w
  // stays.
  EXPECT_EQ(S(*mg_get_http_header(&hm, "X-A")), "v w");
}

// Every prefix of a valid request is either incomplete or the same request.
TEST(ParseHttp, PrefixesAreIncomplete) {
  std::string req = "POST /x?y=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nab";
  // full is the header block alone, without the 2-byte body "ab". Once the blank line is in, the
  // parser returns the header length without needing any body bytes.
  int full = (int)req.size() - 2;
  http_message hm;
  // Every shorter length, including 0, stops inside the headers and must give 0 rather than -1.
  // For example, a cut after "POST /x?y" is not read as a broken request line.
  for (int n = 0; n < full; n++) {
    EXPECT_EQ(mg_parse_http(req.data(), n, &hm, 1), 0) << n;
  }
  EXPECT_EQ(mg_parse_http(req.data(), full, &hm, 1), full);
}

// The result is the length through the blank line, and either a bare LF or a CRLF may end a line.
// "a\r\n\r" lacks its final LF, so it gives 0. A 0x7f byte makes the result -1, while bytes 0xff
// and 0xfe are accepted.
TEST(HttpRequestLen, LimitBytes) {
  EXPECT_EQ(mg_http_get_request_len("a\n\n", 3), 3);
  EXPECT_EQ(mg_http_get_request_len("a\n\r\n", 4), 4);
  EXPECT_EQ(mg_http_get_request_len("a\r\n\r", 4), 0);
  EXPECT_EQ(mg_http_get_request_len("a\x7f\n\n", 4), -1);
  EXPECT_EQ(mg_http_get_request_len("\xff\xfe\n\n", 4), 4);
}

// mg_get_http_var returns the decoded length, 0 for an empty value, -1 when the name is absent
// (and then dst is set to ""), and -2 for a bad escape or when dst is too small. Names match in
// any case, so "N1" finds n1, and "%32" decodes to the one byte "2".
TEST(HttpVar, FormVariables) {
  const char *body = "n1=1.5&n2=%32&bad=%3&long=";
  std::string big(99, 'x');
  std::string body2 = std::string("v=") + big;
  mg_str b = mg_mk_str(body), b2 = mg_mk_str(body2.c_str());
  char dst[100];

  EXPECT_EQ(mg_get_http_var(&b, "n1", dst, sizeof(dst)), 3);
  EXPECT_STREQ(dst, "1.5");
  EXPECT_EQ(mg_get_http_var(&b, "N1", dst, sizeof(dst)), 3);
  EXPECT_EQ(mg_get_http_var(&b, "n2", dst, sizeof(dst)), 1);
  EXPECT_STREQ(dst, "2");
  EXPECT_EQ(mg_get_http_var(&b, "n", dst, sizeof(dst)), -1);
  EXPECT_STREQ(dst, "");
  EXPECT_EQ(mg_get_http_var(&b, "bad", dst, sizeof(dst)), -2);
  EXPECT_EQ(mg_get_http_var(&b, "long", dst, sizeof(dst)), 0);
  EXPECT_EQ(mg_get_http_var(&b, "1", dst, sizeof(dst)), -1);  // inside a value, not a name

  // The 99 characters plus a terminating NUL fit in 100 bytes. With a 99-byte dst there is no room
  // for the NUL, so the result is -2.
  EXPECT_EQ(mg_get_http_var(&b2, "v", dst, sizeof(dst)), 99);
  EXPECT_EQ(dst, big);
  EXPECT_EQ(mg_get_http_var(&b2, "v", dst, 99), -2);

  // A null dst or a zero size gives -2, while a null name or an empty body gives -1, so these
  // argument checks do not share one code.
  EXPECT_EQ(mg_get_http_var(&b, "n1", nullptr, 10), -2);
  EXPECT_EQ(mg_get_http_var(&b, "n1", dst, 0), -2);
  EXPECT_EQ(mg_get_http_var(&b, nullptr, dst, sizeof(dst)), -1);
  mg_str empty = mg_mk_str_n(nullptr, 0);
  EXPECT_EQ(mg_get_http_var(&empty, "n1", dst, sizeof(dst)), -1);
}

TEST(UrlDecode, Cases) {
  char dst[16];
  // The last argument 1 turns '+' into a space, and 0 leaves it as it is. The result is the
  // decoded length, or -1 for a bad or cut-off escape, or when the output and its NUL do not fit.
  EXPECT_EQ(mg_url_decode("a+b%20c", 7, dst, sizeof(dst), 1), 5);
  EXPECT_STREQ(dst, "a b c");
  EXPECT_EQ(mg_url_decode("a+b%2F", 6, dst, sizeof(dst), 0), 4);
  EXPECT_STREQ(dst, "a+b/");
  EXPECT_EQ(mg_url_decode("%zz", 3, dst, sizeof(dst), 0), -1);
  EXPECT_EQ(mg_url_decode("ab%4", 4, dst, sizeof(dst), 0), -1);
  EXPECT_EQ(mg_url_decode("abcd", 4, dst, 4, 0), -1);  // three bytes fit, one is left over
  // On overflow the bytes that fit are still written and NUL-terminated.
  EXPECT_STREQ(dst, "abc");
  // Three bytes plus the NUL fill a 4-byte buffer exactly, so this succeeds where "abcd" failed.
  EXPECT_EQ(mg_url_decode("abc", 3, dst, 4, 0), 3);
}

// mg_http_parse_header returns the length written to buf, or 0 when the name is absent, a quote is
// never closed or the value and its NUL do not fit. A 6-byte buffer holds "12345" but not
// "123456". Items may be split by ',' or ';', quoted with double or single quotes, and use
// backslash escapes, and names match whole, so "xa" is no match for "a".
TEST(HttpParseHeader, Items) {
  struct {
    const char *hdr, *name;
    size_t buf_size;
    int result;
    const char *value;
  } cases[] = {
      {"Digest username=\"joe\", realm=\"r\"", "username", 32, 3, "joe"},
      {"Digest username=\"joe\", realm=\"r\"", "realm", 32, 1, "r"},
      {"a=1; b=2;", "b", 32, 1, "2"},
      {"a=1,b=2", "b", 32, 1, "2"},
      {"xa=1", "a", 32, 0, ""},
      {"a='it\\'s'", "a", 32, 4, "it's"},
      {"a=\"open", "a", 32, 0, ""},
      {"a=12345", "a", 6, 5, "12345"},
      {"a=123456", "a", 6, 0, ""},
      {"missing", "a", 32, 0, ""},
  };
  for (const auto &c : cases) {
    char buf[32];
    mg_str hdr = mg_mk_str(c.hdr);
    // buf itself has 32 bytes, but only c.buf_size is passed, so the size limit under test is the
    // row's value.
    int n = mg_http_parse_header(&hdr, c.name, buf, c.buf_size);
    EXPECT_EQ(n, c.result) << c.hdr << " / " << c.name;
    if (n > 0) {
      EXPECT_STREQ(buf, c.value) << c.hdr;
    }
  }
}

}  // namespace
