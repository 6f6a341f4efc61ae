// Buffers, string views, formatting, comma lists and prefix patterns.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include "vlweb.h"

namespace {

TEST(Mbuf, GrowsByHalfAgainWhatItNeeds) {
  struct mbuf mb;
  // A zero initial size allocates nothing, so the first append below has to grow the buffer from
  // empty.
  mbuf_init(&mb, 0);
  EXPECT_EQ(mb.size, 0u);

  // Each row appends `add` bytes and expects the buffer's len and size after.
  struct Row {
    size_t add, len, size;
  } rows[] = {
      {10, 10, 15},               // empty buffer: (0 + 10) * 1.5
      {5, 15, 15},                // fits exactly
      {1, 16, 24},                // (15 + 1) * 1.5
      {8, 24, 24},  {7, 31, 46},  // 46.5 truncated
  };
  // Each row fills with the next letter, so the final content check catches bytes that growth
  // moved out of order or overwrote.
  char fill = 'a';
  std::string expect;
  for (const Row &r : rows) {
    std::string chunk(r.add, fill++);
    // ASSERT rather than EXPECT: every later row's expected len builds on this append having taken
    // all `add` bytes.
    ASSERT_EQ(mbuf_append(&mb, chunk.data(), chunk.size()), r.add);
    expect += chunk;
    EXPECT_EQ(mb.len, r.len) << "after adding " << r.add;
    EXPECT_EQ(mb.size, r.size) << "after adding " << r.add;
  }
  EXPECT_EQ(std::string(mb.buf, mb.len), expect);
  mbuf_free(&mb);
  // mbuf_free is expected to reset the fields as well as release memory, leaving the struct ready
  // for mbuf_init again.
  EXPECT_EQ(mb.buf, nullptr);
  EXPECT_EQ(mb.size, 0u);
}

TEST(Mbuf, InsertRemoveKeepBytesInOrder) {
  struct mbuf mb;
  mbuf_init(&mb, 4);
  EXPECT_EQ(mb.size, 4u);
  mbuf_append(&mb, "held", 4);
  // Inserting at offset 0 shifts the whole of "held" right, and the next insert at 3 lands between
  // "up-" and "held".
  EXPECT_EQ(mbuf_insert(&mb, 0, "up-", 3), 3u);
  EXPECT_EQ(mbuf_insert(&mb, 3, "and-", 4), 4u);
  EXPECT_EQ(std::string(mb.buf, mb.len), "up-and-held");

  // A null source reserves room without writing it.
  EXPECT_EQ(mbuf_insert(&mb, mb.len, nullptr, 2), 2u);
  EXPECT_EQ(mb.len, 13u);
  // Dropping len back to 11 hides the two unwritten bytes from the string checks that follow.
  mb.len = 11;

  // The capacity is kept so the check below can show that removal never gives memory back.
  size_t cap = mb.size;
  // Removal takes bytes from the front: "up-and-held" loses "up-" and becomes "and-held".
  mbuf_remove(&mb, 3);
  EXPECT_EQ(std::string(mb.buf, mb.len), "and-held");
  EXPECT_EQ(mb.size, cap) << "removal never shrinks";
  // 9 is more than the 8 bytes held, so the call is expected to change nothing rather than empty
  // the buffer.
  mbuf_remove(&mb, 9);  // more than len: nothing happens
  mbuf_remove(&mb, 0);
  EXPECT_EQ(std::string(mb.buf, mb.len), "and-held");
  mbuf_remove(&mb, 8);
  EXPECT_EQ(mb.len, 0u);
  mbuf_free(&mb);
}

TEST(Mbuf, ResizeNeverCutsUsedBytes) {
  struct mbuf mb;
  mbuf_init(&mb, 0);
  mbuf_append(&mb, "0123456789", 10);
  mbuf_resize(&mb, 4);  // below len: refused
  // 15 is the growth from the append, (0 + 10) * 1.5, which the refused resize leaves as it was.
  EXPECT_EQ(mb.size, 15u);
  EXPECT_EQ(std::string(mb.buf, mb.len), "0123456789");
  mbuf_trim(&mb);
  // Trimming sets size to exactly len.
  EXPECT_EQ(mb.size, 10u);
  EXPECT_EQ(std::string(mb.buf, mb.len), "0123456789");
  mbuf_resize(&mb, 100);
  EXPECT_EQ(mb.size, 100u);
  EXPECT_EQ(std::string(mb.buf, mb.len), "0123456789");
  mbuf_free(&mb);
}

TEST(Mbuf, ImpossibleGrowthLeavesBufferUnchanged) {
  struct mbuf mb;
  mbuf_init(&mb, 0);
  mbuf_append(&mb, "abc", 3);
  char *before = mb.buf;
  // 3 + (SIZE_MAX - 1) wraps around in size_t, so a zero return shows the sum is checked before it
  // is used.
  EXPECT_EQ(mbuf_insert(&mb, 1, "x", SIZE_MAX - 1), 0u);
  EXPECT_EQ(mbuf_append(&mb, "x", SIZE_MAX / 2), 0u);
  // Comparing the pointer shows that neither failed call reallocated or freed the old storage.
  EXPECT_EQ(mb.buf, before);
  EXPECT_EQ(std::string(mb.buf, mb.len), "abc");
  mbuf_free(&mb);
}

// The invariants are checked in every build, Release included.
TEST(MbufDeathTest, InsertBeyondLenIsAProgrammingError) {
  struct mbuf mb;
  mbuf_init(&mb, 8);
  // mb is empty (len 0, size 8), so offset 1 is beyond len and the process must abort with this
  // message.
  EXPECT_DEATH(mbuf_insert(&mb, 1, "x", 1), "mbuf invariant violated: offset <= len");
  // len 9 above size 8 breaks the second invariant, which both append and remove are expected to
  // check.
  mb.len = 9;
  EXPECT_DEATH(mbuf_append(&mb, "x", 1), "mbuf invariant violated: len <= size");
  EXPECT_DEATH(mbuf_remove(&mb, 1), "mbuf invariant violated: len <= size");
  // EXPECT_DEATH runs each statement in a child process, so the parent's mb still has len 9 and is
  // put back within size before mbuf_free.
  mb.len = 0;
  mbuf_free(&mb);
}

TEST(MgStr, Comparisons) {
  struct mg_str ge = mg_mk_str("GE"), get = mg_mk_str("GET"), lower = mg_mk_str("get");
  // A strict prefix sorts before the longer string: "GE" is less than "GET".
  EXPECT_LT(mg_vcmp(&ge, "GET"), 0);
  EXPECT_GT(mg_vcmp(&get, "GE"), 0);
  EXPECT_EQ(mg_vcmp(&get, "GET"), 0);
  EXPECT_NE(mg_vcmp(&lower, "GET"), 0);
  EXPECT_EQ(mg_vcasecmp(&lower, "GET"), 0);
  EXPECT_LT(mg_vcasecmp(&ge, "get"), 0);

  // A null pointer makes an empty view that equals "" and sorts below any non-empty string.
  struct mg_str none = mg_mk_str(nullptr);
  EXPECT_EQ(none.len, 0u);
  EXPECT_EQ(mg_vcmp(&none, ""), 0);
  EXPECT_LT(mg_vcmp(&none, "a"), 0);

  // The first 8 bytes, "Content-", match ignoring case; the 9th pair, 'L' against 't', decides at
  // n = 9.
  EXPECT_EQ(mg_ncasecmp("Content-Length", "content-type", 8), 0);
  EXPECT_LT(mg_ncasecmp("Content-Length", "content-type", 9), 0);
  EXPECT_EQ(mg_ncasecmp("a", "b", 0), 0);
  // n = 10 runs past both strings, but comparison ends at the NUL the two share.
  EXPECT_EQ(mg_ncasecmp("ab", "AB", 10), 0) << "stops after the terminating NUL";
  EXPECT_EQ(mg_casecmp("Upgrade", "UPGRADE"), 0);
  EXPECT_GT(mg_casecmp("Upgrades", "upgrade"), 0);

  // mg_strcmp compares signed bytes: 0x80 sorts below 'a'.
  EXPECT_EQ(mg_strcmp(mg_mk_str("abc"), mg_mk_str_n("abcdef", 3)), 0);
  // mg_strcmp returns exactly -1, 0 or 1, not just a sign; a shorter prefix gives -1.
  EXPECT_EQ(mg_strcmp(mg_mk_str("ab"), mg_mk_str("abc")), -1);
  EXPECT_EQ(mg_strcmp(mg_mk_str("abd"), mg_mk_str("abc")), 1);
  EXPECT_EQ(mg_strcmp(mg_mk_str("\x80"), mg_mk_str("a")), -1);
  EXPECT_EQ(mg_strncmp(mg_mk_str("abcX"), mg_mk_str("abcY"), 3), 0);
  EXPECT_EQ(mg_strncmp(mg_mk_str("ab"), mg_mk_str("abcY"), 3), -1);
}

TEST(Avprintf, UsesCallerBufferWhenTextFits) {
  char mem[16];
  char *buf = mem;
  // The return value is the text length, 4, not counting the terminating NUL.
  EXPECT_EQ(mg_asprintf(&buf, sizeof(mem), "%s=%d", "n", 42), 4);
  EXPECT_EQ(buf, mem);
  EXPECT_STREQ(buf, "n=42");
}

TEST(Avprintf, LongerTextGetsExactHeapBuffer) {
  char mem[8];
  char *buf = mem;
  std::string want(100, 'z');
  // 100 bytes do not fit in 8, so the text goes to a fresh heap buffer that the caller must free.
  EXPECT_EQ(mg_asprintf(&buf, sizeof(mem), "%s", want.c_str()), 100);
  ASSERT_NE(buf, mem);
  EXPECT_EQ(std::string(buf), want);
  free(buf);
}

TEST(Avprintf, FormattingErrorFailsWithoutLooping) {
  // A wide character with no multibyte form in the C locale: the C library
  // reports an error for every buffer size. Formerly this doubled its buffer
  // until memory ran out.
  char mem[8];
  char *buf = mem;
  const wchar_t wide[] = {(wchar_t)0x4e2d, 0};
  EXPECT_EQ(mg_asprintf(&buf, sizeof(mem), "%ls", wide), -1);
  // On failure buf is set to null, so the caller has neither the stack buffer nor a heap block to
  // free.
  EXPECT_EQ(buf, nullptr);
}

TEST(CommaList, SplitsEntriesAndValues) {
  struct mg_str val, eq;
  const char *list = "a=1,b";
  // Each call returns the position just past the entry it read, which is fed back in to read the
  // next one.
  list = mg_next_comma_list_entry(list, &val, &eq);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::string(val.p, val.len), "a");
  EXPECT_EQ(std::string(eq.p, eq.len), "1");
  list = mg_next_comma_list_entry(list, &val, &eq);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::string(val.p, val.len), "b");
  // An entry without "=" gives an empty value.
  EXPECT_EQ(eq.len, 0u);
  // Once the list is used up the call returns null, which is how a loop over the list ends.
  EXPECT_EQ(mg_next_comma_list_entry(list, &val, &eq), nullptr);

  // Without eq_val an "=" stays in the entry; empty entries are entries.
  list = mg_next_comma_list_entry("x=y,,z", &val, nullptr);
  EXPECT_EQ(std::string(val.p, val.len), "x=y");
  list = mg_next_comma_list_entry(list, &val, nullptr);
  EXPECT_EQ(val.len, 0u);
  list = mg_next_comma_list_entry(list, &val, nullptr);
  EXPECT_EQ(std::string(val.p, val.len), "z");
  EXPECT_EQ(mg_next_comma_list_entry(list, &val, nullptr), nullptr);
  // A null list is accepted and simply ends the walk.
  EXPECT_EQ(mg_next_comma_list_entry(nullptr, &val, nullptr), nullptr);
}

