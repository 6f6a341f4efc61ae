#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CrossPlatform.h"
#include "Log.h"
#include "Tools.h"
#include "vltempdir.h"

namespace fs = std::filesystem;

namespace {

const char kTime[] = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)";

std::string LogDir() {
  return GetProcessDir() + "/Log";
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits file bytes into records at CR LF; a trailing fragment without CR LF
// is returned as a record of its own so that it fails comparisons.
std::vector<std::string> Records(const std::string &bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) {
      out.push_back(bytes.substr(start));
      break;
    }
    out.push_back(bytes.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// "YYYY-MM-DD" of the local day `daysBack` days before today.
std::string DateDaysAgo(int daysBack) {
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  t.tm_mday -= daysBack;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  mktime(&t);
  char buf[32];
  snprintf(buf, sizeof buf, "%d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  return buf;
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Standard error sent to a file while alive (the logger's notices and the
// records of the "-" output go there).
class StderrToFile {
 public:
  StderrToFile() : file_(dir_.path() + "/stderr") {
    fflush(stderr);
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    saved_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrToFile() {
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  std::string Text() const { return ReadFile(file_); }

 private:
  TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

// Polls `done` until it holds or 30 s have passed.
bool WaitFor(const std::function<bool()> &done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The text after " >> " (level records) of one record.
std::string Message(const std::string &record) {
  size_t at = record.find(" >> ");
  return at == std::string::npos ? std::string() : record.substr(at + 4);
}

// Each test logs under a file-name stem of its own, so that test processes
// running side by side never share a running log file. Records that reach the
// date-only file (shared by every stopping logger) are told apart by the stem
// inside their message.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stem_ = std::string("rt_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
            "_" + std::to_string(getpid());
    dates_.insert(DateStr());
    CLogger::Instance()->SetLogDir(stem_.c_str());
    CLogger::Instance()->SetLogLevel(CLogger::LOG_LEVEL_NONE);  // every record
  }

  void TearDown() override {
    CLogger::Release();
    dates_.insert(DateStr());
    std::error_code ec;
    for (const std::string &d : dates_) fs::remove(RunningFile(d), ec);
  }

  std::string RunningFile(const std::string &date) const {
    return LogDir() + "/" + stem_ + "__" + date + ".log";
  }

  // Bytes of this test's running file(s), oldest day first.
  std::string Running() {
    dates_.insert(DateStr());
    std::string all;
    for (const std::string &d : dates_) all += ReadFile(RunningFile(d));
    return all;
  }

  // Records of the running and then the date-only files whose text holds `marker`.
  std::vector<std::string> RecordsWith(const std::string &marker) {
    std::vector<std::string> out;
    std::string bytes = Running();
    for (const std::string &d : dates_) bytes += ReadFile(LogDir() + "/" + d + ".log");
    for (const std::string &r : Records(bytes))
      if (r.find(marker) != std::string::npos) out.push_back(r);
    return out;
  }

  // Waits until the running file holds `count` records and returns them.
  std::vector<std::string> WaitRecords(size_t count) {
    std::vector<std::string> records;
    EXPECT_TRUE(WaitFor([&] {
      records = Records(Running());
      return records.size() >= count;
    })) << "only "
        << records.size() << " of " << count << " records written";
    return records;
  }

  std::string stem_;
  std::set<std::string> dates_;
};

TEST_F(LoggerTest, RecordTextAndLineEnd) {
  LogLog(2, "got request: %s\n", "/components");
  LogLog(0, "level zero %d", 0);
  LogLogD(5, "Service.cpp", "ExeProc", 42, "exit %d", 3);
  LogLogA(3, "\xD6\xD0\xCE\xC4");
  ASSERT_EQ(WaitRecords(4).size(), 4u);

  std::string t = kTime;
  std::regex expected(t + " << TRACE >> got request: /components\n\r\n" +  //
                      t + " <<  >> level zero 0\r\n" +                     //
                      t + R"( << ERROR >> Service\.cpp\(42\) : \{ExeProc\(\)\} exit 3)" + "\r\n" +
                      t + " << INFO >> \xD6\xD0\xCE\xC4\r\n");
  std::string bytes = Running();
  EXPECT_TRUE(std::regex_match(bytes, expected)) << bytes;
}

TEST_F(LoggerTest, LevelsOutsideRangeOrBelowThresholdAreDropped) {
  const unsigned char bytes[] = {1, 2, 3};
  for (int level : {-1, 7, 100, INT_MIN, INT_MAX}) {
    LogLog(level, "dropped %d", level);
    LogLogD(level, "f.cpp", "F", 1, "dropped %d", level);
    LogHex(level, bytes, sizeof bytes);
  }
  LogLog(6, "first");
  CLogger::Instance()->SetLogLevel(CLogger::LOG_LEVEL_WARN);
  LogLog(3, "below threshold");
  LogHex(3, bytes, sizeof bytes);
  LogLog(4, "at threshold");
  LogLog(6, "last");

  std::vector<std::string> records = WaitRecords(3);
  std::vector<std::string> messages;
  for (const std::string &r : records) messages.push_back(Message(r));
  EXPECT_EQ(messages, (std::vector<std::string>{"first", "at threshold", "last"}));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(records[0].find(" << FATAL >> "), std::string::npos);
  EXPECT_NE(records[1].find(" << WARN >> "), std::string::npos);
}

TEST_F(LoggerTest, LongMessagesAreCut) {
  struct {
    const char *name;
    size_t length, kept;
    bool withPosition, gb;
  } cases[] = {
      {"LogLog 2000", 2000, 1023, false, false}, {"LogLog 1023", 1023, 1023, false, false},
      {"LogLogA 2000", 2000, 1023, false, true}, {"LogLogD 2000", 2000, 255, true, false},
      {"LogLogAD 300", 300, 255, true, true},    {"LogLogD 255", 255, 255, true, false},
  };
  char fill = 'a';
  for (const auto &c : cases) {
    std::string message(c.length, fill++);
    if (c.withPosition && c.gb)
      LogLogAD(3, "f.cpp", "F", 7, "%s", message.c_str());
    else if (c.withPosition)
      LogLogD(3, "f.cpp", "F", 7, "%s", message.c_str());
    else if (c.gb)
      LogLogA(3, "%s", message.c_str());
    else
      LogLog(3, "%s", message.c_str());
  }
  std::vector<std::string> records = WaitRecords(std::size(cases));
  ASSERT_EQ(records.size(), std::size(cases));
  fill = 'a';
  for (size_t i = 0; i < records.size(); ++i, ++fill) {
    const std::string &r = records[i];
    const std::string prefix =
        cases[i].withPosition ? " << INFO >> f.cpp(7) : {F()} " : " << INFO >> ";
    size_t at = r.find(prefix);
    ASSERT_NE(at, std::string::npos) << cases[i].name;
    EXPECT_EQ(r.substr(at + prefix.size()), std::string(cases[i].kept, fill)) << cases[i].name;
  }
}

TEST_F(LoggerTest, LogHexWritesSixteenBytesPerRecord) {
  unsigned char twenty[20];
  for (int i = 0; i < 20; ++i) twenty[i] = static_cast<unsigned char>(0xE0 + i);
  unsigned char sixteen[16];
  for (int i = 0; i < 16; ++i) sixteen[i] = static_cast<unsigned char>(i);
  LogHex(3, twenty, 20);
  LogHex(3, sixteen, 16);
  LogHex(3, sixteen, 0);
  LogHex(3, nullptr, 5);
  LogLog(3, "end");

  std::vector<std::string> messages;
  for (const std::string &r : WaitRecords(4)) messages.push_back(Message(r));
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "E0 E1 E2 E3 E4 E5 E6 E7 E8 E9 EA EB EC ED EE EF ",
                          "F0 F1 F2 F3 ",
                          "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ",
                          "end",
                      }));
}

TEST_F(LoggerTest, ReleaseWritesEveryQueuedRecordThenAFreshLoggerWorks) {
  const int kCount = 5000;
  for (int i = 0; i < kCount; ++i) LogLog(3, "%s rec %d", stem_.c_str(), i);
  CLogger::Release();

  // No waiting: Release returns after the records are on disk.
  std::vector<std::string> records = RecordsWith(stem_ + " rec ");
  ASSERT_EQ(records.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i)
    ASSERT_EQ(Message(records[i]), stem_ + " rec " + std::to_string(i));

  CLogger::Instance()->SetLogDir(stem_.c_str());
  LogLog(3, "%s after release", stem_.c_str());
  EXPECT_TRUE(WaitFor([&] { return !RecordsWith(stem_ + " after release").empty(); }));
}

TEST_F(LoggerTest, ManyThreadsLoseNothing) {
  const int kThreads = 8, kPerThread = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kPerThread; ++n) LogLog(3, "%s t%d n%d", stem_.c_str(), t, n);
    });
  }
  for (std::thread &th : threads) th.join();
  CLogger::Release();

  // Every record once, and each thread's records in the order it logged them.
  std::vector<int> next(kThreads, 0);
  const std::string head = stem_ + " t";
  for (const std::string &r : RecordsWith(head)) {
    int t = -1, n = -1;
    ASSERT_EQ(sscanf(Message(r).c_str() + head.size(), "%d n%d", &t, &n), 2) << r;
    ASSERT_TRUE(t >= 0 && t < kThreads) << r;
    ASSERT_EQ(n, next[t]) << "thread " << t;
    ++next[t];
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kPerThread));
}

