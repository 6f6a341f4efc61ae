/*
 * Tests the Tools helpers: local date and time text, conversion between UTF-8 and GB2312 through
 * `code_convert`, creating nested folders, and working out a program's folder and name from its
 * executable path. `IsDir`, `Hex` and `RunLines` only support the checks. Each folder test works
 * inside a `TempDir` of its own, so the tests share no state.
 */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Tools.h"
#include "vltempdir.h"

namespace fs = std::filesystem;

namespace {

// `stat` follows symbolic links; a missing path or a plain file at the path both give false.
bool IsDir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Each byte becomes two upper-case hex digits and a space, so "\xD6\xD0" gives "D6 D0 " and an
// empty string gives "". The four-byte buffer fits "D6 " plus the NUL.
std::string Hex(const std::string &bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

// Runs `exe` and returns its standard output lines.
std::vector<std::string> RunLines(const std::string &exe) {
  std::vector<std::string> lines;
  // The single quotes keep a path that holds dots or spaces as one word for the shell.
  FILE *p = popen(("'" + exe + "'").c_str(), "r");
  if (p == nullptr) return lines;
  // `PATH_MAX + 2` leaves room for a whole path, its newline and the NUL, so each printed folder
  // arrives in one `fgets` call.
  char buf[PATH_MAX + 2];
  while (fgets(buf, sizeof buf, p) != nullptr) {
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  // `pclose` returns the child's wait status, which is 0 only when the probe exited normally with
  // status 0.
  EXPECT_EQ(pclose(p), 0) << exe;
  return lines;
}

}  // namespace

TEST(TimeText, LocalTimeAndDateLayout) {
  std::string date1 = DateStr();
  std::string now = TimeNowStr();
  std::string date2 = DateStr();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << now;
  EXPECT_TRUE(std::regex_match(date1, std::regex(R"(\d{4}-\d\d-\d\d)"))) << date1;
  // The time text starts with the date (unless midnight passed in between).
  if (date1 == date2) {
    EXPECT_EQ(now.substr(0, date1.size()), date1);
  }
}

struct ConvertCase {
  const char *name;
  bool toGb;           // UTF8ToGB, else GBToUTF8
  std::string input;   // bytes handed to the converter
  std::string before;  // destination before the call
  std::string after;   // destination after the call
};

TEST(Conversion, ResultsAndFailuresLeaveDestinationUnchanged) {
  const std::string zhUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文
  const std::string zhGb = "\xD6\xD0\xCE\xC4";
  const ConvertCase cases[] = {
      {"ascii passes through", false, "hello, world {1}", "x", "hello, world {1}"},
      {"utf8 to gb2312", true, zhUtf8, "", zhGb},
      {"gb2312 to utf8", false, zhGb, "", zhUtf8},
      {"mixed text to gb2312", true, "a" + zhUtf8 + "b", "", "a" + zhGb + "b"},
      {"empty input empties destination", true, "", "old", ""},
      {"invalid utf8 input", true, "ok \xFF\xFE", "keep me", "keep me"},
      {"character outside gb2312", true, "\xF0\x9F\x98\x80", "keep me", "keep me"},
      {"truncated gb2312 sequence", false, "ab\xD6", "keep me", "keep me"},
      {"utf8 text read as gb2312", false, "\xE4\xB8\xAD\xE6\x96\x87\xE2\x82\xAC", "", ""},
  };
  for (const ConvertCase &c : cases) {
    // The destination starts as `before`, so the failure cases can show that the converter left it
    // untouched, for example "keep me" stays "keep me".
    std::string out = c.before;
    if (c.toGb)
      UTF8ToGB(c.input.c_str(), out);
    else
      GBToUTF8(c.input.c_str(), out);
    // The values are compared as hex so that a failure prints readable bytes instead of raw
    // GB2312.
    EXPECT_EQ(Hex(out), Hex(c.after)) << c.name;
  }
}

TEST(Conversion, InPlaceLongTextAndOtherCharsets) {
  // The destination may be the source.
  std::string text = "\xE4\xB8\xAD\xE6\x96\x87";
  UTF8ToGB(text.c_str(), text);
  EXPECT_EQ(Hex(text), "D6 D0 CE C4 ");
  GBToUTF8(text.c_str(), text);
  EXPECT_EQ(text, "\xE4\xB8\xAD\xE6\x96\x87");

  // A long text survives the round trip whole.
  std::string longUtf8;
  // Every seventh position, starting at 0, is "x" and the rest are the three-byte character: 2858
  // "x" and 17142 characters, 54284 bytes in all.
  for (int i = 0; i < 20000; ++i) longUtf8 += i % 7 ? "\xE4\xB8\xAD" : "x";
  std::string gb, back;
  UTF8ToGB(longUtf8.c_str(), gb);
  GBToUTF8(gb.c_str(), back);
  EXPECT_EQ(back, longUtf8);

  // Output with NUL bytes is kept whole; an unknown character set changes nothing.
  std::string wide;
  code_convert("utf-8", "utf-32le", "ab", wide);
  // The length 8 is needed because the literal holds NUL bytes, and the plain `char*` constructor
  // would stop at the first one.
  EXPECT_EQ(wide, std::string("a\0\0\0b\0\0\0", 8));
  std::string unchanged = "same";
  code_convert("no-such-charset", "utf-8", "abc", unchanged);
  EXPECT_EQ(unchanged, "same");
}

TEST(Folders, MkMulDirCreatesEveryMissingLevel) {
  TempDir tmp("vl.tools.");  // a dot in its own name
  const std::string base = tmp.path();
  MkMulDir((base + "/a/b/c").c_str());
  EXPECT_TRUE(IsDir(base + "/a"));
  EXPECT_TRUE(IsDir(base + "/a/b"));
  EXPECT_TRUE(IsDir(base + "/a/b/c"));

  // No fixed path limit: far past 260 bytes.
  std::string deep = base;
  for (int i = 0; i < 40; ++i) deep += "/level.dir." + std::to_string(i);
  // 40 segments of 12 or 13 bytes add 510 bytes to the base path.
  ASSERT_GT(deep.size(), 400u);
  MkMulDir(deep.c_str());
  EXPECT_TRUE(IsDir(deep));

  // Doubled and trailing slashes.
  MkMulDir((base + "/d//e/").c_str());
  EXPECT_TRUE(IsDir(base + "/d/e"));

  // Relative paths, also a single name without any "/".
  std::string cwd = fs::current_path().string();
  // Here the relative paths resolve against the working directory. The test therefore enters
  // `base` and leaves it again, and `ASSERT` stops the test if either `chdir` fails.
  ASSERT_EQ(chdir(base.c_str()), 0);
  MkMulDir("rel");
  MkMulDir("r1/r2");
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_TRUE(IsDir(base + "/rel"));
  EXPECT_TRUE(IsDir(base + "/r1/r2"));

  // A null path must return without creating anything.
  MkMulDir(nullptr);
  EXPECT_FALSE(PathFileExists(nullptr));
  EXPECT_FALSE(PathFileExists((base + "/missing").c_str()));
  EXPECT_TRUE(PathFileExists(base.c_str()));
}

TEST(Folders, MkMulDirFilePathCreatesOnlyTheFolders) {
  TempDir tmp("vl.tools.");  // a dot in its own name
  const std::string file = tmp.path() + "/x/y.log";
  MkMulDir_FilePath(file.c_str());
  EXPECT_TRUE(IsDir(tmp.path() + "/x"));
  // Only the folders are made; the file itself must not appear.
  EXPECT_FALSE(PathFileExists(file.c_str()));

  std::string deep = tmp.path();
  for (int i = 0; i < 40; ++i) deep += "/segment" + std::to_string(i);
  MkMulDir_FilePath((deep + "/f.log").c_str());
  EXPECT_TRUE(IsDir(deep));
  EXPECT_FALSE(PathFileExists((deep + "/f.log").c_str()));

  MkMulDir_FilePath(nullptr);
  // A name with no "/" has no folder part, so nothing may be created in the working directory.
  MkMulDir_FilePath("no-folder-part.log");
  EXPECT_FALSE(PathFileExists("no-folder-part.log"));
}

TEST(ProcessLocation, DirAndNameRules) {
  struct {
    const char *exe, *dir, *name;
  } cases[] = {
      {"/opt/svc/componentservice", "/opt/svc", "componentservice"},
      {"/opt/ver1.2/svc", "/opt/ver1.2", "svc"},
      {"/opt/svc/app.bin", "/opt/svc", "app"},
      {"/opt/v1.0/app.tar.gz", "/opt/v1.0", "app.tar"},
      {"/opt/.svc", "/opt", ".svc"},
      {"/svc", "", "svc"},
  };
  // The cases show how the name is derived. Only the last extension is dropped ("app.tar.gz" gives
  // "app.tar"), a dot in a folder name is ignored, and a name starting with a dot stays whole. A
  // file at the root gives an empty folder.
  for (const auto &c : cases) {
    EXPECT_EQ(ProcessDirFromPath(c.exe), c.dir) << c.exe;
    EXPECT_EQ(ProcessNameFromPath(c.exe), c.name) << c.exe;
  }
}

TEST(ProcessLocation, CopiedExecutableFindsItself) {
  TempDir tmp("vl.tools.");  // a dot in its own name
  struct {
    const char *folder, *file, *name;
  } cases[] = {
      {"/ver1.2", "svc", "svc"},
      {"/opt.d/svc", "app.bin", "app"},
  };
  for (const auto &c : cases) {
    const std::string dir = tmp.path() + c.folder;
    const std::string exe = dir + "/" + c.file;
    MkMulDir(dir.c_str());
    // The copy runs from a new folder, so its output shows where the probe finds itself at run
    // time. The three lines it prints are its folder, its name and its "temp" folder.
    fs::copy_file(RUNTIME_PROBE, exe);
    std::vector<std::string> lines = RunLines(exe);
    ASSERT_EQ(lines.size(), 3u) << exe;
    EXPECT_EQ(lines[0], dir);
    EXPECT_EQ(lines[1], c.name);
    EXPECT_EQ(lines[2], dir + "/temp");
    EXPECT_TRUE(IsDir(dir + "/temp"));
  }
}
