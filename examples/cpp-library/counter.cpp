// counter: a library component in C++. Counts its calls (the count survives
// from call to call), reports progress and fails when "params" is "fail".
#include <algorithm>
#include <cstring>
#include <string>

#include <vlcomponent.h>

namespace {

int calls = 0;

// Copies text and its NUL into the output buffer, cut to fit.
void Write(char *output, int outputSize, const std::string &text) {
  const size_t n = std::min(text.size(), static_cast<size_t>(outputSize) - 1);
  std::memcpy(output, text.data(), n);
  output[n] = '\0';
}

}  // namespace

VL_EXPORT int VLEntry(const char *request, char *output, int outputSize, VLProgressFn progress,
                      void *ctx) {
  ++calls;
  const std::string step = "call " + std::to_string(calls);
  if (progress) progress(ctx, step.c_str(), static_cast<int>(step.size()));
  // A real component parses the request (JSON text, with blanks between the
  // members); a search will do here.
  if (std::strstr(request, "\"fail\"") != nullptr) {
    Write(output, outputSize, "counter failed as asked");
    return 1;
  }
  Write(output, outputSize, "{\"calls\":" + std::to_string(calls) + "}");
  return 0;
}
