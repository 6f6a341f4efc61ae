// Fuzzes the request-path handling of static file serving (uri.cpp) and two
// small parsers beside it, dates (file_facts.cpp) and the client address
// list (ip_acl.cpp). The first input byte picks the target:
//   0: mg_normalize_uri_path, then the mapping onto a scratch document root;
//      the mapped path must be the root followed by plain segments only
//   1: mg_parse_date_string
//   2: mg_check_ip_acl (4 address bytes, then the list)
#include <assert.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "uri.h"

static void RemoveScratchRoot();

static const std::string &ScratchRoot() {
  // Never destroyed, so that the exit handler below can still read it.
  static const std::string &root = *new std::string([] {
    char tmpl[] = "/tmp/vl_fuzz_uri_XXXXXX";
    if (mkdtemp(tmpl) == NULL) abort();
    std::string r = tmpl;
    mkdir((r + "/dir").c_str(), 0755);
    FILE *f = fopen((r + "/dir/file.cgi").c_str(), "w");
    if (f != NULL) fclose(f);
    atexit(RemoveScratchRoot);
    return r;
  }());
  return root;
}

static void RemoveScratchRoot() {
  const std::string &r = ScratchRoot();
  unlink((r + "/dir/file.cgi").c_str());
  rmdir((r + "/dir").c_str());
  rmdir(r.c_str());
}

// Every segment after the root is a real name: not empty, ".", "..", and
// without "/" or NUL (the latter two by construction of the split).
static void CheckUnderRoot(const std::string &root, const char *path) {
  assert(strncmp(path, root.c_str(), root.size()) == 0);
  std::string rest = path + root.size();
  size_t pos = 0;
  while (pos < rest.size()) {
    assert(rest[pos] == '/');
    size_t next = rest.find('/', pos + 1);
    if (next == std::string::npos) next = rest.size();
    std::string seg = rest.substr(pos + 1, next - pos - 1);
    assert(!seg.empty() && seg != "." && seg != "..");
    pos = next;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0] % 3;
  std::string text((const char *)data + 1, size - 1);
  if (mode == 0) {
    std::string buf = text;
    struct mg_str in = mg_mk_str_n(buf.data(), buf.size());
    struct mg_str out = in;
    if (!mg_normalize_uri_path(&in, &out)) {
      assert(out.len == 0);
      return 0;
    }
    assert(out.len >= 1 && out.len <= in.len + 1 && out.p[0] == '/');
    std::string norm(out.p, out.len);
    assert(norm.find("/../") == std::string::npos && norm.find("/./") == std::string::npos);
    struct mg_serve_http_opts opts;
    memset(&opts, 0, sizeof(opts));
    opts.document_root = ScratchRoot().c_str();
    char *local = NULL;
    struct mg_str info;
    if (mg_uri_to_local_path(out, &opts, &local, &info)) {
      CheckUnderRoot(ScratchRoot(), local);
      assert(info.len == 0 || (info.p >= out.p && info.p + info.len == out.p + out.len));
    }
    free(local);
  } else if (mode == 1) {
    time_t t = mg_parse_date_string(text.c_str());
    assert(t >= 0);
  } else if (size >= 5) {
    uint32_t ip;
    memcpy(&ip, data + 1, 4);
    std::string acl((const char *)data + 5, size - 5);
    int r = mg_check_ip_acl(acl.c_str(), ip);
    assert(r == -1 || r == 0 || r == 1);
  }
  return 0;
}
