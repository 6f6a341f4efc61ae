// SHA-1 (FIPS 180-4), used only to compute the WebSocket accept value
// (RFC 6455 section 4.2.2). Not for anything that needs collision resistance.
#ifndef VLWEB_SHA1_H
#define VLWEB_SHA1_H

#include <stddef.h>
#include <stdint.h>

#define MG_SHA1_DIGEST_SIZE 20

// Streaming state; initialise with mg_sha1_init before use.
struct mg_sha1_ctx {
  uint32_t state[5];        // running hash
  uint64_t total_bytes;     // message length so far
  unsigned char block[64];  // pending partial block
  size_t block_len;         // bytes in block
};

void mg_sha1_init(struct mg_sha1_ctx *ctx);
void mg_sha1_update(struct mg_sha1_ctx *ctx, const void *data, size_t len);
// Writes the digest and leaves ctx unusable until the next mg_sha1_init.
void mg_sha1_final(struct mg_sha1_ctx *ctx, unsigned char digest[MG_SHA1_DIGEST_SIZE]);

#endif  // VLWEB_SHA1_H
