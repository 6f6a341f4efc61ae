// The updater's HTTP client parsers on arbitrary bytes: URL splitting (and the
// request head built from its parts), header field lookup, the status and
// header-end checks, and the chunked decoder, which must give the same result
// whether fed whole or in pieces.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "VHttpParse.h"
#include "VHttpRequest.h"
#include "VWebRequest.h"

namespace {

struct Sink {
  std::string out;
  size_t limit;  // refuse past this many bytes, to exercise the stop path
};

bool collect(const char *data, size_t len, void *user) {
  Sink *sink = static_cast<Sink *>(user);
  if (sink->out.size() + len > sink->limit) return false;
  sink->out.append(data, len);
  return true;
}

VChunkedDecoder::Status decodeInPieces(const uint8_t *data, size_t size, size_t step, Sink *sink,
                                       size_t *end) {
  VChunkedDecoder decoder(collect, sink);
  VChunkedDecoder::Status status = VChunkedDecoder::kNeedMore;
  size_t pos = 0;
  while (pos < size && status == VChunkedDecoder::kNeedMore) {
    size_t n = size - pos < step ? size - pos : step;
    size_t used = 0;
    status = decoder.Feed(reinterpret_cast<const char *>(data) + pos, n, &used);
    if (used > n) abort();
    if (status == VChunkedDecoder::kNeedMore && used != n) abort();
    pos += used;
  }
  if (decoder.BodyBytes() != sink->out.size()) abort();
  *end = pos;
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);  // NUL-terminated copy
  char *cText = &text[0];

  // URL splitting, with tight and roomy buffers.
  for (int room : {8, 1024}) {
    char server[1024];
    char object[1024];
    long scheme = -1;
    short port = 0;
    if (VWebRequest::ParseURL(cText, scheme, server, room, object, room, port)) {
      if (strlen(server) >= static_cast<size_t>(room) ||
          strlen(object) >= static_cast<size_t>(room))
        abort();
      if (object[0] != '/') abort();
      if (strchr(server, '/') != nullptr) abort();  // the authority ends at the first '/'
      // No URL adds a line to the request head: request line, Host, blank line.
      const std::string head =
          httpRequestHead("GET", object, server, static_cast<unsigned short>(port), "", -1);
      if (std::count(head.begin(), head.end(), '\n') != 3 ||
          head.find("\r\n\r\n") != head.size() - 4)
        abort();
    }
  }

  // Header fields, through both the NUL-terminated and the sized interface.
  for (const char *field : {"Content-Length", "Transfer-Encoding", "content-encoding", "X"}) {
    char value[10];
    const int n = VWebRequest::GetFieldValue(cText, field, value, sizeof(value));
    if (n > 9 || strlen(value) > 9) abort();
    if (n >= 0 && strlen(value) != static_cast<size_t>(n)) abort();
    const char *v = nullptr;
    size_t len = 0;
    if (httpFindField(text.data(), text.size(), field, &v, &len)) {
      if (v < text.data() || v + len > text.data() + text.size()) abort();
    }
  }
  (void)httpHeaderEnded(text.data(), text.size());
  (void)httpStatusIs200(text.data(), text.size());

  // Chunked bodies: whole, byte by byte and in odd pieces agree.
  Sink whole = {std::string(), static_cast<size_t>(-1)};
  size_t wholeEnd = 0;
  const VChunkedDecoder::Status wholeStatus =
      decodeInPieces(data, size, size + 1, &whole, &wholeEnd);
  for (size_t step : {static_cast<size_t>(1), static_cast<size_t>(7)}) {
    Sink piecewise = {std::string(), static_cast<size_t>(-1)};
    size_t end = 0;
    if (decodeInPieces(data, size, step, &piecewise, &end) != wholeStatus) abort();
    if (piecewise.out != whole.out || end != wholeEnd) abort();
  }
  if (whole.out.size() > size) abort();
  Sink limited = {std::string(), 16};
  size_t end = 0;
  (void)decodeInPieces(data, size, size + 1, &limited, &end);
  return 0;
}
