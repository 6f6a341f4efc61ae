// Times the updater's own client: `download_client get URL DIR` fetches URL
// into DIR/body (HTTP or HTTPS) and prints the seconds it took;
// `download_client verify FILE SIG PUBKEY_LINE` times a minisign check.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "VMinisign.h"
#include "VSignature.h"
#include "VWebRequest.h"

int main(int argc, char **argv) {
  using Clock = std::chrono::steady_clock;
  if (argc == 4 && strcmp(argv[1], "get") == 0) {
    std::string dir = std::string(argv[3]) + "/";
    char name[] = "body";
    VWebRequest request;
    const auto start = Clock::now();
    // The client prints its progress; only the timing goes to stderr.
    const bool ok = request.Open(argv[2], &dir[0], name, false);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    fprintf(stderr, "%s %.4f\n", ok ? "ok" : "failed", s);
    return ok ? 0 : 1;
  }
  if (argc == 5 && strcmp(argv[1], "verify") == 0) {
    FILE *f = fopen(argv[3], "rb");
    if (f == nullptr) return 1;
    char text[kMaxMinisignFileBytes];
    const size_t n = fread(text, 1, sizeof(text), f);
    fclose(f);
    VMinisignSignature sig;
    VMinisignKey key;
    std::string error;
    if (!minisignParseSignature(text, n, &sig, &error) ||
        !minisignParsePublicKey(argv[4], strlen(argv[4]), &key, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    const std::vector<VMinisignKey> keys = {key};
    const auto start = Clock::now();
    const bool ok = verifyFileSignature(argv[2], sig, keys, &error);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    fprintf(stderr, "%s %.4f %s\n", ok ? "ok" : "failed", s, error.c_str());
    return ok ? 0 : 1;
  }
  fprintf(stderr, "usage: %s get URL DIR | verify FILE SIG PUBKEY\n", argv[0]);
  return 2;
}
