// HostProtocol: the frames exchanged between the service and a component
// host process over their socket pair.
//
// A frame is an 8-byte head { uint32 type, uint32 payload length } in the
// machine's own byte order (both ends are the same program on the same
// machine), then the payload. The service sends kHostCall; the host answers
// each call with any number of kHostProgress frames and then exactly one
// kHostResult. A host whose library cannot be used sends one kHostLoadFailed
// or kHostNoEntry frame instead and ends.
#ifndef HOSTPROTOCOL_H
#define HOSTPROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#include <string>

enum HostFrameType : uint32_t {
  kHostCall = 1,        // service -> host: 1 byte "progress wanted" (0/1), then the request text
  kHostProgress = 2,    // host -> service: one progress text
  kHostResult = 3,      // host -> service: int32 return value, then the output text
  kHostLoadFailed = 4,  // host -> service: the loader's message
  kHostNoEntry = 5,     // host -> service: the loader's message
};

// Head size and the largest payload either side accepts (the output area plus
// room for the return value).
constexpr size_t kHostFrameHead = 8;
constexpr size_t kHostMaxPayload = (size_t)16 * 1024 * 1024;

// Appends one frame to `out`.
void AppendHostFrame(std::string &out, uint32_t type, const void *payload, size_t len);

// Looks at the front of `buf` (`len` bytes). Returns 1 with `type`, `payload`
// (a view into buf) and `payloadLen` set and `frameLen` the bytes to consume;
// 0 when the frame is not complete yet; -1 when the head is invalid (payload
// too long): the peer is not following the protocol.
int PeekHostFrame(const char *buf, size_t len, uint32_t &type, const char *&payload,
                  size_t &payloadLen, size_t &frameLen);

#endif  // HOSTPROTOCOL_H
