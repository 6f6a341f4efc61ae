#include "ComponentHost.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "HostProtocol.h"
#include "LibraryHelper.h"
#include "ShareMem.h"
#include "vlcomponent.h"

namespace {

// Writes are serialised: a component may report progress from a thread of
// its own.
std::mutex g_writeLock;

// Writes every byte of `iov`, `count` parts (one frame).
bool WriteAllV(int fd, iovec *iov, int count) {
  while (count > 0) {
    ssize_t n = writev(fd, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char *>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return true;
}

// Sends one frame whose payload is `a` then `b`, with one system call and no
// copy of either; a service that went away ends the host.
void Send(uint32_t type, const void *a, size_t aLen, const void *b = nullptr, size_t bLen = 0) {
  uint32_t head[2] = {type, static_cast<uint32_t>(aLen + bLen)};
  iovec iov[3] = {
      {head, sizeof(head)}, {const_cast<void *>(a), aLen}, {const_cast<void *>(b), bLen}};
  std::lock_guard<std::mutex> lock(g_writeLock);
  if (!WriteAllV(kComponentHostFd, iov, bLen > 0 ? 3 : 2)) _exit(0);
}

void OnProgress(void *, const char *msg, int) {
  if (msg != nullptr) Send(kHostProgress, msg, strlen(msg));
}

// The service's frames as they arrive. A call usually comes in one read; the
// buffer grows to the largest call seen and is reused.
class FrameReader {
 public:
  // Returns 1 with the next frame, whose payload stays valid (and may be
  // written up to payload[len] inclusive) until the next call; 0 when the
  // service has gone; -1 for a head no service sends.
  int Next(uint32_t &type, char *&payload, size_t &len) {
    for (;;) {
      const char *p = nullptr;
      size_t frameLen = 0;
      int r = PeekHostFrame(buf_.data() + start_, end_ - start_, type, p, len, frameLen);
      if (r < 0) return -1;
      if (r > 0) {
        payload = buf_.data() + (p - buf_.data());
        start_ += frameLen;
        return 1;
      }
      if (start_ > 0) {
        memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      // One byte of slack past any frame, for the caller's NUL.
      if (buf_.size() < end_ + kReadChunk + 1) buf_.resize(end_ + kReadChunk + 1);
      ssize_t n = read(kComponentHostFd, buf_.data() + end_, buf_.size() - end_ - 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      end_ += static_cast<size_t>(n);
    }
  }

 private:
  static constexpr size_t kReadChunk = 64 * 1024;
  std::vector<char> buf_;
  size_t start_ = 0;  // first unread byte
  size_t end_ = 0;    // end of what was read
};

// The output area: mapped once and zero between calls. After a call, the
// pages the output text spans (up to kKeptBytes) are cleared with memset and
// stay mapped; everything past them is given back with MADV_DONTNEED, after
// which private anonymous memory reads as fresh zero pages. Giving back an
// untouched range costs little, so a component that wrote far past its text
// is still cleared exactly, while a small output costs one short memset:
// asking the kernel which pages were touched (mincore over the whole area)
// and faulting the first page in again cost an order of magnitude more, and
// mapping and unmapping per call more again (TLB shoot-downs).
class OutputArea {
 public:
  explicit OutputArea(size_t size) : size_(size) {
    void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<char *>(p);
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  }
  char *get() const { return data_; }

  // Zeroes what a call wrote; `textLen` is the length of its output text.
  void Clear(size_t textLen) {
    size_t kept = (textLen + 1 + page_ - 1) / page_ * page_;
    if (kept > kKeptBytes) kept = 0;
    if (kept > size_) kept = size_;
    memset(data_, 0, kept);
    if (kept < size_) madvise(data_ + kept, size_ - kept, MADV_DONTNEED);
  }

 private:
  static constexpr size_t kKeptBytes = 64 * 1024;
  size_t size_;
  size_t page_;
  char *data_;
};

}  // namespace

bool IsComponentHostInvocation(int argc, char **argv) {
  return argc >= 2 && strcmp(argv[1], kComponentHostArg) == 0;
}

int RunComponentHost(int argc, char **argv) {
  if (argc < 3) return 2;
  // Die with the service, and let a component's fault end the host the way
  // it would end any program (a sanitizer's handlers would turn a SIGSEGV into
  // an exit status): the service reports the signal.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGPIPE}) signal(sig, SIG_DFL);

  LibraryHelper lib;
  std::string path = argv[2];
  if (path.size() > 3 && path.compare(path.size() - 3, 3, ".so") == 0) path.resize(path.size() - 3);
  if (!lib.LoadLib(path)) {
    Send(kHostLoadFailed, lib.Error().data(), lib.Error().size());
    return 0;
  }
  VLEntryFn entry = reinterpret_cast<VLEntryFn>(lib.GetFunctionAddress(VL_ENTRY_NAME));
  if (entry == nullptr) {
    Send(kHostNoEntry, lib.Error().data(), lib.Error().size());
    return 0;
  }

  const size_t size = kResultBufferSize;
  OutputArea area(size);
  if (area.get() == nullptr) return 1;

  FrameReader reader;
  for (;;) {
    uint32_t type = 0;
    char *payload = nullptr;
    size_t len = 0;
    const int r = reader.Next(type, payload, len);
    if (r == 0) return 0;
    if (r < 0 || type != kHostCall || len < 1) return 1;

    const bool progress = payload[0] != 0;
    // The request as text, in place: the byte after it (slack, or the head
    // of a frame already read) is put back after the call.
    const char after = payload[len];
    payload[len] = '\0';
    const char *request = payload + 1;
    // A non-null context, as components may test it before reporting.
    static int context;
    int rc = entry(request, area.get(), static_cast<int>(size), progress ? &OnProgress : nullptr,
                   progress ? &context : nullptr);
    payload[len] = after;
    // strnlen: a component that fills the whole area cannot make us read
    // past it.
    const size_t outLen = strnlen(area.get(), size);
    const int32_t rc32 = rc;
    Send(kHostResult, &rc32, sizeof(rc32), area.get(), outLen);
    area.Clear(outLen);
  }
}
