#include "ShareMem.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

void *const ShareMem::kNotAttached = reinterpret_cast<void *>(-1);

// Owner read/write only.
static const int kSegmentMode = 0600;

ShareMem::ShareMem(const std::string &path, int id, bool announce)
    : key_(-1), id_(-1), addr_(kNotAttached) {
  if (announce) printf("ShareMem:%s\n", path.c_str());
  key_ = ftok(path.c_str(), id);
}

ShareMem::~ShareMem() {
  Delete();
}

char *ShareMem::Create(size_t size) {
  error_.clear();
  if (key_ == -1) {
    error_ = "ftok: no key for this path";
    errno = ENOENT;
    perror("ftok");
    return nullptr;
  }
  // IPC_EXCL so that a segment left by an earlier run (possibly smaller) is
  // never reused: remove it and try once more. Only a stale one, though: ftok
  // keys can collide, and a segment that someone still has attached, or that
  // another user created, belongs to a live exchange that is not ours.
  int id = shmget(key_, size, IPC_CREAT | IPC_EXCL | kSegmentMode);
  if (id == -1 && errno == EEXIST) {
    int stale = shmget(key_, 0, 0);
    shmid_ds info;
    if (stale != -1 && shmctl(stale, IPC_STAT, &info) == 0 &&
        (info.shm_nattch != 0 || info.shm_perm.cuid != geteuid())) {
      char text[160];
      snprintf(text, sizeof(text),
               "segment of key 0x%08x is in use (%lu attached, created by uid %lu): not removed",
               (unsigned)key_, (unsigned long)info.shm_nattch, (unsigned long)info.shm_perm.cuid);
      error_ = text;
      fprintf(stderr, "ShareMem: %s\n", text);
      return nullptr;
    }
    if (stale != -1) shmctl(stale, IPC_RMID, nullptr);
    id = shmget(key_, size, IPC_CREAT | IPC_EXCL | kSegmentMode);
  }
  if (id == -1) {
    error_ = std::string("shmget: ") + strerror(errno);
    perror("shmget");
    return nullptr;
  }
  id_ = id;
  return Attach();
}

char *ShareMem::Open() {
  error_.clear();
  if (key_ == -1) {
    errno = ENOENT;
    perror("ftok");
    return nullptr;
  }
  int id = shmget(key_, 0, 0);
  if (id == -1) {
    perror("shmget");
    return nullptr;
  }
  id_ = id;
  return Attach();
}

char *ShareMem::Attach() {
  void *addr = shmat(id_, nullptr, 0);
  if (addr == kNotAttached) {
    error_ = std::string("shmat: ") + strerror(errno);
    perror("shmat");
    return nullptr;
  }
  addr_ = addr;
  return static_cast<char *>(addr_);
}

void ShareMem::Detach() {
  if (addr_ != kNotAttached && shmdt(addr_) != 0) perror("shmdt");
  addr_ = kNotAttached;
}

void ShareMem::Delete() {
  Detach();
  if (id_ != -1) {
    // EINVAL/EIDRM: the other side removed it first, which the updater does.
    if (shmctl(id_, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM) {
      perror("shmctl");
    }
  }
  id_ = -1;
}
