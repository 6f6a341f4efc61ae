// The user's list of always-allowed origins: read again after an edit, lines
// added by "always allow" readable by a person, bad lines skipped.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "AllowList.h"

namespace {

class AllowListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // pointer to a literal.
    char tmpl[] = "/tmp/vl-allowlist-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The two sub-folders do not exist yet, so Add has to create them before it can write the
    // file.
    path_ = dir_ + "/sub/folder/allowed_origins";
  }
  void TearDown() override {
    // The error_code overload keeps teardown from throwing if the folder is already gone.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string Read() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Write(const std::string &text) const {
    std::error_code ignored;
    std::filesystem::create_directories(dir_ + "/sub/folder", ignored);
    std::ofstream(path_) << text;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(AllowListTest, AddMakesTheFolderAndAReadableFile) {
  AllowList list(path_);
  EXPECT_FALSE(list.Contains("http://a.example"));
  std::string error;
  ASSERT_TRUE(list.Add("http://a.example", &error)) << error;
  ASSERT_TRUE(list.Add("https://b.example:8443", &error)) << error;
  EXPECT_TRUE(list.Contains("http://a.example"));
  EXPECT_TRUE(list.Contains("https://b.example:8443"));
  EXPECT_FALSE(list.Contains("http://b.example"));
  const std::string text = Read();
  EXPECT_EQ(text.substr(0, 1), "#");
  // Origins appear in the order added, one per line and each ended by a newline, below a leading
  // comment line.
  EXPECT_NE(text.find("\nhttp://a.example\nhttps://b.example:8443\n"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // Only the owner may read and write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AllowListTest, EditsTakeEffectAtTheNextLookup) {
  // This line's origin needs trimming, lowering and its trailing slash removed; the blank line,
  // the non-origin line and "null" are skipped.
  Write("# mine\n  HTTP://Intranet.example:8080/  \n\nnot an origin\nnull\n");
  AllowList list(path_);
  EXPECT_TRUE(list.Contains("http://intranet.example:8080"));
  EXPECT_FALSE(list.Contains("null"));
  // Same size, different text: the time stamp or identity shows the change.
  Write("# mine\n  http://other.example:8080/   \n\nnot an origin\nnull\n");
  // Atime is set to now and mtime to five seconds ahead, so the stamp differs even when both
  // writes land in the same second.
  struct timespec later[2] = {{0, UTIME_NOW}, {time(nullptr) + 5, 0}};
  utimensat(AT_FDCWD, path_.c_str(), later, 0);
  EXPECT_FALSE(list.Contains("http://intranet.example:8080"));
  EXPECT_TRUE(list.Contains("http://other.example:8080"));
  unlink(path_.c_str());
  // Once the file is deleted, the list is empty again.
  EXPECT_FALSE(list.Contains("http://other.example:8080"));
}

TEST_F(AllowListTest, AddAfterALastLineWithoutNewline) {
  Write("http://a.example");
  AllowList list(path_);
  std::string error;
  ASSERT_TRUE(list.Add("http://b.example", &error)) << error;
  // A newline is inserted before the new origin, and no header is added to a file that already
  // exists.
  EXPECT_EQ(Read(), "http://a.example\nhttp://b.example\n");
  EXPECT_TRUE(list.Contains("http://a.example"));
  EXPECT_TRUE(list.Contains("http://b.example"));
}

TEST_F(AllowListTest, NoPathStoresNothing) {
  AllowList list("");
  std::string error;
  EXPECT_FALSE(list.Add("http://a.example", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(list.Contains("http://a.example"));
}

}  // namespace
