#include "ResourceLimits.h"

#include <sys/resource.h>

namespace {

// Stands for an unlimited or unreadable descriptor limit.
const size_t kUnlimitedDescriptors = 1048576;
// Fixed part of the reserve: the process's own descriptors (standard streams,
// log file, poll set, wake-up pairs) and a few components running at once.
const size_t kReserveBase = 32;
// Variable part: a sixteenth of the limit, for component processes and files
// being served, which grow with the load.
const size_t kReserveDivisor = 16;

// The limits the service was started with, when it raised the soft one
// (soft 0: never raised). Set once at start, before any program is started.
rlimit startingLimit = {0, 0};

}  // namespace

size_t DescriptorReserve(size_t fdLimit) {
  return kReserveBase + fdLimit / kReserveDivisor;
}

size_t RaiseDescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return kUnlimitedDescriptors;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      startingLimit = rl;
      rl = raised;
    }
  }
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > kUnlimitedDescriptors) {
    return kUnlimitedDescriptors;
  }
  return static_cast<size_t>(rl.rlim_cur);
}

size_t ConnectionCap(size_t fdLimit, long long configured) {
  size_t reserve = DescriptorReserve(fdLimit);
  size_t cap = fdLimit > reserve ? fdLimit - reserve : 1;
  if (configured > 0 && static_cast<unsigned long long>(configured) < cap) {
    cap = static_cast<size_t>(configured);
  }
  return cap;
}

void GiveStartingDescriptorLimit(pid_t child) {
  if (startingLimit.rlim_cur != 0) prlimit(child, RLIMIT_NOFILE, &startingLimit, nullptr);
}
