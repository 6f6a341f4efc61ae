// Facts about a file as HTTP states them: content types by name, dates
// (written, and read in the four forms clients send), entity tags and the
// conditional request they answer.
#include "file_facts.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

static const size_t kMaxDateText = 64;  // longer "If-Modified-Since" values are not dates

/* ---- Content types ----------------------------------------------------- */

struct mg_mime_entry {
  const char *extension;  // without the dot
  const char *type;
};

// Searched in order; the first ending that fits wins, so "tgz" must come
// before "gz" and "xslt" before "xsl".
static const struct mg_mime_entry mg_builtin_mime_types[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"shtm", "text/html"},
    {"shtml", "text/html"},
    {"css", "text/css"},
    {"js", "application/x-javascript"},
    {"ico", "image/x-icon"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
    {"torrent", "application/x-bittorrent"},
    {"wav", "audio/x-wav"},
    {"mp3", "audio/x-mp3"},
    {"mid", "audio/mid"},
    {"m3u", "audio/x-mpegurl"},
    {"ogg", "application/ogg"},
    {"ram", "audio/x-pn-realaudio"},
    {"xml", "text/xml"},
    {"ttf", "application/x-font-ttf"},
    {"json", "application/json"},
    {"xslt", "application/xml"},
    {"xsl", "application/xml"},
    {"ra", "audio/x-pn-realaudio"},
    {"doc", "application/msword"},
    {"exe", "application/octet-stream"},
    {"zip", "application/x-zip-compressed"},
    {"xls", "application/excel"},
    {"tgz", "application/x-tar-gz"},
    {"tar", "application/x-tar"},
    {"gz", "application/x-gunzip"},
    {"arj", "application/x-arj-compressed"},
    {"rar", "application/x-rar-compressed"},
    {"rtf", "application/rtf"},
    {"pdf", "application/pdf"},
    {"swf", "application/x-shockwave-flash"},
    {"mpg", "video/mpeg"},
    {"webm", "video/webm"},
    {"mpeg", "video/mpeg"},
    {"mov", "video/quicktime"},
    {"mp4", "video/mp4"},
    {"m4v", "video/x-m4v"},
    {"asf", "video/x-ms-asf"},
    {"avi", "video/x-msvideo"},
    {"bmp", "image/bmp"},
};

struct mg_str mg_get_mime_type(const char *path, const char *dflt,
                               const struct mg_serve_http_opts *opts) {
  size_t path_len = strlen(path);

  // Overrides: "ending=type" entries; the ending is matched against the end
  // of the path as written (usually with its dot), in any letter case.
  const char *list = opts != NULL ? opts->custom_mime_types : NULL;
  struct mg_str ext, type;
  while ((list = mg_next_comma_list_entry(list, &ext, &type)) != NULL) {
    if (ext.len > 0 && ext.len <= path_len &&
        mg_ncasecmp(path + path_len - ext.len, ext.p, ext.len) == 0) {
      return type;
    }
  }

  // The built-in endings hold no dot, so the text after the path's last dot
  // is the one that can match.
  const char *dot = strrchr(path, '.');
  if (dot == NULL) return mg_mk_str(dflt);
  size_t n = sizeof(mg_builtin_mime_types) / sizeof(mg_builtin_mime_types[0]);
  for (size_t i = 0; i < n; i++) {
    const struct mg_mime_entry *e = &mg_builtin_mime_types[i];
    if (mg_casecmp(dot + 1, e->extension) == 0) return mg_mk_str(e->type);
  }
  return mg_mk_str(dflt);
}

/* ---- Dates ------------------------------------------------------------- */

const char *const mg_month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
static const char *const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

static int mg_month_index(const char *s) {
  for (int i = 0; i < 12; i++) {
    if (strcmp(s, mg_month_names[i]) == 0) return i;
  }
  return -1;
}

