// Test library component whose behaviour the request's "params" chooses:
//   "sleep=MS"   sleeps MS milliseconds, then succeeds with {"calls": N}
//   "segv"       dies of SIGSEGV
//   "exit=N"     calls exit(N)
//   "flood=N"    reports N progress texts of 1 KiB as fast as it can
//   "tick=N"     reports N progress texts, one every 300 ms
//   "scribble=N" answers {"calls": C, "pad": N x's} and leaves bytes after
//                its text all over the output area
//   "check"      answers {"calls": C, "dirty_at": the first non-zero byte of
//                the output area as the call found it, or -1}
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
  if (strstr(request, "\"check\"")) {
    long dirty = -1;
    for (long i = 0; i < outputSize && dirty < 0; ++i) dirty = output[i] ? i : -1;
    snprintf(output, static_cast<size_t>(outputSize), "{\"calls\":%d,\"dirty_at\":%ld}", g_calls,
             dirty);
    return 0;
  }
  if ((n = Param(request, "scribble=")) >= 0) {
    int len =
        snprintf(output, static_cast<size_t>(outputSize), "{\"calls\":%d,\"pad\":\"", g_calls);
    memset(output + len, 'x', static_cast<size_t>(n));
    len += static_cast<int>(n);
    memcpy(output + len, "\"}", 3);
    // Left-overs past the text: in its page, a page on, far on, at the end.
    for (long at : {static_cast<long>(len) + 3, static_cast<long>(len) + 5000, 3L << 20,
                    static_cast<long>(outputSize) - 1}) {
      if (at < outputSize) output[at] = 'z';
    }
    return 0;
  }
  snprintf(output, static_cast<size_t>(outputSize), "{\"calls\":%d}", g_calls);
  return 0;
}
