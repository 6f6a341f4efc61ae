// The minisign parsers on arbitrary bytes: the signature file must give the
// same result fed whole and in pieces of a size chosen by the first byte; the
// public-key line and base64 decoding must never read or write out of bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "VMinisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);

  VMinisignSignature whole;
  std::string wholeError;
  const bool wholeOk = minisignParseSignature(text, size, &whole, &wholeError);

  const size_t step = size > 0 ? (data[0] % 16) + 1 : 1;
  VMinisignReader reader;
  bool failed = false;
  for (size_t pos = 0; pos < size && !failed; pos += step) {
    const size_t n = size - pos < step ? size - pos : step;
    failed = reader.Feed(text + pos, n) == VMinisignReader::kError;
  }
  VMinisignSignature pieces;
  const bool piecesOk = !failed && reader.Finish(&pieces);
  if (wholeOk != piecesOk) abort();
  if (!wholeOk && reader.Error() != wholeError) abort();
  if (wholeOk && (whole.trustedComment != pieces.trustedComment ||
                  memcmp(whole.signature, pieces.signature, sizeof(whole.signature)) != 0 ||
                  whole.algorithm != pieces.algorithm)) {
    abort();
  }

  VMinisignKey key;
  std::string keyError;
  if (!minisignParsePublicKey(text, size, &key, &keyError) && keyError.empty()) abort();

  uint8_t out[64];
  const long n = minisignBase64Decode(text, size, out, sizeof(out));
  if (n > static_cast<long>(sizeof(out))) abort();
  return 0;
}
