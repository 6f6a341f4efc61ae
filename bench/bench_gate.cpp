// The access checks on their own: the Host and Origin verdicts of the rules
// and the whole request gate on parsed requests as the web front hands them
// over (no socket; the refusal's output goes into the connection's buffer
// and is dropped). bench/README.md, "Access checks".
#include <string.h>

#include <string>

#include <benchmark/benchmark.h>

#include "AccessControl.h"
#include "AccessPolicy.h"
#include "vlweb.h"

namespace {

const int kPort = 7999;

AccessPolicy &Policy() {
  static AccessPolicy p = [] {
    AccessPolicy policy;
    std::string error;
    policy.Configure("127.0.0.1", kPort, {"intranet.example"}, {"https://portal.example"}, &error);
    return policy;
  }();
  return p;
}

void BM_HostAllowed(benchmark::State &state) {
  const char host[] = "127.0.0.1:7999";
  for (auto _ : state) benchmark::DoNotOptimize(Policy().HostAllowed(host, sizeof(host) - 1));
}
BENCHMARK(BM_HostAllowed);

void BM_OriginOwn(benchmark::State &state) {
  const char origin[] = "http://127.0.0.1:7999";
  const char host[] = "127.0.0.1:7999";
  std::string out;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        Policy().CheckOrigin(origin, sizeof(origin) - 1, host, sizeof(host) - 1, &out));
  }
}
BENCHMARK(BM_OriginOwn);

// The gate on a request of the given text: parse once, admit many times.
void Gate(benchmark::State &state, const char *request) {
  static mg_mgr mgr;
  static mg_connection nc;
  nc.mgr = &mgr;
  http_message hm;
  mg_parse_http(request, static_cast<int>(strlen(request)), &hm, 1);
  AccessControl gate(&Policy(), nullptr, nullptr, nullptr);
  std::string cors;
  for (auto _ : state) {
    cors.clear();
    benchmark::DoNotOptimize(gate.AdmitHttp(&nc, &hm, &cors));
  }
}

void BM_GateHelloNoOrigin(benchmark::State &state) {
  Gate(state, "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1:7999\r\nUser-Agent: wrk\r\n\r\n");
}
BENCHMARK(BM_GateHelloNoOrigin);

void BM_GateHelloOwnOrigin(benchmark::State &state) {
  Gate(state,
       "GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1:7999\r\nUser-Agent: Mozilla/5.0\r\n"
       "Accept: */*\r\nOrigin: http://127.0.0.1:7999\r\nAccept-Language: zh-CN\r\n\r\n");
}
BENCHMARK(BM_GateHelloOwnOrigin);

void BM_GateStaticFile(benchmark::State &state) {
  Gate(state, "GET /demo.js HTTP/1.1\r\nHost: localhost:7999\r\n\r\n");
}
BENCHMARK(BM_GateStaticFile);

}  // namespace

BENCHMARK_MAIN();
