// Test library component that needs a symbol no library provides: with
// immediate binding it cannot be loaded at all.
#include "vlcomponent.h"

extern "C" void vl_symbol_nobody_defines(void);

extern "C" __attribute__((visibility("default"))) int VLEntry(const char *, char *, int,
                                                              VLProgressFn, void *) {
  vl_symbol_nobody_defines();
  return 0;
}
