// Settings files from anywhere: any text either loads or fails with a text
// naming the place, and every value read back after a load has its key's type.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "Config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  Config c;
  std::string error;
  if (!c.LoadString(text, "f", &error)) {
    if (error.compare(0, 2, "f:") != 0) abort();
    return 0;
  }
  if (c.Integer("limits", "idle_timeout_seconds") > 86400) abort();
  const std::string level = c.String("service", "log_level");
  if (level != "trace" && level != "debug" && level != "info" && level != "warn" &&
      level != "error")
    abort();
  for (const std::string &w : c.List("service", "allowed_origins"))
    if (w.empty() || w.find(' ') != std::string::npos) abort();
  return 0;
}
