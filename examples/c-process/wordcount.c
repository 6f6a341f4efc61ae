/* wordcount: a process component in C. Counts the bytes and words of its
 * parameter text; fails when there is none. */
#include <ctype.h>
#include <stdio.h>

#include <vlprocess.h>

int main(int argc, char **argv) {
  VLProcCall call;
  if (VLProcOpen(&call, argc, argv) != 0) return 2; /* the reason is on stderr */
  if (call.paramsLength == 0) return VLProcFail(&call, "no text to count", 2);

  size_t words = 0;
  int inWord = 0;
  for (const char *p = call.params; *p; ++p) {
    int blank = isspace((unsigned char)*p);
    if (!blank && !inWord) ++words;
    inWord = !blank;
  }
  char text[96];
  snprintf(text, sizeof text, "{\"bytes\":%zu,\"words\":%zu}", call.paramsLength, words);
  VLProcWriteResult(&call, text);
  VLProcClose(&call);
  return 0; /* success: the result becomes "return_data" */
}
