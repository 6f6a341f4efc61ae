/*
 * Writes and reads the frame heads exchanged with a component host; the head is copied out with
 * memcpy so a buffer at any alignment can be read.
 */
#include "HostProtocol.h"

#include <string.h>

void AppendHostFrame(std::string &out, uint32_t type, const void *payload, size_t len) {
  uint32_t head[2] = {type, static_cast<uint32_t>(len)};
  out.append(reinterpret_cast<const char *>(head), sizeof(head));
  if (len > 0) out.append(static_cast<const char *>(payload), len);
}

int PeekHostFrame(const char *buf, size_t len, uint32_t &type, const char *&payload,
                  size_t &payloadLen, size_t &frameLen) {
  if (len < kHostFrameHead) return 0;
  uint32_t head[2];
  memcpy(head, buf, sizeof(head));
  if (head[1] > kHostMaxPayload) return -1;
  // Subtracting from len, which is at least the head size here, avoids overflow; with 108 bytes
  // and a 200-byte payload it returns 0.
  if (len - kHostFrameHead < head[1]) return 0;
  type = head[0];
  payload = buf + kHostFrameHead;
  payloadLen = head[1];
  frameLen = kHostFrameHead + head[1];
  return 1;
}
