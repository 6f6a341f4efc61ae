/* hello: a library component in C. Greets, says how long the request was,
 * counts its calls and reports two progress steps when it can. */
#include <stdio.h>
#include <string.h>

#include <vlcomponent.h>

static int calls; /* lives as long as the library stays loaded */

VL_EXPORT int VLEntry(const char *request, char *output, int outputSize, VLProgressFn progress,
                      void *ctx) {
  ++calls;
  if (progress) progress(ctx, "reading the request", 19);
  size_t bytes = strlen(request);
  if (progress) progress(ctx, "writing the answer", 18);
  /* snprintf never writes more than outputSize bytes and always ends with NUL. */
  int n = snprintf(output, (size_t)outputSize,
                   "{\"greeting\":\"hello\",\"calls\":%d,\"request_bytes\":%zu}", calls, bytes);
  return n < 0 || n >= outputSize; /* 0: success */
}
