// Static file serving helpers: URI normalisation and mapping (path safety),
// client address lists, HTTP dates, the Range header, content types, hidden
// names and the listing's encoders.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "file_facts.h"
#include "internal.h"
#include "uri.h"

namespace {

std::string Normalize(const std::string &uri, int *ok) {
  std::string buf = uri;
  struct mg_str in = mg_mk_str_n(buf.data(), buf.size());
  struct mg_str out = in;  // in place, as mg_serve_http may do
  *ok = mg_normalize_uri_path(&in, &out);
  return std::string(out.p, out.len);
}

TEST(NormalizeUriPath, FoldsDotSegmentsNeverAboveRoot) {
  struct Case {
    const char *in;
    int ok;
    const char *out;
  } cases[] = {
      {"/", 1, "/"},
      {"/a/b", 1, "/a/b"},
      {"/a/b/", 1, "/a/b/"},
      {"/a/./b", 1, "/a/b"},
      {"/a/../b", 1, "/b"},
      {"/a/b/..", 1, "/a/"},
      {"/..", 1, "/"},
      {"/../", 1, "/"},
      {"/../../etc/passwd", 1, "/etc/passwd"},
      {"/a/../../..", 1, "/"},
      {"/./.", 1, "/"},
      {"/%2e%2e/x", 1, "/%2e%2e/x"},  // escapes are left for the mapping
      {"/a/..b/c", 1, "/a/..b/c"},
      {"/...", 1, "/..."},
      {"", 0, ""},
      {"a/b", 0, ""},
      {"\\..\\x", 0, ""},
  };
  for (const Case &c : cases) {
    int ok = -1;
    std::string out = Normalize(c.in, &ok);
    EXPECT_EQ(ok, c.ok) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// A document root with a file, a folder and links to outside it, removed
// at the end of each test.
class DocRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vl_static_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/root";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/dir").c_str(), 0755), 0);
    Write(root_ + "/file.txt", "hello");
    Write(root_ + "/dir/run.cgi", "#!/bin/sh\n");
    Write(base_ + "/secret.txt", "secret");
    ASSERT_EQ(symlink((base_ + "/secret.txt").c_str(), (root_ + "/out-link").c_str()), 0);
    ASSERT_EQ(symlink("file.txt", (root_ + "/in-link").c_str()), 0);
    ASSERT_EQ(symlink(base_.c_str(), (root_ + "/out-dir").c_str()), 0);
    memset(&opts_, 0, sizeof(opts_));
    opts_.document_root = root_.c_str();
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + base_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  static void Write(const std::string &path, const std::string &text) {
    std::ofstream(path) << text;
  }
  std::string base_, root_;
  struct mg_serve_http_opts opts_;
};

