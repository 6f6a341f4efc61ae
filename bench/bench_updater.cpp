// Cost of the updater's HTTP client pieces: chunked decoding, the header read
// one byte per recv (so no body byte is taken with it), and body download
// through 1024-byte receives into a file, over a local socket pair.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "VHttpParse.h"
#include "VWebRequest.h"

namespace {

std::string ChunkedBody(size_t total, size_t chunk) {
  std::string out;
  const std::string piece(chunk, 'x');
  char size[32];
  for (size_t done = 0; done < total; done += chunk) {
    snprintf(size, sizeof(size), "%zx\r\n", chunk);
    out += size;
    out += piece;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Copies the decoded bytes out, as writing them to a file would.
bool CopyOut(const char *data, size_t len, void *user) {
  static_cast<std::string *>(user)->append(data, len);
  return true;
}

// 1 MiB body in chunks of state.range(0) bytes, fed in 1024-byte receives.
void BM_ChunkedDecode(benchmark::State &state) {
  const size_t total = 1 << 20;
  const std::string body = ChunkedBody(total, static_cast<size_t>(state.range(0)));
  std::string out;
  out.reserve(total);
  for (auto _ : state) {
    out.clear();
    VChunkedDecoder decoder(CopyOut, &out);
    size_t pos = 0;
    while (pos < body.size()) {
      size_t used = 0;
      const size_t n = body.size() - pos < 1024 ? body.size() - pos : 1024;
      if (decoder.Feed(body.data() + pos, n, &used) != VChunkedDecoder::kNeedMore) break;
      pos += used;
    }
    benchmark::DoNotOptimize(decoder.BodyBytes());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total);
}
BENCHMARK(BM_ChunkedDecode)->Arg(256)->Arg(4096)->Arg(65536);

// A typical 200-byte response header read one byte per poll+recv.
void BM_ResponseHeader(benchmark::State &state) {
  const std::string header =
      "HTTP/1.0 200 OK\r\nServer: SimpleHTTP/0.6 Python/3.11.2\r\n"
      "Date: Sat, 12 Dec 2026 15:00:00 GMT\r\nContent-type: application/octet-stream\r\n"
      "Content-Length: 300000\r\nLast-Modified: Sat, 12 Dec 2026 15:00:00 GMT\r\n\r\n";
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  char buffer[kMaxResponseHeader];
  for (auto _ : state) {
    if (write(fds[1], header.data(), header.size()) != static_cast<ssize_t>(header.size())) abort();
    if (VWebRequest::ResponseHeader(fds[0], buffer, sizeof(buffer)) !=
        static_cast<int>(header.size()))
      abort();
  }
  close(fds[0]);
  close(fds[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * header.size());
}
BENCHMARK(BM_ResponseHeader);

// state.range(0) bytes through DownloadFile into a file; a thread writes.
void BM_DownloadFile(benchmark::State &state) {
  const long total = static_cast<long>(state.range(0));
  char path[] = "/tmp/bench_updater_XXXXXX";
  const int tmp = mkstemp(path);
  if (tmp < 0) abort();
  close(tmp);
  const std::string block(65536, 'p');
  for (auto _ : state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    std::thread writer([&] {
      for (long sent = 0; sent < total;) {
        const size_t n = static_cast<size_t>(
            total - sent < static_cast<long>(block.size()) ? total - sent : block.size());
        const ssize_t w = write(fds[1], block.data(), n);
        if (w <= 0) break;
        sent += w;
      }
    });
    const bool ok = VWebRequest::DownloadFile(fds[0], total, path, false);
    writer.join();
    close(fds[0]);
    close(fds[1]);
    if (!ok) abort();
  }
  unlink(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * total);
}
BENCHMARK(BM_DownloadFile)
    ->Arg(1 << 20)
    ->Arg(32 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
