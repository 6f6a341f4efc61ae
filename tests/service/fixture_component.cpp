// Test library component whose behaviour the request's "params" chooses:
//   "sleep=MS"   sleeps MS milliseconds, then succeeds with {"calls": N}
//   "segv"       dies of SIGSEGV
//   "exit=N"     calls exit(N)
//   "flood=N"    reports N progress texts of 1 KiB as fast as it can
//   "tick=N"     reports N progress texts, one every 300 ms
//   (else)       succeeds with {"calls": N}
// N counts the calls since the library was loaded (globals persist).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "vlcomponent.h"

namespace {

int g_calls = 0;

void SleepMs(long ms) {
  timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// The number after "key=" in the request, or -1.
long Param(const char *request, const char *key) {
  const char *p = strstr(request, key);
  return p ? atol(p + strlen(key)) : -1;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int VLEntry(const char *request, char *output,
                                                              int outputSize, VLProgressFn progress,
                                                              void *ctx) {
  ++g_calls;
  long n;
  if (strstr(request, "\"segv\"")) raise(SIGSEGV);
  if ((n = Param(request, "exit=")) >= 0) exit(static_cast<int>(n));
  if ((n = Param(request, "sleep=")) >= 0) SleepMs(n);
  if ((n = Param(request, "flood=")) >= 0 && progress) {
    std::string text(1024, 'f');
    for (long i = 0; i < n; ++i) progress(ctx, text.c_str(), static_cast<int>(text.size()));
  }
  if ((n = Param(request, "tick=")) >= 0 && progress) {
    for (long i = 0; i < n; ++i) {
      if (i > 0) SleepMs(300);
      std::string text = "tick " + std::to_string(i);
      progress(ctx, text.c_str(), static_cast<int>(text.size()));
    }
  }
  snprintf(output, static_cast<size_t>(outputSize), "{\"calls\":%d}", g_calls);
  return 0;
}
