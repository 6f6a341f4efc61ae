// SHA-1 after FIPS 180-4 section 6.1: 512-bit blocks, 80 rounds, big-endian.
#include "sha1.h"

#include <string.h>

// Rotates left by n; callers pass only 1, 5 and 30, so the right shift by 32-n stays under 32.
static uint32_t mg_sha1_rol(uint32_t v, int n) {
  return (v << n) | (v >> (32 - n));
}

// Folds one 64-byte block into the state: reads sixteen big-endian words, expands them to eighty,
// runs eighty rounds, then adds the result to the state.
static void mg_sha1_block(uint32_t state[5], const unsigned char *p) {
  uint32_t w[80];
  for (int i = 0; i < 16; i++) {
    w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 |
           (uint32_t)p[4 * i + 3];
  }
  // Each later word is four earlier ones XORed and rotated by 1, e.g. w[16] from w[13], w[8],
  // w[2], w[0].
  for (int i = 16; i < 80; i++) w[i] = mg_sha1_rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; i++) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    // The other four words shift down one place, with b rotated by 30 into c.
    uint32_t t = mg_sha1_rol(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = mg_sha1_rol(b, 30);
    b = a;
    a = t;
  }
  // Adding mod 2^32 chains this block onto the previous ones.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

void mg_sha1_init(struct mg_sha1_ctx *ctx) {
  static const uint32_t kInit[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  memcpy(ctx->state, kInit, sizeof(kInit));
  ctx->total_bytes = 0;
  ctx->block_len = 0;
}

void mg_sha1_update(struct mg_sha1_ctx *ctx, const void *data, size_t len) {
  const unsigned char *p = (const unsigned char *)data;
  // Counted before buffering, so final sees the whole length.
  ctx->total_bytes += len;
  // A pending partial block is filled first; if the input cannot complete it, the bytes wait for
  // the next call.
  if (ctx->block_len > 0) {
    size_t take = sizeof(ctx->block) - ctx->block_len;
    if (take > len) take = len;
    memcpy(ctx->block + ctx->block_len, p, take);
    ctx->block_len += take;
    p += take;
    len -= take;
    if (ctx->block_len < sizeof(ctx->block)) return;
    mg_sha1_block(ctx->state, ctx->block);
    ctx->block_len = 0;
  }
  for (; len >= sizeof(ctx->block); p += sizeof(ctx->block), len -= sizeof(ctx->block)) {
    mg_sha1_block(ctx->state, p);
  }
  memcpy(ctx->block, p, len);
  ctx->block_len = len;
}

void mg_sha1_final(struct mg_sha1_ctx *ctx, unsigned char digest[MG_SHA1_DIGEST_SIZE]) {
  uint64_t bits = ctx->total_bytes * 8;
  // Padding: 0x80, zeros up to 56 mod 64, then the 64-bit big-endian bit count.
  unsigned char pad[72] = {0x80};
  // With 10 bytes pending, pad_len is 46 and the 8 length bytes end the block at 64. With 60
  // pending, pad_len is 60, ending at 128 (two blocks). The largest total is 72, at 56 pending.
  size_t pad_len = (ctx->block_len < 56 ? 56 : 120) - ctx->block_len;
  for (int i = 0; i < 8; i++) pad[pad_len + i] = (unsigned char)(bits >> (56 - 8 * i));
  uint64_t keep = ctx->total_bytes;
  mg_sha1_update(ctx, pad, pad_len + 8);
  // The padding was counted by update; this restores the message's own length.
  ctx->total_bytes = keep;
  for (int i = 0; i < 5; i++) {
    digest[4 * i] = (unsigned char)(ctx->state[i] >> 24);
    digest[4 * i + 1] = (unsigned char)(ctx->state[i] >> 16);
    digest[4 * i + 2] = (unsigned char)(ctx->state[i] >> 8);
    digest[4 * i + 3] = (unsigned char)ctx->state[i];
  }
}
