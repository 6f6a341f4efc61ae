// ShareMem: the segments behind the process-component exchange.
#include "ShareMem.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// A fresh file to derive keys from; removed with the fixture.
class ShareMemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sharememXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override {
    // Nothing may be left under our keys, whatever the test did.
    for (int id : {0, 1}) {
      int seg = shmget(ftok(path_.c_str(), id), 0, 0);
      if (seg != -1) shmctl(seg, IPC_RMID, nullptr);
    }
    unlink(path_.c_str());
  }
  static bool SegmentExists(key_t key) { return shmget(key, 0, 0) != -1; }

  std::string path_;
};

TEST_F(ShareMemTest, ChildSideSeesWhatServiceWroteAndSegmentIsPrivate) {
  ShareMem service(path_, kParamSegmentId, false);
  char *p = service.Create(6);
  ASSERT_NE(p, nullptr);
  memcpy(p, "hello", 6);

  shmid_ds ds{};
  ASSERT_EQ(shmctl(service.Id(), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_segsz, 6u);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);

  ShareMem child(path_, kParamSegmentId, false);
  char *q = child.Open();
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "hello");
  // The child removes its segment first (the updater does); the service's
  // own removal afterwards must be quiet and harmless.
  child.Delete();
  service.Delete();
  service.Delete();
  EXPECT_FALSE(SegmentExists(service.Key()));
}

TEST_F(ShareMemTest, StaleSmallerSegmentUnderSameKeyIsReplaced) {
  key_t key = ftok(path_.c_str(), kResultSegmentId);
  ASSERT_NE(key, -1);
  int stale = shmget(key, 16, IPC_CREAT | 0600);
  ASSERT_NE(stale, -1);

  {
    ShareMem mem(path_, kResultSegmentId, false);
    char *p = mem.Create(4096);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(mem.Id(), stale);
    p[4095] = 'x';  // the whole size is usable
    shmid_ds ds{};
    ASSERT_EQ(shmctl(mem.Id(), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 4096u);
  }
  // The destructor removed it.
  EXPECT_FALSE(SegmentExists(key));
}

// ftok keys may collide with another program's: a segment under our key that
// is still attached, or that another user created, is not stale and must
// survive; the call fails with a reason instead.
TEST_F(ShareMemTest, LiveSegmentUnderSameKeyIsLeftAlone) {
  key_t key = ftok(path_.c_str(), kParamSegmentId);
  ASSERT_NE(key, -1);
  int live = shmget(key, 16, IPC_CREAT | 0600);
  ASSERT_NE(live, -1);
  char *other = static_cast<char *>(shmat(live, nullptr, 0));
  ASSERT_NE(other, reinterpret_cast<char *>(-1));
  strcpy(other, "in use");
  {
    ShareMem mem(path_, kParamSegmentId, false);
    EXPECT_EQ(mem.Create(4096), nullptr);
    EXPECT_NE(mem.Error().find("in use (1 attached"), std::string::npos) << mem.Error();
  }
  EXPECT_EQ(shmget(key, 0, 0), live);
  EXPECT_STREQ(other, "in use");
  shmdt(other);
}

TEST_F(ShareMemTest, SegmentOfAnotherUserIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a segment as another user";
  key_t key = ftok(path_.c_str(), kResultSegmentId);
  ASSERT_NE(key, -1);
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // nobody's segment, detached, readable and writable by all.
    // Status 2: there is no such user here (a user namespace that maps
    // only root, as under the cross-build tests).
    if (setuid(65534) != 0) _exit(2);
    _exit(shmget(key, 16, IPC_CREAT | 0666) != -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "no user 65534 here";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  int foreign = shmget(key, 0, 0);
  ASSERT_NE(foreign, -1);
  {
    ShareMem mem(path_, kResultSegmentId, false);
    EXPECT_EQ(mem.Create(4096), nullptr);
    EXPECT_NE(mem.Error().find("created by uid 65534"), std::string::npos) << mem.Error();
  }
  EXPECT_EQ(shmget(key, 0, 0), foreign);
}

TEST_F(ShareMemTest, MissingPathGivesNoSegment) {
  ShareMem mem(path_ + ".missing", kParamSegmentId, false);
  EXPECT_EQ(mem.Key(), -1);
  EXPECT_EQ(mem.Create(10), nullptr);
  EXPECT_EQ(mem.Open(), nullptr);
  EXPECT_FALSE(mem.Attached());
}

TEST_F(ShareMemTest, OpenWithoutSegmentFails) {
  ShareMem mem(path_, kParamSegmentId, false);
  EXPECT_EQ(mem.Open(), nullptr);
  EXPECT_EQ(mem.Id(), -1);
}

}  // namespace