TEST_F(LoggerTest, QueueIsBoundedWhileFileCannotOpen) {
  // A folder at the day's file name: opening the log fails (EISDIR, also for
  // root) until it is removed.
  const std::string blocker = RunningFile(DateStr());
  fs::create_directories(blocker);
  StderrToFile err;  // the refusal notice

  const size_t kExtra = 25;
  const size_t total = CLogger::kMaxQueuedRecords + kExtra;
  for (size_t i = 0; i < total; ++i) LogLog(3, "q%zu", i);
  ASSERT_TRUE(WaitFor([&] { return err.Text().find(blocker) != std::string::npos; }));
  fs::remove(blocker);

  // Nobody logs again: the logger retries on its own.
  const std::string last = "q" + std::to_string(total - 1);
  std::vector<std::string> records;
  ASSERT_TRUE(WaitFor([&] {
    records = Records(Running());
    return !records.empty() && Message(records.back()) == last;
  }));

  ASSERT_EQ(records.size(), CLogger::kMaxQueuedRecords + 1);
  EXPECT_TRUE(std::regex_match(
      records[0],
      std::regex(std::string(kTime) + " << WARN >> log queue full: 25 records dropped")))
      << records[0];
  for (size_t i = 1; i < records.size(); ++i)
    ASSERT_EQ(Message(records[i]), "q" + std::to_string(kExtra + i - 1));
}