// Days from 1970-01-01 to the first of the given month (0-based) of the
// proleptic Gregorian calendar. 64-bit throughout: the fields come straight
// from a client and are not range-checked.
static int64_t mg_days_from_epoch(int64_t year, int64_t month) {
  year += month / 12;
  month %= 12;
  if (month < 0) {
    month += 12;
    year--;
  }
  // Shift the year to start in March so that the leap day is its last day.
  if (month < 2) year--;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t yoe = year - era * 400;    // [0, 399]
  int64_t mp = (month + 10) % 12;    // March = 0
  int64_t doy = (153 * mp + 2) / 5;  // day of the shifted year
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

time_t mg_parse_date_string(const char *datetime) {
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char month[4] = "";
  if (datetime == NULL) return 0;
  if (sscanf(datetime, "%d/%3s/%d %d:%d:%d", &day, month, &year, &hour, &minute, &second) != 6 &&
      sscanf(datetime, "%d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) != 6 &&
      sscanf(datetime, "%*3s, %d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute, &second) !=
          6 &&
      sscanf(datetime, "%d-%3s-%d %d:%d:%d", &day, month, &year, &hour, &minute, &second) != 6) {
    return 0;
  }
  int mon = mg_month_index(month);
  if (mon < 0 || year <= 1970) return 0;
  int64_t days = mg_days_from_epoch(year, mon) + (int64_t)day - 1;
  int64_t secs = days * 86400 + (int64_t)hour * 3600 + (int64_t)minute * 60 + second;
  return secs > 0 ? (time_t)secs : 0;
}

// Names are written from our own tables, not with strftime, so that a
// process locale cannot change them.
// Two decimal digits of `v` (0 to 99).
static char *mg_put2(char *p, int v) {
  p[0] = (char)('0' + v / 10);
  p[1] = (char)('0' + v % 10);
  return p + 2;
}

// Digits are put in place rather than formatted (every file response carries
// two dates); years outside 0 to 9999 take the formatter.
void mg_gmt_time_string(char *buf, size_t len, time_t t) {
  struct tm tm;
  if (gmtime_r(&t, &tm) == NULL) {
    snprintf(buf, len, "Thu, 01 Jan 1970 00:00:00 GMT");
    return;
  }
  int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999 || len < sizeof("Sun, 06 Nov 1994 08:49:37 GMT")) {
    snprintf(buf, len, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[tm.tm_wday], tm.tm_mday,
             mg_month_names[tm.tm_mon], year, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return;
  }
  char *p = buf;
  memcpy(p, kWeekdays[tm.tm_wday], 3);
  memcpy(p + 3, ", ", 2);
  p = mg_put2(p + 5, tm.tm_mday);
  *p++ = ' ';
  memcpy(p, mg_month_names[tm.tm_mon], 3);
  p += 3;
  *p++ = ' ';
  p = mg_put2(mg_put2(p, year / 100), year % 100);
  *p++ = ' ';
  p = mg_put2(p, tm.tm_hour);
  *p++ = ':';
  p = mg_put2(p, tm.tm_min);
  *p++ = ':';
  p = mg_put2(p, tm.tm_sec);
  memcpy(p, " GMT", 5);
}

const char *mg_http_date_now(void) {
  static thread_local time_t made = -1;
  static thread_local char text[MG_HTTP_DATE_SIZE];
  time_t t = time(NULL);
  if (t != made) {
    mg_gmt_time_string(text, sizeof(text), t);
    made = t;
  }
  return text;
}

/* ---- Entity tag and conditional requests ------------------------------- */

void mg_http_construct_etag(char *buf, size_t len, const struct stat *st) {
  snprintf(buf, len, "\"%lx.%" PRId64 "\"", (unsigned long)st->st_mtime, (int64_t)st->st_size);
}

int mg_is_not_modified(struct http_message *hm, const struct stat *st) {
  struct mg_str *inm = mg_get_http_header(hm, "If-None-Match");
  if (inm != NULL) {
    char etag[MG_ETAG_SIZE];
    mg_http_construct_etag(etag, sizeof(etag), st);
    return mg_vcasecmp(inm, etag) == 0;
  }
  struct mg_str *ims = mg_get_http_header(hm, "If-Modified-Since");
  if (ims != NULL && ims->len < kMaxDateText) {
    char date[kMaxDateText];
    memcpy(date, ims->p, ims->len);
    date[ims->len] = '\0';
    // 0 means "unreadable"; it must not count as an early date for a file
    // stamped at the epoch.
    time_t t = mg_parse_date_string(date);
    return t > 0 && t >= st->st_mtime;
  }
  return 0;
}
