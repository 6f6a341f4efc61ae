// Base64 (RFC 4648 section 4, standard alphabet, with padding), used for the
// WebSocket accept value.
#ifndef VLWEB_BASE64_H
#define VLWEB_BASE64_H

#include <stddef.h>

// Output bytes of mg_base64_encode for len input bytes, without the NUL.
#define MG_BASE64_ENCODED_LEN(len) ((((len) + 2) / 3) * 4)

// Encodes src into dst, which must hold MG_BASE64_ENCODED_LEN(len) + 1 bytes;
// dst is NUL-terminated. Returns the encoded length.
size_t mg_base64_encode(const unsigned char *src, size_t len, char *dst);

#endif  // VLWEB_BASE64_H
