// Cost of the runtime support on the caller's side: queueing a log record,
// a hex dump, the GB2312/UTF-8 converters, and the time from the first record
// to the last one on disk (log a batch, then Release).
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <string>

#include "Log.h"
#include "Tools.h"

namespace {

const char kStem[] = "bench_runtime";

void RemoveLogFiles() {
  std::string dir = GetProcessDir() + "/Log/";
  remove((dir + kStem + "__" + DateStr() + ".log").c_str());
  remove((dir + DateStr() + ".log").c_str());  // records queued while stopping
}

void BM_LogLog(benchmark::State &state) {
  if (state.thread_index() == 0) {
    CLogger::Instance()->SetLogDir(kStem);
    CLogger::Instance()->SetLogLevel(CLogger::LOG_LEVEL_NONE);
  }
  int i = 0;
  for (auto _ : state) LogLog(3, "request %d from %s handled", i++, "127.0.0.1:40000");
  if (state.thread_index() == 0) state.SetLabel("caller side only");
}
BENCHMARK(BM_LogLog)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// A record below the threshold (TRACE under the default INFO): what every
// per-event trace call costs a service that does not trace.
void BM_LogLogBelowThreshold(benchmark::State &state) {
  if (state.thread_index() == 0) {
    CLogger::Instance()->SetLogDir(kStem);
    CLogger::Instance()->SetLogLevel(CLogger::LOG_LEVEL_INFO);
  }
  int i = 0;
  for (auto _ : state) LogLog(2, "event %d from %s", i++, "127.0.0.1:40000");
}
BENCHMARK(BM_LogLogBelowThreshold)->Threads(1)->Threads(2)->UseRealTime();

void BM_LogHex64(benchmark::State &state) {
  CLogger::Instance()->SetLogDir(kStem);
  CLogger::Instance()->SetLogLevel(CLogger::LOG_LEVEL_NONE);
  unsigned char data[64];
  for (int i = 0; i < 64; ++i) data[i] = static_cast<unsigned char>(i * 7);
  for (auto _ : state) LogHex(1, data, sizeof data);
}
BENCHMARK(BM_LogHex64);

// Records per second from the first LogLog until Release has written the last.
void BM_LogThenRelease(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    CLogger::Instance()->SetLogDir(kStem);
    CLogger::Instance()->SetLogLevel(CLogger::LOG_LEVEL_NONE);
    for (int i = 0; i < count; ++i) LogLog(3, "record %d of the batch", i);
    CLogger::Release();
  }
  state.SetItemsProcessed(state.iterations() * count);
  RemoveLogFiles();
}
BENCHMARK(BM_LogThenRelease)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string MixedUtf8(size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += "component \xE4\xB8\xAD\xE6\x96\x87 result; ";
  return text;
}

void BM_UTF8ToGB(benchmark::State &state) {
  std::string in = MixedUtf8(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    UTF8ToGB(in.c_str(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_UTF8ToGB)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_GBToUTF8(benchmark::State &state) {
  std::string gb;
  UTF8ToGB(MixedUtf8(static_cast<size_t>(state.range(0))).c_str(), gb);
  std::string out;
  for (auto _ : state) {
    GBToUTF8(gb.c_str(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(gb.size()));
}
BENCHMARK(BM_GBToUTF8)->Arg(64)->Arg(4096)->Arg(1 << 20);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  CLogger::Release();
  RemoveLogFiles();
  return 0;
}
