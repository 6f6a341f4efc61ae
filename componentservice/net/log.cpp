// The layer's level-filtered diagnostic log. Off except for errors; lines go
// to standard error unless another stream is set.
#include <stdarg.h>
#include <stdio.h>

#include "vlweb.h"

// Width the writing function's name is cut or padded to.
#define CS_LOG_PREFIX_WIDTH 20

enum cs_log_level cs_log_level = LL_ERROR;
static FILE *cs_log_file = NULL;  // NULL = standard error

void cs_log_set_level(enum cs_log_level level) {
  cs_log_level = level;
}

void cs_log_set_file(FILE *file) {
  cs_log_file = file;
}

int cs_log_print_prefix(enum cs_log_level level, const char *func, const char *filename,
                        int line_no) {
  (void)filename;
  (void)line_no;
  if (level > cs_log_level) return 0;
  fprintf(cs_log_file != NULL ? cs_log_file : stderr, "%-*.*s ", CS_LOG_PREFIX_WIDTH,
          CS_LOG_PREFIX_WIDTH, func != NULL ? func : "");
  return 1;
}

void cs_log_printf(const char *fmt, ...) {
  FILE *out = cs_log_file != NULL ? cs_log_file : stderr;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(out, fmt, ap);
  va_end(ap);
  fputc('\n', out);
  fflush(out);
}
