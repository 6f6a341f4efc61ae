/*
 * Encodes bytes as padded standard Base64, packing each 3-byte group into a 24-bit value and
 * emitting four 6-bit alphabet characters from it.
 */
#include "base64.h"

static const char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

size_t mg_base64_encode(const unsigned char *src, size_t len, char *dst) {
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    unsigned v = (unsigned)src[i] << 16 | (unsigned)src[i + 1] << 8 | src[i + 2];
    dst[o++] = kBase64Alphabet[(v >> 18) & 63];
    dst[o++] = kBase64Alphabet[(v >> 12) & 63];
    dst[o++] = kBase64Alphabet[(v >> 6) & 63];
    dst[o++] = kBase64Alphabet[v & 63];
  }
  // A leftover byte gives two characters and "=="; two leftover bytes give three and "=". For
  // example, 4 input bytes give 8 characters.
  if (i < len) {
    unsigned v = (unsigned)src[i] << 16;
    if (i + 1 < len) v |= (unsigned)src[i + 1] << 8;
    dst[o++] = kBase64Alphabet[(v >> 18) & 63];
    dst[o++] = kBase64Alphabet[(v >> 12) & 63];
    dst[o++] = i + 1 < len ? kBase64Alphabet[(v >> 6) & 63] : '=';
    dst[o++] = '=';
  }
  dst[o] = '\0';
  return o;
}
