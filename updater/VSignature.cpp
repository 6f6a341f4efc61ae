/*
 * Verifies a file against a parsed minisign signature with libsodium. verifyFileSignature starts
 * libsodium, picks the trusted key by id and opens the file. It then checks the file signature
 * over a streamed BLAKE2b-512 hash (prehashed) or over the mapped bytes (legacy). Only then is the
 * global signature over signature plus trusted comment checked. Each failure returns at once with
 * *error set, and FdGuard closes the descriptor on every return.
 */
#include "VSignature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kHashReadBytes = 1 << 20;  // one read of the file while hashing

// Closes the descriptor on every path out.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
};

bool hashFile(int fd, uint8_t hash[crypto_generichash_BYTES_MAX], std::string *error) {
  crypto_generichash_state state;
  // No key and a 64-byte output make this plain BLAKE2b-512, the hash that prehashed signatures
  // sign.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<uint8_t> buffer(kHashReadBytes);
  for (;;) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is retried instead of failing the check.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = std::string("cannot read the file: ") + strerror(errno);
      return false;
    }
    if (got == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<size_t>(got));
  }
  crypto_generichash_final(&state, hash, crypto_generichash_BYTES_MAX);
  return true;
}

// Legacy signatures cover the data itself, so the whole file is needed at
// once: mapped, not read into memory.
bool verifyLegacy(int fd, const VMinisignSignature &sig, const VMinisignKey &key,
                  std::string *error) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = std::string("cannot read the file: ") + strerror(errno);
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void *map = nullptr;
  // mmap refuses a zero length, so an empty file is not mapped and a zero-length message is
  // verified from a one-byte static buffer.
  if (size > 0) {
    map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      *error = std::string("cannot map the file: ") + strerror(errno);
      return false;
    }
  }
  static const unsigned char kEmpty[1] = {0};
  const unsigned char *data = map != nullptr ? static_cast<const unsigned char *>(map) : kEmpty;
  const bool ok = crypto_sign_verify_detached(sig.signature, data, size, key.publicKey) == 0;
  if (map != nullptr) munmap(map, size);
  return ok;
}

}  // namespace

const VMinisignKey *findTrustedKey(const VMinisignSignature &sig,
                                   const std::vector<VMinisignKey> &keys) {
  for (const VMinisignKey &key : keys) {
    // The first key with a matching id wins; the pointer refers into keys and stays valid only
    // while that vector is unchanged.
    if (memcmp(key.keyId, sig.keyId, kMinisignKeyIdBytes) == 0) return &key;
  }
  return nullptr;
}

bool verifyFileSignature(const char *path, const VMinisignSignature &sig,
                         const std::vector<VMinisignKey> &keys, std::string *error) {
  if (sodium_init() < 0) {
    *error = "libsodium could not start";
    return false;
  }
  const VMinisignKey *key = findTrustedKey(sig, keys);
  if (key == nullptr) {
    *error = "signed by key " + minisignKeyIdText(sig.keyId) + ", which is not trusted";
    return false;
  }
  // O_NOFOLLOW refuses a path whose last component is a symbolic link.
  FdGuard file{open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (file.fd < 0) {
    *error = std::string("cannot open the file: ") + strerror(errno);
    return false;
  }
  bool matches = false;
  if (sig.algorithm == kMinisignPrehashed) {
    uint8_t hash[crypto_generichash_BYTES_MAX];
    if (!hashFile(file.fd, hash, error)) return false;
    matches = crypto_sign_verify_detached(sig.signature, hash, sizeof(hash), key->publicKey) == 0;
  } else {
    // verifyLegacy leaves *error alone on a mismatch, so after clearing, a non-empty *error means
    // a read or map failure.
    error->clear();
    matches = verifyLegacy(file.fd, sig, *key, error);
    if (!matches && !error->empty()) return false;
  }
  if (!matches) {
    *error = "signature does not match the file";
    return false;
  }
  // The trusted comment is only trusted once the global signature, over the
  // file's signature and the comment, holds (a swapped comment fails here).
  std::vector<uint8_t> global(sig.signature, sig.signature + kMinisignSignatureBytes);
  // For example, a 3-byte comment gives a 67-byte message: the 64 file-signature bytes, then the
  // comment without prefix or line end.
  global.insert(global.end(), sig.trustedComment.begin(), sig.trustedComment.end());
  if (crypto_sign_verify_detached(sig.globalSignature, global.data(), global.size(),
                                  key->publicKey) != 0) {
    *error = "the trusted comment's signature does not match";
    return false;
  }
  return true;
}