// want is how many leading bytes of text the pattern consumed, or -1 for no match; "?" takes one
// byte, "*" a run without "/", "**" any run, "|" separates alternatives, and letters match in
// either case.
TEST(MatchPrefix, Table) {
  struct Row {
    const char *pattern, *text;
    int want;
  } rows[] = {
      {"/api", "/api/sum", 4},
      {"/API", "/api/sum", 4},
      {"/api", "/ap", -1},
      {"/api/sum", "/api/hello", -1},
      {"/a?c", "/abc", 4},
      {"/a?c", "/ac", -1},
      {"**.cgi$|**.php$", "/x/run.cgi", 10},
      {"**.cgi$|**.php$", "/x/run.php", 10},
      {"**.cgi$|**.php$", "/x/run.cgi.txt", -1},
      {"**.shtml$|**.shtm$", "/Pages/INDEX.SHTML", 18},
      {"**.shtml$|**.shtm$", "/a.shtm", 7},
      {"*.html", "index.html", 10},
      {"*.html", "dir/index.html", -1},  // one star stops at "/"
      {"*.html$", "index.html", 10},     // an anchored ending is tried at the end only
      {"*.html$", "dir/index.html", -1},
      {"/*.html$", "/index.HTML", 11},
      {"**.cgi$", ".cgi", 4},
      {"**.cgi$", "cgi", -1},  // ending longer than the text
      {"**x?$", "ax", -1},     // not a literal ending: the general search
      {"**x?$", "axb", 3},
      {"**x$y$", "ax", 2},
      {"*/x", "dir/x/y", 5},
      {"**/x", "a/b/x/y", 5},
      {"**/x", "a/x/b/x", 7},  // longest run first
      {"/*", "/a/b", 2},
      {"/**", "/a/b", 4},
      {"", "/anything", 0},
      {"x|/an", "/anything", 3},
      {"$", "", 0},
      {"$", "a", -1},
      {"a$b", "a", 1},
      {"?", "", -1},
  };
  for (const Row &r : rows) {
    // Both entry points, C string with length and mg_str pair, must agree on every row.
    EXPECT_EQ(mg_match_prefix(r.pattern, (int)strlen(r.pattern), r.text), r.want)
        << r.pattern << " on " << r.text;
    EXPECT_EQ(mg_match_prefix_n(mg_mk_str(r.pattern), mg_mk_str(r.text)), r.want)
        << r.pattern << " on " << r.text;
  }
}

TEST(MatchPrefix, TextIsAViewNotACString) {
  // Only the first 6 bytes belong to the text.
  const char text[] = "/a.cgiEXTRA";
  // With length 6 the view ends at "i", so "$" is satisfied; at length 7 the 'E' follows, and the
  // anchored ending no longer matches.
  EXPECT_EQ(mg_match_prefix_n(mg_mk_str("**.cgi$"), mg_mk_str_n(text, 6)), 6);
  EXPECT_EQ(mg_match_prefix_n(mg_mk_str("**.cgi$"), mg_mk_str_n(text, 7)), -1);
}

}  // namespace
