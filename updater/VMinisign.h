// The minisign file formats, parsed without touching a file or a key: the
// base64 public-key line of a .pub file and the four lines of a .minisig
// file. Verification with the parsed values lives in VSignature.h.
//
// A .minisig file is, each line ended by LF (a CR before it is dropped):
//   untrusted comment: <text>            (not covered by any signature)
//   <base64: algorithm(2) key id(8) signature(64)>
//   trusted comment: <text>              (covered by the global signature)
//   <base64: global signature(64)>
// "Ed" signs the file itself, "ED" signs its BLAKE2b-512 hash. The global
// signature covers the 64 signature bytes followed by the trusted comment.
//
// Ownership: parsed records are plain values that copy the few bytes they
// keep; nothing points into the caller's input after a call returns.
#ifndef UPDATER_VMINISIGN_H
#define UPDATER_VMINISIGN_H

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kMinisignKeyIdBytes = 8;
constexpr size_t kMinisignPublicKeyBytes = 32;
constexpr size_t kMinisignSignatureBytes = 64;
constexpr size_t kMaxMinisignCommentLine = 1024;  // untrusted comment line, prefix included
constexpr size_t kMaxMinisignTrustedLine = 8192;  // trusted comment line, prefix included
constexpr size_t kMaxMinisignBase64Line = 256;    // either base64 line
constexpr size_t kMaxMinisignFileBytes = 16384;   // a whole .minisig file

enum VMinisignAlgorithm {
  kMinisignLegacy,    // "Ed": Ed25519 over the data
  kMinisignPrehashed  // "ED": Ed25519 over BLAKE2b-512 of the data
};

struct VMinisignKey {
  uint8_t keyId[kMinisignKeyIdBytes];          // as stored (little-endian)
  uint8_t publicKey[kMinisignPublicKeyBytes];  // Ed25519 public key
};

struct VMinisignSignature {
  VMinisignAlgorithm algorithm;
  uint8_t keyId[kMinisignKeyIdBytes];                // key that made it
  uint8_t signature[kMinisignSignatureBytes];        // over the data or its hash
  std::string trustedComment;                        // text after "trusted comment: "
  uint8_t globalSignature[kMinisignSignatureBytes];  // over signature + trusted comment
};

// Decodes standard base64 with '=' padding (RFC 4648 §4) of text[0, len)
// into out[0, outSize). Returns the decoded length, or -1 for a character
// outside the alphabet, bad padding, a length not a multiple of 4, bits left
// over, or more than outSize bytes. Pure.
long minisignBase64Decode(const char *text, size_t len, uint8_t *out, size_t outSize);

// Parses a public key: the base64 line of a .pub file, blanks around it
// allowed. False with `error` set for anything else (wrong length, an
// algorithm other than "Ed"). Pure.
bool minisignParsePublicKey(const char *text, size_t len, VMinisignKey *key, std::string *error);

// The key id as minisign prints it: 16 upper-case hex digits of the id read
// as a little-endian number.
std::string minisignKeyIdText(const uint8_t keyId[kMinisignKeyIdBytes]);

// Parses a .minisig file fed in pieces of any size. Input past the fourth
// line may only be blank lines.
class VMinisignReader {
 public:
  enum Status { kNeedMore, kError };

  // Takes data[0, len); kError once the input cannot be a signature file
  // (Error() says why), and on every later call.
  Status Feed(const char *data, size_t len);

  // Ends the input (a last line without LF counts). True with *out filled
  // when all four lines were read and valid; else false with Error() set.
  bool Finish(VMinisignSignature *out);

  const std::string &Error() const { return m_error; }

 private:
  bool EndLine();  // handles m_line as line number m_nLine
  bool Fail(const std::string &why);

  std::string m_line;  // the line being read, without its LF
  int m_nLine = 0;     // lines completed so far
  size_t m_nTotal = 0;
  bool m_failed = false;
  std::string m_error;
  VMinisignSignature m_sig = {};
};

// Parses a whole .minisig text; same rules as VMinisignReader.
bool minisignParseSignature(const char *data, size_t len, VMinisignSignature *out,
                            std::string *error);

#endif  // UPDATER_VMINISIGN_H
