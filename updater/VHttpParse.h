// Pure HTTP/1.1 response parsing for VWebRequest: header-block scanning, the
// status-line check and an incremental chunked-body decoder. Nothing here
// touches a socket or a file, so every piece can be fed arbitrary bytes.
//
// Views returned by httpFindField point into the caller's header buffer and
// live as long as it does. The decoder copies nothing: it hands the sink views
// into the bytes passed to Feed, valid only during the sink call.
#ifndef UPDATER_VHTTPPARSE_H
#define UPDATER_VHTTPPARSE_H

#include <cstddef>
#include <cstdint>

constexpr int kMaxChunkSizeDigits = 15;      // hex digits of one chunk size (< 2^60)
constexpr int kMaxChunkLineBytes = 4096;     // chunk extensions on one size line
constexpr int kMaxChunkTrailerBytes = 8192;  // all trailer fields together

// True when the len bytes stored so far end with the blank line that closes a
// header block: CRLF CRLF, or bare LF LF which RFC 7230 §3.5 lets us accept.
bool httpHeaderEnded(const char *buf, size_t len);

// True when the status line carries code 200: "HTTP" at bytes 0-3 and
// " 200 " at bytes 8-12, i.e. HTTP/1.0 or HTTP/1.1 with a reason phrase.
bool httpStatusIs200(const char *header, size_t len);

// Finds field name (matched without regard to case at the start of a header
// line, the status line excluded, followed directly by ':') in the header
// block header[0, len). On success *value/*valueLen give the field value with
// the blanks around it removed (RFC 7230 §3.2.4) and true is returned.
bool httpFindField(const char *header, size_t len, const char *name, const char **value,
                   size_t *valueLen);

// True when text[0, len) equals word without regard to ASCII case.
bool httpTokenEquals(const char *text, size_t len, const char *word);

// Receives decoded body bytes; returns false to stop decoding (e.g. the disk
// is full).
typedef bool (*VChunkSink)(const char *data, size_t len, void *user);

// Decodes a chunked message body (RFC 7230 §4.1) fed in pieces of any size.
// Chunk extensions and trailer fields are skipped within the limits above.
class VChunkedDecoder {
 public:
  enum Status { kNeedMore, kDone, kError };

  VChunkedDecoder(VChunkSink sink, void *user);

  // Consumes bytes from data[0, len). Returns kDone once the last chunk and
  // its trailer are complete (*used then tells where the body ended), kError
  // on malformed input, a limit exceeded or a sink that refused, kNeedMore
  // when all bytes were taken and the body goes on.
  Status Feed(const char *data, size_t len, size_t *used);

  uint64_t BodyBytes() const { return m_nBody; }  // decoded bytes so far

 private:
  enum State {
    kSizeStart,  // first hex digit of a chunk size
    kSize,       // further hex digits
    kExtension,  // ";ext" or blanks up to the line end
    kSizeLf,     // LF after the size line's CR
    kData,       // chunk data
    kDataCr,     // CRLF after chunk data
    kDataLf,
    kTrailerStart,  // start of a trailer line, or the final blank line
    kTrailerLine,
    kTrailerLf,  // LF of the final blank line
    kFinished,
    kFailed,
  };

  VChunkSink m_sink;
  void *m_user;
  State m_state = kSizeStart;
  uint64_t m_nRemaining = 0;  // chunk size being read, then bytes left in the chunk
  int m_nDigits = 0;          // hex digits of the current size
  int m_nLineBytes = 0;       // bytes of the current extension
  int m_nTrailerBytes = 0;    // trailer bytes so far
  uint64_t m_nBody = 0;
};

#endif  // UPDATER_VHTTPPARSE_H
