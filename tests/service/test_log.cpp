#include <limits.h>
#include <stdio.h>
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
  // A plain file where the log's folder should be: opening the log fails
  // (ENOTDIR, also for root) until it is removed.
  const std::string blocker = LogDir() + "/" + stem_ + "_blk";
  MkMulDir(LogDir().c_str());
  std::ofstream(blocker).put('x');
  ASSERT_TRUE(fs::is_regular_file(blocker));
  CLogger::Instance()->SetLogDir((stem_ + "_blk/x").c_str());

  const size_t kExtra = 25;
  const size_t total = CLogger::kMaxQueuedRecords + kExtra;
  for (size_t i = 0; i < total; ++i) LogLog(3, "q%zu", i);
  fs::remove(blocker);

  // Nobody logs again: the logger retries on its own.
  const std::string last = "q" + std::to_string(total - 1);
  std::vector<std::string> records;
  ASSERT_TRUE(WaitFor([&] {
    records.clear();
    dates_.insert(DateStr());
    for (const std::string &d : dates_)
      for (const std::string &r : Records(ReadFile(blocker + "/x__" + d + ".log")))
        records.push_back(r);
    return !records.empty() && Message(records.back()) == last;
  }));
  std::error_code ec;
  fs::remove_all(blocker, ec);

  ASSERT_EQ(records.size(), CLogger::kMaxQueuedRecords + 1);
  EXPECT_TRUE(std::regex_match(
      records[0],
      std::regex(std::string(kTime) + " << WARN >> log queue full: 25 records dropped")))
      << records[0];
  for (size_t i = 1; i < records.size(); ++i)
    ASSERT_EQ(Message(records[i]), "q" + std::to_string(kExtra + i - 1));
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