TEST_F(DocRoot, MapsUriSegmentsBelowTheRoot) {
  struct Case {
    const char *uri;  // normalised, as mg_serve_http passes it
    int ok;
    const char *path;  // relative to the root; "" for the root itself
    const char *path_info;
  } cases[] = {
      {"/", 1, "", ""},
      {"/file.txt", 1, "/file.txt", ""},
      {"/dir/", 1, "/dir", ""},
      {"/dir/run.cgi/extra/x", 1, "/dir/run.cgi", "/extra/x"},
      {"/file.txt/", 1, "/file.txt", "/"},
      {"/missing/a/b", 1, "/missing/a/b", ""},
      {"/%66ile.txt", 1, "/file.txt", ""},
      {"/a+b", 1, "/a+b", ""},                    // "+" is not a blank in a path
      {"/a\\..\\..\\x", 1, "/a\\..\\..\\x", ""},  // backslash is an ordinary byte
      // Encoded dots are decoded per segment and still cannot climb out.
      {"/%2e%2e/%2e%2e/etc/passwd", 1, "/etc/passwd", ""},
      {"/%2E%2e/", 1, "", ""},
      {"/dir/%2e%2e/%2e%2e/file.txt", 1, "/file.txt", ""},
      {"/%2e/file.txt", 1, "/file.txt", ""},
      // Encoded "/" or NUL inside a segment, and broken escapes, fail.
      {"/..%2f..%2fetc", 0, nullptr, nullptr},
      {"/dir%2Frun.cgi", 0, nullptr, nullptr},
      {"/file.txt%00.png", 0, nullptr, nullptr},
      {"/%zz", 0, nullptr, nullptr},
      {"/abc%4", 0, nullptr, nullptr},
      {"/%", 0, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    char *local = nullptr;
    struct mg_str info;
    int ok = mg_uri_to_local_path(mg_mk_str(c.uri), &opts_, &local, &info);
    EXPECT_EQ(ok, c.ok) << c.uri;
    if (ok && c.ok) {
      EXPECT_EQ(std::string(local), root_ + c.path) << c.uri;
      EXPECT_EQ(std::string(info.p, info.len), c.path_info) << c.uri;
    }
    free(local);
  }
}

TEST_F(DocRoot, VeryLongUriFailsInsteadOfOverflowing) {
  std::string uri;
  while (uri.size() < 3 * MG_MAX_PATH) uri += "/abcdefghij";
  char *local = nullptr;
  struct mg_str info;
  EXPECT_EQ(mg_uri_to_local_path(mg_mk_str(uri.c_str()), &opts_, &local, &info), 0);
  free(local);
}

TEST_F(DocRoot, LinksLeavingTheRootAreRefused) {
  EXPECT_EQ(mg_static_path_allowed((root_ + "/file.txt").c_str(), &opts_), 1);
  EXPECT_EQ(mg_static_path_allowed(root_.c_str(), &opts_), 1);
  EXPECT_EQ(mg_static_path_allowed((root_ + "/in-link").c_str(), &opts_), 1);
  EXPECT_EQ(mg_static_path_allowed((root_ + "/out-link").c_str(), &opts_), 0);
  EXPECT_EQ(mg_static_path_allowed((root_ + "/out-dir/secret.txt").c_str(), &opts_), 0);
  EXPECT_EQ(mg_static_path_allowed((root_ + "/missing").c_str(), &opts_), 0);
  // A root given with a trailing slash or relative form is the same root.
  std::string slashed = root_ + "/";
  opts_.document_root = slashed.c_str();
  EXPECT_EQ(mg_static_path_allowed((root_ + "/file.txt").c_str(), &opts_), 1);
  // A sibling folder whose name starts like the root is not inside it.
  std::string sibling = root_ + "2";
  ASSERT_EQ(mkdir(sibling.c_str(), 0755), 0);
  EXPECT_EQ(mg_static_path_allowed(sibling.c_str(), &opts_), 0);
}

TEST(CheckIpAcl, LastMatchingEntryDecides) {
  const uint32_t ip_10_0_0_1 = 0x0A000001, ip_192_168_1_7 = 0xC0A80107;
  struct Case {
    const char *acl;
    uint32_t ip;
    int result;
  } cases[] = {
      {nullptr, ip_10_0_0_1, 1},
      {"", ip_10_0_0_1, 1},
      {"+10.0.0.1", ip_10_0_0_1, 1},
      {"+10.0.0.2", ip_10_0_0_1, 0},  // no match: default deny
      {"-0.0.0.0/0,+10.0.0.0/8", ip_10_0_0_1, 1},
      {"+10.0.0.0/8,-10.0.0.1", ip_10_0_0_1, 0},
      {"+192.168.1.0/24", ip_192_168_1_7, 1},
      {"+192.168.1.0/25,-192.168.1.0/30", ip_192_168_1_7, 1},
      {"+0.0.0.0/0", ip_192_168_1_7, 1},
      {"+192.168.1.255/24", ip_192_168_1_7, 1},  // host bits are ignored
      {"10.0.0.1", ip_10_0_0_1, -1},             // no sign
      {"+10.0.0", ip_10_0_0_1, -1},
      {"+10.0.0.256", ip_10_0_0_1, -1},
      {"+10.0.0.1/33", ip_10_0_0_1, -1},
      {"+10.0.0.1/", ip_10_0_0_1, -1},
      {"+10.0.0.1,", ip_10_0_0_1, 1},  // a trailing comma ends the list
      {"+10.0.0.1,,+1.2.3.4", ip_10_0_0_1, -1},
      {"+10.0.0.1x", ip_10_0_0_1, -1},
      {"+ 10.0.0.1", ip_10_0_0_1, -1},
      {"+99999999999.0.0.1", ip_10_0_0_1, -1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(mg_check_ip_acl(c.acl, c.ip), c.result) << (c.acl ? c.acl : "(null)");
  }
}

TEST(ParseDateString, ReadsTheFourFormsAsUtc) {
  struct Case {
    const char *text;
    time_t t;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},  // RFC 1123
      {"06 Nov 1994 08:49:37", 784111777},
      {"06/Nov/1994 08:49:37", 784111777},
      {"06-Nov-1994 08:49:37", 784111777},
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},   // weekday not checked
      {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},  // leap day
      {"Thu, 01 Jan 2004 00:00:00 GMT", 1072915200},
      {"Sun, 01 Mar 2020 00:00:00 GMT", 1583020800},
      {"Sun, 31 Dec 2100 23:59:59 GMT", 4133980799},
      {"Sun, 06 nov 1994 08:49:37 GMT", 0},  // month names are case-sensitive
      {"Sun, 06 Xyz 1994 08:49:37 GMT", 0},
      {"Thu, 01 Jan 1970 00:00:01 GMT", 0},   // year must be after 1970
      {"Sunday, 06-Nov-94 08:49:37 GMT", 0},  // RFC 850 form is not read
      {"", 0},
      {"garbage", 0},
      {"2024-01-01T00:00:00Z", 0},
  };
  for (const Case &c : cases) {
    time_t got = mg_parse_date_string(c.text);
    if (c.t == 0) {
      EXPECT_EQ(got, 0) << c.text;
    } else {
      EXPECT_EQ(got, c.t) << c.text;
    }
  }
  EXPECT_EQ(mg_parse_date_string(nullptr), 0);
  // Fields are not range-checked; huge ones must not overflow.
  EXPECT_GT(mg_parse_date_string("99 Jan 2147483647 2147483647:2147483647:2147483647"), 0);
  EXPECT_EQ(mg_parse_date_string("-2147483648 Jan 1971 00:00:00"), 0);
}

