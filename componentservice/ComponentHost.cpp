#include "ComponentHost.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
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

bool WriteAll(int fd, const char *p, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char *p, size_t len) {
  while (len > 0) {
    ssize_t n = read(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Sends one frame; a service that went away ends the host.
void Send(uint32_t type, const void *payload, size_t len) {
  std::string frame;
  AppendHostFrame(frame, type, payload, len);
  std::lock_guard<std::mutex> lock(g_writeLock);
  if (!WriteAll(kComponentHostFd, frame.data(), frame.size())) _exit(0);
}

void OnProgress(void *, const char *msg, int) {
  if (msg != nullptr) Send(kHostProgress, msg, strlen(msg));
}

// The output area: mapped once and zero-filled between calls by giving back
// only the pages a call touched (MADV_DONTNEED on private anonymous memory:
// the next touch sees a fresh zero page). Mapping and unmapping 10 MiB per
// call cost far more, mostly in TLB shoot-downs.
class OutputArea {
 public:
  explicit OutputArea(size_t size) : size_(size) {
    void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<char *>(p);
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    resident_.resize((size_ + page_ - 1) / page_);
  }
  char *get() const { return data_; }

  // Zeroes what the last call wrote.
  void Clear() {
    if (mincore(data_, size_, resident_.data()) != 0) {
      madvise(data_, size_, MADV_DONTNEED);
      return;
    }
    size_t i = 0;
    const size_t n = resident_.size();
    while (i < n) {
      if (!(resident_[i] & 1)) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < n && (resident_[j] & 1)) ++j;
      madvise(data_ + i * page_, (j - i) * page_, MADV_DONTNEED);
      i = j;
    }
  }

 private:
  size_t size_;
  size_t page_;
  char *data_;
  std::vector<unsigned char> resident_;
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

  // One byte more than the component is told, always NUL: a component that
  // fills the whole area cannot make us read past it.
  const size_t size = kResultBufferSize;
  OutputArea area(size + 1);
  if (area.get() == nullptr) return 1;

  std::string payload;
  std::string result;
  for (;;) {
    uint32_t head[2];
    if (!ReadAll(kComponentHostFd, reinterpret_cast<char *>(head), sizeof(head))) return 0;
    if (head[1] > kHostMaxPayload || head[1] < 1) return 1;
    payload.resize(head[1]);
    if (!ReadAll(kComponentHostFd, &payload[0], payload.size())) return 0;
    if (head[0] != kHostCall) return 1;

    const bool progress = payload[0] != 0;
    const char *request = payload.c_str() + 1;
    // A non-null context, as components may test it before reporting.
    static int context;
    int rc = entry(request, area.get(), static_cast<int>(size), progress ? &OnProgress : nullptr,
                   progress ? &context : nullptr);
    area.get()[size] = '\0';
    const size_t len = strnlen(area.get(), size);
    const int32_t rc32 = rc;
    result.assign(reinterpret_cast<const char *>(&rc32), sizeof(rc32));
    result.append(area.get(), len);
    Send(kHostResult, result.data(), result.size());
    area.Clear();
  }
}
