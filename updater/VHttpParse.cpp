/*
 * Reads HTTP/1.1 responses from bytes the caller already holds: the end of the header block, the
 * status code, a named header field and a chunked body. The header helpers keep no state.
 * VChunkedDecoder works as a state machine whose counters carry over between Feed calls, so a body
 * may be split anywhere, even inside a size line or a CRLF. Decoded data leaves only through the
 * sink, in runs no longer than the current chunk.
 */
#include "VHttpParse.h"

#include <cstring>

namespace {

int lowerAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<unsigned char>(lowerAscii(c));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Only the tail of buf is examined, so an earlier blank line is not reported; with fewer than 4
// bytes only the LF LF test can match.
bool httpHeaderEnded(const char *buf, size_t len) {
  if (len >= 4 && memcmp(buf + len - 4, "\r\n\r\n", 4) == 0) return true;
  return len >= 2 && buf[len - 1] == '\n' && buf[len - 2] == '\n';
}

bool httpStatusIs200(const char *header, size_t len) {
  // In "HTTP/1.1 200 OK", byte 8 is the space after the version and bytes 9-11 are the code; len
  // >= 13 keeps both memcmp calls inside the buffer.
  return len >= 13 && memcmp(header, "HTTP", 4) == 0 && memcmp(header + 8, " 200 ", 5) == 0;
}

bool httpTokenEquals(const char *text, size_t len, const char *word) {
  size_t i = 0;
  for (; i < len && word[i] != '\0'; ++i) {
    if (lowerAscii(text[i]) != lowerAscii(word[i])) return false;
  }
  // Both ends must be reached together, so text "Content" against word "Content-Type" fails.
  return i == len && word[i] == '\0';
}

bool httpFindField(const char *header, size_t len, const char *name, const char **value,
                   size_t *valueLen) {
  const size_t nameLen = strlen(name);
  if (nameLen == 0) return false;
  // Skip the status line: a field always starts right after a line end.
  const char *p = static_cast<const char *>(memchr(header, '\n', len));
  const char *end = header + len;
  while (p != nullptr && p < end) {
    const char *line = p + 1;
    const char *eol = static_cast<const char *>(memchr(line, '\n', end - line));
    const char *lineEnd = eol != nullptr ? eol : end;
    // The length test keeps line[nameLen] inside the block, and the ':' must follow the name
    // directly, so "Name :" is not matched.
    if (static_cast<size_t>(lineEnd - line) > nameLen && line[nameLen] == ':' &&
        httpTokenEquals(line, nameLen, name)) {
      const char *v = line + nameLen + 1;
      const char *vEnd = lineEnd;
      // The CR is dropped before trimming, so "Content-Length:  42 \r" yields the 2-byte value
      // "42".
      if (vEnd > v && vEnd[-1] == '\r') --vEnd;
      while (v < vEnd && isBlank(*v)) ++v;
      while (vEnd > v && isBlank(vEnd[-1])) --vEnd;
      *value = v;
      *valueLen = static_cast<size_t>(vEnd - v);
      return true;
    }
    p = eol;
  }
  return false;
}

VChunkedDecoder::VChunkedDecoder(VChunkSink sink, void *user) : m_sink(sink), m_user(user) {}

// Each turn either passes a run of chunk data to the sink or takes exactly one framing byte; *used
// counts both, so after kDone the bytes from *used on lie past the body.
VChunkedDecoder::Status VChunkedDecoder::Feed(const char *data, size_t len, size_t *used) {
  size_t i = 0;
  while (i < len && m_state != kFinished && m_state != kFailed) {
    if (m_state == kData) {
      size_t n = len - i;
      if (n > m_nRemaining) n = static_cast<size_t>(m_nRemaining);
      // One chunk may reach the sink in several pieces. After a refusal, every later Feed returns
      // kError at once with *used 0.
      if (!m_sink(data + i, n, m_user)) {
        m_state = kFailed;
        break;
      }
      i += n;
      m_nBody += n;
      m_nRemaining -= n;
      if (m_nRemaining == 0) m_state = kDataCr;
      continue;
    }

    const unsigned char c = static_cast<unsigned char>(data[i++]);
    switch (m_state) {
      case kSizeStart:
      case kSize: {
        const int h = hexValue(c);
        if (h >= 0) {
          // A 16th digit fails: 15 digits stay below 2^60, so the multiply by 16 cannot overflow.
          // For example, "1A" gives 1*16+10 = 26 bytes.
          if (m_nDigits == kMaxChunkSizeDigits) {
            m_state = kFailed;
            break;
          }
          m_nRemaining = m_nRemaining * 16 + static_cast<uint64_t>(h);
          ++m_nDigits;
          m_state = kSize;
        } else if (m_state == kSizeStart) {
          m_state = kFailed;
        } else if (c == ';' || isBlank(static_cast<char>(c))) {
          // The ';' or blank counts as the first byte toward kMaxChunkLineBytes.
          m_nLineBytes = 1;
          m_state = kExtension;
        } else if (c == '\r') {
          m_state = kSizeLf;
        } else if (c == '\n') {
          // Size zero marks the last chunk, after which only trailer lines and the closing blank
          // line follow.
          m_state = m_nRemaining == 0 ? kTrailerStart : kData;
        } else {
          m_state = kFailed;
        }
        break;
      }
      case kExtension:
        if (c == '\n') {
          m_state = m_nRemaining == 0 ? kTrailerStart : kData;
        } else if (c == '\r') {
          m_state = kSizeLf;
        } else if (++m_nLineBytes > kMaxChunkLineBytes) {
          m_state = kFailed;
        }
        break;
      case kSizeLf:
        m_state = c != '\n' ? kFailed : (m_nRemaining == 0 ? kTrailerStart : kData);
        break;
      case kDataCr:
        if (c == '\r') {
          m_state = kDataLf;
        } else if (c == '\n') {
          m_state = kSizeStart;
        } else {
          m_state = kFailed;
        }
        break;
      case kDataLf:
        m_state = c == '\n' ? kSizeStart : kFailed;
        break;
      case kTrailerStart:
        if (c == '\r') {
          m_state = kTrailerLf;
        } else if (c == '\n') {
          m_state = kFinished;
        } else {
          m_state = ++m_nTrailerBytes > kMaxChunkTrailerBytes ? kFailed : kTrailerLine;
        }
        break;
      case kTrailerLine:
        if (++m_nTrailerBytes > kMaxChunkTrailerBytes) {
          m_state = kFailed;
        } else if (c == '\n') {
          m_state = kTrailerStart;
        }
        break;
      case kTrailerLf:
        m_state = c == '\n' ? kFinished : kFailed;
        break;
      case kData:
      case kFinished:
      case kFailed:
        break;
    }
    // Coming from the data CRLF, this clears the last chunk's size and digit count before the next
    // size line.
    if (m_state == kSizeStart) {
      m_nDigits = 0;
      m_nRemaining = 0;
    }
  }
  *used = i;
  if (m_state == kFinished) return kDone;
  if (m_state == kFailed) return kError;
  return kNeedMore;
}