TEST(GmtTimeString, WritesTheRfc1123FormAndReadsBack) {
  struct Case {
    time_t t;
    const char *text;
  } cases[] = {
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1709208000, "Thu, 29 Feb 2024 12:00:00 GMT"},
      {4133980799, "Fri, 31 Dec 2100 23:59:59 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {253402300800, "Sat, 01 Jan 10000 00:00:00 GMT"},  // five digits: the formatter's text
      {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
  };
  for (const Case &c : cases) {
    char buf[MG_HTTP_DATE_SIZE];
    mg_gmt_time_string(buf, sizeof(buf), c.t);
    EXPECT_STREQ(buf, c.text) << c.t;
    if (c.t > 0 && c.t < 253402300800) {
      EXPECT_EQ(mg_parse_date_string(buf), c.t) << buf;
    }
  }
  char small[8];
  mg_gmt_time_string(small, sizeof(small), 784111777);
  EXPECT_STREQ(small, "Sun, 06");  // cut to the buffer, still terminated
  char now[MG_HTTP_DATE_SIZE];
  mg_gmt_time_string(now, sizeof(now), time(nullptr));
  const char *cached = mg_http_date_now();
  if (strcmp(cached, now) != 0) {  // the second turned between the two calls
    mg_gmt_time_string(now, sizeof(now), time(nullptr));
  }
  EXPECT_STREQ(cached, now);
}

TEST(ParseRange, FirstPairAgainstTheFileSize) {
  const mg_range_result kIgnore = MG_RANGE_IGNORE, kOk = MG_RANGE_SATISFIABLE,
                        k416 = MG_RANGE_UNSATISFIABLE;
  struct Case {
    std::string text;
    int64_t size;
    mg_range_result result;
    int64_t first, last;
  } cases[] = {
      {"bytes=0-0", 10, kOk, 0, 0},
      {"bytes=2-5", 10, kOk, 2, 5},
      {"bytes=2-", 10, kOk, 2, 9},
      {"bytes=9-9", 10, kOk, 9, 9},
      {"bytes=0-1,5-6", 10, kOk, 0, 1},  // only the first range of several
      {"bytes=+3-+4", 10, kOk, 3, 4},
      {"bytes= 3- 4", 10, kOk, 3, 4},  // blanks before a number
      {"bytes=3 -4", 10, kOk, 3, 9},   // but not before the '-': "3" alone
      {"bytes=3-x", 10, kOk, 3, 9},
      {"bytes=0x5-", 10, kOk, 0, 9},  // decimal only
      {"bytes=10-", 10, k416, 0, 0},
      {"bytes=0-10", 10, k416, 0, 0},  // past the end is not cut to it
      {"bytes=5-4", 10, k416, 0, 0},
      {"bytes=0-", 0, k416, 0, 0},
      {"bytes=99999999999999999999-", 10, k416, 0, 0},  // clamped, still past the end
      {"bytes=0-99999999999999999999", 10, k416, 0, 0},
      // Refused as a range: the whole file is sent.
      {"", 10, kIgnore, 0, 0},
      {"bytes", 10, kIgnore, 0, 0},
      {"bytes=", 10, kIgnore, 0, 0},
      {"bytes=-", 10, kIgnore, 0, 0},
      {"bytes=-3", 10, kIgnore, 0, 0},  // suffix ranges are not served
      {"bytes=5--3", 10, kIgnore, 0, 0},
      {"bytes=-99999999999999999999", 10, kIgnore, 0, 0},
      {"bytes=+-3", 10, kIgnore, 0, 0},
      {"Bytes=0-1", 10, kIgnore, 0, 0},
      {" bytes=0-1", 10, kIgnore, 0, 0},
      {"items=0-1", 10, kIgnore, 0, 0},
      {"bytes=a-1", 10, kIgnore, 0, 0},
      {std::string("bytes=\0001-2", 10), 10, kIgnore, 0, 0},  // a NUL ends the value
      // Only the first 99 bytes are read: the number after them is not.
      {"bytes=" + std::string(93, ' ') + "1-2", 10, kIgnore, 0, 0},
      {"bytes=" + std::string(90, ' ') + "1-2", 10, kOk, 1, 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("\"" + c.text + "\" of " + std::to_string(c.size));
    int64_t first = -1, last = -1;
    // From an exact-size heap copy: a read past the value is caught.
    std::vector<char> copy(c.text.begin(), c.text.end());
    const mg_str value = mg_mk_str_n(copy.data(), copy.size());
    ASSERT_EQ(mg_http_parse_range(value, c.size, &first, &last), c.result);
    if (c.result == kOk) {
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(last, c.last);
    }
    // Every cut of the value is read without a look past its end.
    for (size_t n = 0; n < copy.size(); ++n) {
      std::vector<char> cut(copy.begin(), copy.begin() + static_cast<long>(n));
      (void)mg_http_parse_range(mg_mk_str_n(cut.data(), n), c.size, &first, &last);
    }
  }
}

TEST(MimeType, BuiltInTableInOrderThenDefault) {
  struct mg_serve_http_opts opts;
  memset(&opts, 0, sizeof(opts));
  struct Case {
    const char *path;
    const char *type;
  } cases[] = {
      {"/a/index.html", "text/html"},
      {"/a/PHOTO.JPG", "image/jpeg"},
      {"/x.tgz", "application/x-tar-gz"},
      {"/x.tar.gz", "application/x-gunzip"},
      {"/x.xslt", "application/xml"},
      {"/x.shtml", "text/html"},
      {"/x.js", "application/x-javascript"},
      {"/x.json", "application/json"},
      {"/x.ra", "audio/x-pn-realaudio"},
      {"/x.bmp", "image/bmp"},
      {"/README", "text/plain"},
      {"/x.unknown", "text/plain"},
      {"/ahtml", "text/plain"},  // the ending must follow a dot
      {"html", "text/plain"},    // and the name must be longer than it
      {".html", "text/html"},
  };
  for (const Case &c : cases) {
    struct mg_str t = mg_get_mime_type(c.path, "text/plain", &opts);
    EXPECT_EQ(std::string(t.p, t.len), c.type) << c.path;
  }
}

TEST(MimeType, CustomTypesComeFirstAndIgnoreCase) {
  struct mg_serve_http_opts opts;
  memset(&opts, 0, sizeof(opts));
  opts.custom_mime_types = ".txt=text/x-custom,.WASM=application/wasm";
  struct mg_str t = mg_get_mime_type("/a/b.TXT", "text/plain", &opts);
  EXPECT_EQ(std::string(t.p, t.len), "text/x-custom");
  t = mg_get_mime_type("/m.wasm", "text/plain", &opts);
  EXPECT_EQ(std::string(t.p, t.len), "application/wasm");
  t = mg_get_mime_type("/p.png", "text/plain", &opts);
  EXPECT_EQ(std::string(t.p, t.len), "image/png");
}

TEST(FileHidden, AuthFilePrefixAnyCaseAndPattern) {
  struct mg_serve_http_opts opts;
  memset(&opts, 0, sizeof(opts));
  opts.per_directory_auth_file = ".htpasswd";
  opts.hidden_file_pattern = "*.bak$|secret*";
  struct Case {
    const char *path;
    int exclude_specials;
    int hidden;
  } cases[] = {
      {"/r/.htpasswd", 0, 1},
      {"/r/.HTPasswd", 0, 1},
      {"/r/.htpasswd.old", 0, 1},
      {"/r/.htpass", 0, 0},
      {"/r/x.htpasswd", 0, 0},
      {"/r/.htpasswd/inner", 0, 0},  // only the last segment counts here
      {"/r/old.bak", 0, 1},
      {"/r/old.bak.txt", 0, 0},
      {"/r/Secret.txt", 0, 1},
      {"/r/index.html", 0, 0},
      {".", 1, 1},
      {"..", 1, 1},
      {"..", 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(mg_is_file_hidden(c.path, &opts, c.exclude_specials), c.hidden) << c.path;
  }
}

TEST(ListingText, UrlEncodeKeepsOnlySafeBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain-Name_1.txt", "plain-Name_1.txt"},
      {"$,;~()/", "$,;~()/"},
      {"a b", "a%20b"},
      {"\"><script>", "%22%3e%3cscript%3e"},
      {std::string("n\0l", 3), "n%00l"},
      {"\xe4\xb8\xad", "%e4%b8%ad"},
      {"100%", "100%25"},
  };
  for (const Case &c : cases) {
    struct mg_str e = mg_url_encode(mg_mk_str_n(c.in.data(), c.in.size()));
    ASSERT_NE(e.p, nullptr);
    EXPECT_EQ(std::string(e.p, e.len), c.out) << c.in;
    free((void *)e.p);
  }
  // Output is capped at 1500 bytes and never ends in a cut escape.
  std::string wide(1000, ' ');
  struct mg_str e = mg_url_encode(mg_mk_str_n(wide.data(), wide.size()));
  EXPECT_EQ(e.len, 1500u);
  EXPECT_EQ(std::string(e.p + e.len - 3, 3), "%20");
  free((void *)e.p);
}

TEST(ListingText, EscapeReplacesOnlyLessThanAndNeverCutsAnEntity) {
  char out[32];
  EXPECT_EQ(mg_escape("a<b>&c", out, sizeof(out)), 9);
  EXPECT_STREQ(out, "a&lt;b>&c");
  char small[6];
  EXPECT_EQ(mg_escape("ab<cd", small, sizeof(small)), 2);
  EXPECT_STREQ(small, "ab");
  EXPECT_EQ(mg_escape("abcdefgh", small, sizeof(small)), 5);
  EXPECT_STREQ(small, "abcde");
}

TEST(ListingText, SizeTexts) {
  struct Case {
    int64_t size;
    const char *text;
  } cases[] = {
      {0, "0"},
      {1023, "1023"},
      {1024, "1.0k"},
      {1536, "1.5k"},
      {1048575, "1024.0k"},
      {1048576, "1.0M"},
      {1073741823, "1024.0M"},
      {1073741824, "1.0G"},
      {(int64_t)5 << 40, "5120.0G"},
  };
  for (const Case &c : cases) {
    char buf[32];
    mg_format_listing_size(c.size, buf, sizeof(buf));
    EXPECT_STREQ(buf, c.text) << c.size;
  }
}

}  // namespace
