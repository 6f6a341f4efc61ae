// What a response says about a file (file_facts.cpp): its content type, its
// dates as HTTP writes them, its entity tag, and whether a conditional
// request is answered by 304. Private to the network layer; the caller owns
// every buffer.
#ifndef VLWEB_FILE_FACTS_H
#define VLWEB_FILE_FACTS_H

#include <stddef.h>
#include <sys/stat.h>
#include <time.h>

#include "vlweb.h"

// Room for a text of mg_gmt_time_string and of mg_http_construct_etag, NUL included.
#define MG_HTTP_DATE_SIZE 40
#define MG_ETAG_SIZE 64

// English month abbreviations, "Jan" to "Dec": written from this table, not
// by strftime, so that a process locale cannot change them.
extern const char *const mg_month_names[12];

// Content type of a path: custom_mime_types first, then the built-in table,
// else `dflt`. The result points into opts, the table or dflt.
struct mg_str mg_get_mime_type(const char *path, const char *dflt,
                               const struct mg_serve_http_opts *opts);
// `t` as an RFC 7231 section 7.1.1.1 date ("Sun, 06 Nov 1994 08:49:37 GMT").
void mg_gmt_time_string(char *buf, size_t len, time_t t);
// The current second as such a date; made once a second per thread, valid
// until the thread's next call.
const char *mg_http_date_now(void);
// The file's entity tag, quoted: modification time and size.
void mg_http_construct_etag(char *buf, size_t len, const struct stat *st);
// 1 when hm's If-None-Match names the file's tag or, without that header, its
// If-Modified-Since is a readable date not before the file's (RFC 7232 section 6).
int mg_is_not_modified(struct http_message *hm, const struct stat *st);

#endif  // VLWEB_FILE_FACTS_H