TEST_F(LoggerTest, EachSettingsWordWritesItsLevels) {
  struct {
    const char *word;  // null: a fresh logger's default
    std::set<int> levels;
  } rows[] = {
      {"trace", {0, 1, 2, 3, 4, 5, 6}},
      {"debug", {1, 3, 4, 5, 6}},
      {"info", {3, 4, 5, 6}},
      {"warn", {4, 5, 6}},
      {"error", {5, 6}},
      {nullptr, {3, 4, 5, 6}},
  };
  for (const auto &row : rows) {
    const std::string tag = stem_ + " " + (row.word ? row.word : "default") + " level ";
    CLogger::Release();
    CLogger::Instance()->SetLogDir(stem_.c_str());
    if (row.word) {
      ASSERT_TRUE(CLogger::Instance()->SetLogLevelByName(row.word));
    }
    for (int level = 0; level <= 6; ++level) {
      LogLog(level, "%s%d", tag.c_str(), level);
      LogLogD(level, "f.cpp", "F", 1, "%s%d", tag.c_str(), level);
    }
    CLogger::Release();
    std::multiset<int> seen;
    for (const std::string &r : RecordsWith(tag))
      seen.insert(atoi(r.c_str() + r.find(tag) + tag.size()));
    std::multiset<int> expected;
    for (int level : row.levels) expected.insert({level, level});
    EXPECT_EQ(seen, expected) << tag;
  }

  // An unknown word changes nothing; a disabled record evaluates nothing.
  CLogger::Instance()->SetLogDir(stem_.c_str());
  ASSERT_TRUE(CLogger::Instance()->SetLogLevelByName("warn"));
  EXPECT_FALSE(CLogger::Instance()->SetLogLevelByName("verbose"));
  EXPECT_FALSE(CLogger::Enabled(CLogger::LOG_LEVEL_INFO));
  EXPECT_TRUE(CLogger::Enabled(CLogger::LOG_LEVEL_WARN));
  int evaluated = 0;
  LogLog(2, "%d", ++evaluated);
  LogLogD(3, "f.cpp", "F", 1, "%d", ++evaluated);
  EXPECT_EQ(evaluated, 0);
  LogLog(5, "%d", ++evaluated);
  EXPECT_EQ(evaluated, 1);
}

