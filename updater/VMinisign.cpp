/*
 * Decodes minisign key lines and signature files into the fixed-size records of VMinisign.h, on
 * top of a strict base64 decoder. The key parser trims blanks and demands exactly 42 decoded
 * bytes. VMinisignReader gathers bytes into lines and enforces the per-line and whole-file caps
 * while bytes arrive. It checks each line when its LF ends it and keeps the first failure. Finish
 * must follow the last Feed, both to handle a last line without LF and to learn whether all four
 * lines came.
 */
#include "VMinisign.h"

#include <cstdio>
#include <cstring>

namespace {

const char kUntrustedPrefix[] = "untrusted comment: ";
const char kTrustedPrefix[] = "trusted comment: ";
constexpr size_t kAlgorithmBytes = 2;
constexpr size_t kKeyBlobBytes = kAlgorithmBytes + kMinisignKeyIdBytes + kMinisignPublicKeyBytes;
// 2 + 8 + 64 = 74 bytes, the payload of a signature line.
constexpr size_t kSigBlobBytes = kAlgorithmBytes + kMinisignKeyIdBytes + kMinisignSignatureBytes;
constexpr int kLinesInFile = 4;

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool startsWith(const std::string &text, const char *prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

long minisignBase64Decode(const char *text, size_t len, uint8_t *out, size_t outSize) {
  // Padding is required: unpadded "AQ" fails this test.
  if (len % 4 != 0) return -1;
  size_t n = 0;
  for (size_t i = 0; i < len; i += 4) {
    const bool last = i + 4 == len;
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      // '=' only at the end of the last group: "xx==" or "xxx=".
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return -1;
      v[k] = base64Value(c);
      if (v[k] < 0) return -1;
    }
    // For example, "AQ==" gives v = {0,16,0,0}, bits 0x10000, pad 2 and the single byte 0x01;
    // "AB==" leaves 0x1000 in the dropped bits and is refused.
    const uint32_t bits = (static_cast<uint32_t>(v[0]) << 18) |
                          (static_cast<uint32_t>(v[1]) << 12) | (static_cast<uint32_t>(v[2]) << 6) |
                          static_cast<uint32_t>(v[3]);
    // Bits beyond the last byte must be zero, or two texts decode alike.
    if ((pad == 1 && (bits & 0xff) != 0) || (pad == 2 && (bits & 0xffff) != 0)) return -1;
    const size_t bytes = 3 - static_cast<size_t>(pad);
    // Capacity is checked per group before writing, so output never goes past outSize, though
    // earlier groups may already be stored.
    if (n + bytes > outSize) return -1;
    for (size_t b = 0; b < bytes; ++b) out[n++] = static_cast<uint8_t>(bits >> (16 - 8 * b));
  }
  return static_cast<long>(n);
}

bool minisignParsePublicKey(const char *text, size_t len, VMinisignKey *key, std::string *error) {
  while (len > 0 && isBlank(text[0])) {
    ++text;
    --len;
  }
  while (len > 0 && isBlank(text[len - 1])) --len;
  uint8_t blob[kKeyBlobBytes];
  if (len > kMaxMinisignBase64Line ||
      minisignBase64Decode(text, len, blob, sizeof(blob)) != static_cast<long>(sizeof(blob))) {
    *error = "not a minisign public key (base64 of 42 bytes)";
    return false;
  }
  // A key must be "Ed"; "ED" appears only in signatures, where the reader accepts both.
  if (blob[0] != 'E' || blob[1] != 'd') {
    *error = "not an Ed25519 minisign public key";
    return false;
  }
  memcpy(key->keyId, blob + kAlgorithmBytes, kMinisignKeyIdBytes);
  memcpy(key->publicKey, blob + kAlgorithmBytes + kMinisignKeyIdBytes, kMinisignPublicKeyBytes);
  return true;
}

std::string minisignKeyIdText(const uint8_t keyId[kMinisignKeyIdBytes]) {
  char text[2 * kMinisignKeyIdBytes + 1];
  for (size_t i = 0; i < kMinisignKeyIdBytes; ++i) {
    // Bytes are written last to first, so an id stored as 01 02 ... 08 prints as
    // "0807060504030201". Size 3 leaves room for each NUL, which the returned length leaves out.
    snprintf(text + 2 * i, 3, "%02X", keyId[kMinisignKeyIdBytes - 1 - i]);
  }
  return std::string(text, 2 * kMinisignKeyIdBytes);
}

// Returns false so callers can write return Fail(...); Feed and Finish test m_failed first, so the
// first failure sticks.
bool VMinisignReader::Fail(const std::string &why) {
  m_failed = true;
  m_error = why;
  return false;
}

VMinisignReader::Status VMinisignReader::Feed(const char *data, size_t len) {
  if (m_failed) return kError;
  // The total is counted before any byte is scanned, so one oversized piece fails at once.
  m_nTotal += len;
  if (m_nTotal > kMaxMinisignFileBytes) {
    Fail("signature file larger than " + std::to_string(kMaxMinisignFileBytes) + " bytes");
    return kError;
  }
  for (size_t i = 0; i < len; ++i) {
    if (data[i] == '\n') {
      if (!EndLine()) return kError;
      m_line.clear();
      continue;
    }
    // The longest line allowed here; checked before it grows further.
    const size_t limit = m_nLine == 0   ? kMaxMinisignCommentLine
                         : m_nLine == 2 ? kMaxMinisignTrustedLine
                                        : kMaxMinisignBase64Line;
    if (m_line.size() >= limit) {
      Fail("line " + std::to_string(m_nLine + 1) + " of the signature file is too long");
      return kError;
    }
    m_line.push_back(data[i]);
  }
  return kNeedMore;
}

bool VMinisignReader::EndLine() {
  // Only a CR right before the LF is dropped; a CR elsewhere stays and fails the base64 or blank
  // checks.
  if (!m_line.empty() && m_line.back() == '\r') m_line.pop_back();
  const int number = ++m_nLine;
  if (number > kLinesInFile) {
    // Lines past the fourth may hold only spaces and tabs and are otherwise ignored.
    if (m_line.find_first_not_of(" \t") != std::string::npos) {
      return Fail("text after the signature's fourth line");
    }
    return true;
  }
  if (m_line.find('\0') != std::string::npos) return Fail("NUL byte in the signature file");
  switch (number) {
    case 1:
      if (!startsWith(m_line, kUntrustedPrefix)) {
        return Fail("first line is not \"untrusted comment: ...\"");
      }
      return true;
    case 2: {
      uint8_t blob[kSigBlobBytes];
      if (minisignBase64Decode(m_line.data(), m_line.size(), blob, sizeof(blob)) !=
          static_cast<long>(sizeof(blob))) {
        return Fail("signature line is not base64 of 74 bytes");
      }
      if (blob[0] == 'E' && blob[1] == 'd') {
        m_sig.algorithm = kMinisignLegacy;
      } else if (blob[0] == 'E' && blob[1] == 'D') {
        m_sig.algorithm = kMinisignPrehashed;
      } else {
        return Fail("unknown signature algorithm");
      }
      memcpy(m_sig.keyId, blob + kAlgorithmBytes, kMinisignKeyIdBytes);
      memcpy(m_sig.signature, blob + kAlgorithmBytes + kMinisignKeyIdBytes,
             kMinisignSignatureBytes);
      return true;
    }
    case 3:
      if (!startsWith(m_line, kTrustedPrefix)) {
        return Fail("third line is not \"trusted comment: ...\"");
      }
      // Everything after the prefix is kept, spaces included, because these exact bytes go into
      // the global signature check.
      m_sig.trustedComment = m_line.substr(strlen(kTrustedPrefix));
      return true;
    default:
      if (minisignBase64Decode(m_line.data(), m_line.size(), m_sig.globalSignature,
                               sizeof(m_sig.globalSignature)) !=
          static_cast<long>(sizeof(m_sig.globalSignature))) {
        return Fail("global signature line is not base64 of 64 bytes");
      }
      return true;
  }
}

bool VMinisignReader::Finish(VMinisignSignature *out) {
  if (m_failed) return false;
  // A last line without LF is handled as if the LF had come; a file ending in LF adds no line
  // here.
  if (!m_line.empty()) {
    if (!EndLine()) return false;
    m_line.clear();
  }
  // For example, a file cut after its signature line has m_nLine 2 and fails with "ends after 2 of
  // 4 lines".
  if (m_nLine < kLinesInFile) {
    return Fail("signature file ends after " + std::to_string(m_nLine) + " of 4 lines");
  }
  *out = m_sig;
  return true;
}

bool minisignParseSignature(const char *data, size_t len, VMinisignSignature *out,
                            std::string *error) {
  VMinisignReader reader;
  if (reader.Feed(data, len) == VMinisignReader::kError || !reader.Finish(out)) {
    *error = reader.Error();
    return false;
  }
  return true;
}
