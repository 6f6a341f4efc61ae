// The layer's level-filtered diagnostic log. Off except for errors; lines go
// to standard error unless another stream is set. The LOG macro tests the
// level before calling in here.
#include <stdarg.h>
#include <stdio.h>

#include "vlweb.h"

// Width the writing function's name is cut or padded to.
#define CS_LOG_PREFIX_WIDTH 20
// One line: the prefix, the message (cut to fit) and the line end.
#define CS_LOG_LINE_SIZE 1024

enum cs_log_level cs_log_level = LL_ERROR;
static FILE *cs_log_file = NULL;  // NULL = standard error

// The line being built between cs_log_print_prefix and cs_log_printf, per
// thread, so that it goes out in one write and lines of two threads never mix.
static thread_local char cs_log_line[CS_LOG_LINE_SIZE];
static thread_local int cs_log_used = 0;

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
  int n = snprintf(cs_log_line, sizeof cs_log_line, "%-*.*s ", CS_LOG_PREFIX_WIDTH,
                   CS_LOG_PREFIX_WIDTH, func != NULL ? func : "");
  cs_log_used = n > 0 && n < (int)sizeof cs_log_line ? n : 0;
  return 1;
}

void cs_log_printf(const char *fmt, ...) {
  FILE *out = cs_log_file != NULL ? cs_log_file : stderr;
  // Room is kept for the line end.
  size_t room = sizeof cs_log_line - (size_t)cs_log_used - 1;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(cs_log_line + cs_log_used, room, fmt, ap);
  va_end(ap);
  size_t used = (size_t)cs_log_used;
  if (n > 0) used += (size_t)n < room ? (size_t)n : room - 1;
  cs_log_line[used++] = '\n';
  fwrite(cs_log_line, 1, used, out);
  fflush(out);
  cs_log_used = 0;
}