TEST_F(LoggerTest, DayFileStaysOpenAcrossBatches) {
  LogLog(3, "first");
  WaitRecords(1);
  const unsigned long long opens = CLogger::FileOpens();
  // Each record waited for is a batch of its own.
  const size_t kBatches = 50;
  for (size_t i = 0; i < kBatches; ++i) {
    LogLog(3, "batch %zu", i);
    WaitRecords(i + 2);
  }
  EXPECT_EQ(CLogger::FileOpens(), opens);
  // The descriptor is held between batches.
  size_t held = 0;
  for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == RunningFile(DateStr())) ++held;
  }
  EXPECT_EQ(held, 1u);
}

// A name planted where the day's file goes is never written through; the
// refusal is reported once, and the file is used once it is mended.
// Root can give a file to user 65534, unless that user does not exist here
// (a user namespace that maps only root, as under the cross-build tests).
bool CanGiveFilesAway() {
  if (geteuid() != 0) return false;
  char tmpl[] = "/tmp/vllog-chown-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return false;
  bool ok = fchown(fd, 65534, 65534) == 0;
  close(fd);
  unlink(tmpl);
  return ok;
}

TEST_F(LoggerTest, UnsafeDayFileIsRefusedOnceAndUsedOnceMended) {
  struct {
    const char *name;
    bool needsRoot;
    std::function<void(const std::string &path, const std::string &victim)> plant, mend;
  } rows[] = {
      {"symbolic link", false,
       [](const std::string &p, const std::string &v) { fs::create_symlink(v, p); },
       [](const std::string &p, const std::string &) { fs::remove(p); }},
      {"FIFO", false, [](const std::string &p, const std::string &) { mkfifo(p.c_str(), 0600); },
       [](const std::string &p, const std::string &) { fs::remove(p); }},
      {"another user's file", true,
       [](const std::string &p, const std::string &) {
         std::ofstream(p).flush();
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       },
       [](const std::string &p, const std::string &) {
         ASSERT_EQ(chown(p.c_str(), geteuid(), getegid()), 0);
       }},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needsRoot && !CanGiveFilesAway()) {
      fprintf(stdout, "skipped \"%s\": no other user to give a file to here\n", row.name);
      continue;
    }
    TempDir dir, elsewhere;
    const std::string victim = elsewhere.path() + "/victim";
    std::ofstream(victim) << "untouched\n";
    const std::string path = dir.path() + "/" + stem_ + "__" + DateStr() + ".log";
    StderrToFile err;
    CLogger::Release();
    CLogger::Instance()->SetLogDir(stem_.c_str());
    CLogger::Instance()->SetLogOutput(dir.path(), 14, CLogger::kDefaultMaxFileBytes);
    row.plant(path, victim);

    LogLog(3, "held back");
    ASSERT_TRUE(WaitFor([&] {
      return err.Text().find("log refused: " + path) != std::string::npos;
    })) << err.Text();
    LogLog(3, "also held back");
    EXPECT_EQ(ReadFile(victim), "untouched\n");

    row.mend(path, victim);
    std::vector<std::string> records;
    ASSERT_TRUE(WaitFor([&] {
      records = Records(ReadFile(path));
      return records.size() >= 2;
    }));
    EXPECT_EQ(Message(records[0]), "held back");
    EXPECT_EQ(Message(records[1]), "also held back");
    EXPECT_EQ(Count(err.Text(), "log refused"), 1u) << err.Text();
    EXPECT_EQ(ReadFile(victim), "untouched\n");
    CLogger::Release();
  }
}

