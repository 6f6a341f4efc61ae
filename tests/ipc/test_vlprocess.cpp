// The process component kit against the real service side: segments made by
// ShareMem as the service makes them, opened and written through vlprocess.h.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "ShareMem.h"
#include "vlprocess.h"

namespace {

// Each test gets a fresh temporary file whose path is passed as argv_[1], and two ShareMem objects
// under that path that act as the service: params_ for the parameter segment and result_ for the
// result segment.
class VLProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vlprocXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    // argv_[1] points into path_'s own buffer, so path_ must not be reassigned while argv_ is in
    // use.
    argv_[1] = &path_[0];
    params_ = std::make_unique<ShareMem>(path_, kParamSegmentId, false);
    result_ = std::make_unique<ShareMem>(path_, kResultSegmentId, false);
  }
  void TearDown() override {
    params_.reset();  // removes the segments
    result_.reset();
    unlink(path_.c_str());
  }

  // The service's side of a call: `paramBytes` in a segment of exactly that
  // size, and a zero-filled result area of `resultSize` bytes.
  void MakeCall(const std::string &paramBytes, size_t resultSize) {
    // The segment is exactly as large as the bytes given, so the caller must include the NUL
    // itself: std::string("two words", 10) gives 9 characters plus NUL, 10 bytes.
    char *p = params_->Create(paramBytes.size());
    ASSERT_NE(p, nullptr);
    memcpy(p, paramBytes.data(), paramBytes.size());
    // A resultSize of 0 creates no result segment, which is how the "no result area" case is
    // built.
    if (resultSize > 0) {
      ASSERT_NE(result_->Create(resultSize), nullptr);
    }
  }

  // Attachments of a segment: the service's own makes 1.
  static shmatt_t Attachments(const ShareMem &mem) {
    shmid_ds ds{};
    // Reads 0 when the segment cannot be stated, for example after it was removed.
    return shmctl(mem.Id(), IPC_STAT, &ds) == 0 ? ds.shm_nattch : 0;
  }

  std::string path_;
  char name_[16] = "component";
  char *argv_[3] = {name_, nullptr, nullptr};
  std::unique_ptr<ShareMem> params_, result_;
};

TEST_F(VLProcTest, ReadsTheParametersWritesTheResultAndLeavesTheSegmentsToTheService) {
  MakeCall(std::string("two words", 10), 64);
  VLProcCall call;
  ASSERT_EQ(VLProcOpen(&call, 2, argv_), 0);
  EXPECT_STREQ(call.params, "two words");
  EXPECT_EQ(call.paramsLength, 9u);
  EXPECT_EQ(call.paramsSize, 10u);
  EXPECT_EQ(call.resultSize, 64u);
  // Two attachments: the service's own and the one VLProcOpen added.
  EXPECT_EQ(Attachments(*params_), 2u);

  EXPECT_EQ(VLProcWriteResult(&call, "a longer text first"), 0);
  // A shorter second write must leave none of the longer first text behind.
  EXPECT_EQ(VLProcWriteResult(&call, "ok"), 0);
  EXPECT_STREQ(static_cast<char *>(result_->Address()), "ok");

  VLProcClose(&call);
  VLProcClose(&call);  // twice is harmless
  EXPECT_EQ(call.params, nullptr);
  EXPECT_EQ(VLProcWriteResult(&call, "late"), -1);
  // Detached, not removed: the service still reads and removes them.
  EXPECT_EQ(Attachments(*params_), 1u);
  EXPECT_EQ(Attachments(*result_), 1u);
  EXPECT_STREQ(static_cast<char *>(result_->Address()), "ok");
}

TEST_F(VLProcTest, ResultLongerThanTheAreaIsCutWithItsNul) {
  MakeCall(std::string("", 1), 8);
  VLProcCall call;
  ASSERT_EQ(VLProcOpen(&call, 2, argv_), 0);
  EXPECT_EQ(call.paramsLength, 0u);
  // Ten characters into an 8-byte area keep 7 characters plus the NUL, and the call returns 1 for
  // the cut.
  EXPECT_EQ(VLProcWriteResult(&call, "0123456789"), 1);
  EXPECT_EQ(std::string(static_cast<char *>(result_->Address()), 8), std::string("0123456\0", 8));
  // Seven characters plus the NUL make exactly 8 bytes, so the call returns 0.
  EXPECT_EQ(VLProcWriteResult(&call, "0123456"), 0);  // exactly fits
  VLProcClose(&call);
}

TEST_F(VLProcTest, FailWritesTheMessageClosesAndNeverEndsWithZero) {
  struct Case {
    int status;
    int expected;
  } cases[] = {{0, 1}, {1, 1}, {3, 3}};
  for (const Case &c : cases) {
    MakeCall(std::string("x", 2), 32);
    VLProcCall call;
    ASSERT_EQ(VLProcOpen(&call, 2, argv_), 0);
    EXPECT_EQ(VLProcFail(&call, "no text to count", c.status), c.expected);
    EXPECT_EQ(call.result, nullptr);
    EXPECT_STREQ(static_cast<char *>(result_->Address()), "no text to count");
    EXPECT_EQ(Attachments(*result_), 1u);
    // Both segments are removed so the next iteration creates fresh ones under the same keys.
    params_->Delete();
    result_->Delete();
  }
}

TEST_F(VLProcTest, OpenRefusesWhatIsNotACallAndKeepsNothingAttached) {
  struct Case {
    const char *what;
    int argc;
    std::string paramBytes;  // empty: no parameter segment
    size_t resultSize;       // 0: no result segment
  } cases[] = {
      {"no key path", 1, std::string("x", 2), 32},
      {"no segments", 2, "", 0},
      {"no result area", 2, std::string("x", 2), 0},
      {"parameters without NUL", 2, "xxxx", 32},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // An empty paramBytes skips MakeCall, so the "no segments" case has neither segment.
    if (!c.paramBytes.empty()) MakeCall(c.paramBytes, c.resultSize);
    VLProcCall call;
    // With argc 1 there is no key path, and the call must refuse even though segments exist.
    EXPECT_EQ(VLProcOpen(&call, c.argc, argv_), -1);
    EXPECT_EQ(call.params, nullptr);
    EXPECT_EQ(call.result, nullptr);
    // An Id of -1 means that segment was never created, so there is nothing to count.
    if (params_->Id() != -1) {
      EXPECT_EQ(Attachments(*params_), 1u);
    }
    if (result_->Id() != -1) {
      EXPECT_EQ(Attachments(*result_), 1u);
    }
    VLProcClose(&call);
    params_->Delete();
    result_->Delete();
  }
}

}  // namespace