TEST_F(LoggerTest, RetentionDeletesOnlyOwnOldRegularFiles) {
  TempDir dir, elsewhere;
  const std::string victim = elsewhere.path() + "/victim";
  std::ofstream(victim) << "keep me\n";
  const std::string own = dir.path() + "/" + stem_ + "__";
  const std::vector<std::string> deleted = {
      own + DateDaysAgo(3) + ".log",               // the first day past the three kept
      own + DateDaysAgo(400) + ".log",             //
      dir.path() + "/" + DateDaysAgo(5) + ".log",  // records of a stopping logger
  };
  const std::vector<std::string> kept = {
      own + DateDaysAgo(2) + ".log",                      // within the days kept
      own + DateDaysAgo(0) + ".log",                      //
      dir.path() + "/other__" + DateDaysAgo(9) + ".log",  // another program's
      own + DateDaysAgo(9) + ".log.old",                  // not the pattern
      own + "2020-13-01.log",                             // no date
      dir.path() + "/notes.txt",
  };
  for (const std::string &f : deleted) std::ofstream(f) << "old\n";
  for (const std::string &f : kept) std::ofstream(f) << "kept\r\n";
  const std::string link = own + DateDaysAgo(8) + ".log";
  fs::create_symlink(victim, link);
  const std::string folder = own + DateDaysAgo(7) + ".log";
  fs::create_directory(folder);

  CLogger::Instance()->SetLogOutput(dir.path(), 3, CLogger::kDefaultMaxFileBytes);
  // Retention runs when the settings arrive, before any record.
  ASSERT_TRUE(WaitFor([&] {
    for (const std::string &f : deleted)
      if (fs::exists(f)) return false;
    return true;
  }));
  for (const std::string &f : kept) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(ReadFile(victim), "keep me\n");

  // 0 keeps every file.
  std::ofstream(deleted[1]) << "old\n";
  CLogger::Instance()->SetLogOutput(dir.path(), 0, CLogger::kDefaultMaxFileBytes);
  LogLog(3, "after");
  ASSERT_TRUE(WaitFor([&] { return Records(ReadFile(kept[1])).size() >= 2; }));
  EXPECT_TRUE(fs::exists(deleted[1]));
}

TEST_F(LoggerTest, CapEndsTheDayWithOneTruncatedRecord) {
  TempDir dir;
  const unsigned long long kCap = 4096;
  const std::string path = dir.path() + "/" + stem_ + "__" + DateStr() + ".log";
  const std::string filler(80, 'x');
  // Twice over: a restart the same day adds nothing to a truncated file.
  for (int run = 0; run < 2; ++run) {
    CLogger::Release();
    CLogger::Instance()->SetLogDir(stem_.c_str());
    CLogger::Instance()->SetLogOutput(dir.path(), 14, kCap);
    const unsigned long long opens = CLogger::FileOpens();
    for (int i = 0; i < 100; ++i) LogLog(3, "run %d record %d %s", run, i, filler.c_str());
    // Records still queued at Release go to the date-only file: let the day's
    // file see them first (all of the first run, a batch of the second).
    if (run == 0)
      ASSERT_TRUE(
          WaitFor([&] { return ReadFile(path).find("log truncated") != std::string::npos; }));
    else
      ASSERT_TRUE(WaitFor([&] { return CLogger::FileOpens() > opens; }));
    CLogger::Release();
  }
  const std::string bytes = ReadFile(path);
  std::vector<std::string> records = Records(bytes);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(Count(bytes, "log truncated"), 1u);
  EXPECT_TRUE(std::regex_match(records.back(),
                               std::regex(std::string(kTime) + " << WARN >> log truncated")))
      << records.back();
  EXPECT_LE(bytes.size() - records.back().size() - 2, kCap);
  // Whole records, in order, from the first run only.
  for (size_t i = 0; i + 1 < records.size(); ++i)
    ASSERT_EQ(Message(records[i]), "run 0 record " + std::to_string(i) + " " + filler);
  EXPECT_GT(records.size(), 10u);
}

TEST(SemaphoreTest, PRaisesAndVLowers) {
  Semaphore sem;
  EXPECT_FALSE(sem.TryV());
  sem.P(3);
  EXPECT_TRUE(sem.TryV());
  EXPECT_TRUE(sem.TryV());
  EXPECT_TRUE(sem.TryV());
  EXPECT_FALSE(sem.TryV());
  EXPECT_FALSE(sem.TimedV(10));

  // V blocks until another thread raises the count.
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    sem.V();
    woke = true;
  });
  sem.P(1);
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(sem.TryV());
}

}  // namespace
