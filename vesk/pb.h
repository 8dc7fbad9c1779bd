// Hand-written protocol-buffer codec for the three messages of the protocol:
// the transport instruction that every datagram carries, the user message
// (client to server) and the host message (server to client).
//
// Decoders walk their input as views, never read outside it, and copy out
// only the byte fields a record keeps; a decoded record never refers to the
// input. Every malformed input gives the shared errTruncated value, except a
// stray top-level field of a host message. Encoders append into one buffer.
#ifndef VESK_PB_H_
#define VESK_PB_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vesk/base.h"

namespace vesk {

// "vesk/pb: truncated message"; one value shared by every decoder.
extern const Error errTruncated;

// ---- Wire primitives -------------------------------------------------------

inline constexpr int kWireVarint = 0;
inline constexpr int kWireFixed64 = 1;
inline constexpr int kWireBytes = 2;
inline constexpr int kWireFixed32 = 5;

void appendVarint(Bytes& b, std::uint64_t v);
void appendTag(Bytes& b, int field, int wtype);
void appendTagVarint(Bytes& b, int field, std::uint64_t v);
void appendTagBytes(Bytes& b, int field, ByteView data);

struct Varint {
  std::uint64_t v = 0;
  std::size_t n = 0;  // bytes used; 0 means the varint does not decode
};
Varint decodeVarint(ByteView b);

struct Tag {
  std::uint64_t field = 0;
  int wtype = 0;
  std::size_t n = 0;  // 0 on failure
};
Tag decodeTag(ByteView b);

// The number of bytes a field's value occupies at the start of b (the bytes
// right after its tag), or 0 when it cannot be skipped. Not compared with
// b's size; a length prefix near 2^64 saturates instead of wrapping.
std::uint64_t skipField(ByteView b, int wtype);

// ---- Transport instruction ------------------------------------------------

struct TransportInstruction {
  std::uint32_t ProtocolVersion = 0;
  std::uint64_t OldNum = 0;
  std::uint64_t NewNum = 0;
  std::uint64_t AckNum = 0;
  std::uint64_t ThrowawayNum = 0;
  Bytes Diff;
  Bytes Chaff;
  Bytes PivelCaps;

  Bytes Marshal() const;
  // Appends the encoding to out, so a sender can reuse one buffer.
  void MarshalTo(Bytes& out) const;
  // Assigns the fields it finds; on error the record is to be discarded.
  Error Unmarshal(ByteView data);

  friend bool operator==(const TransportInstruction&, const TransportInstruction&) = default;
};

// ---- User and host messages ------------------------------------------------

struct PivelControl {
  std::uint32_t Type = 0;
  Bytes Payload;

  Error unmarshal(ByteView data);
  friend bool operator==(const PivelControl&, const PivelControl&) = default;
};

struct UserInstruction {
  Bytes Keys;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::optional<PivelControl> Control;

  // The instruction body (possibly empty).
  Bytes marshal() const;
  Error unmarshal(ByteView data);
  friend bool operator==(const UserInstruction&, const UserInstruction&) = default;
};

struct HostInstruction {
  Bytes Hoststring;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::int64_t EchoAckNum = -1;  // -1: no echo acknowledgement
  std::optional<PivelControl> Control;

  Error unmarshal(ByteView data);
  Error unmarshalHostBytes(ByteView data);
  Error unmarshalResize(ByteView data);
  Error unmarshalEchoAck(ByteView data);
  friend bool operator==(const HostInstruction&, const HostInstruction&) = default;
};

Bytes MarshalUserMessage(const std::vector<UserInstruction>& instrs);
Bytes marshalUserMessage(const std::vector<UserInstruction>& instrs);

struct UserMessage {
  std::vector<UserInstruction> instrs;
  Error err;
};
// Decoder of the user-message layout, for the server side of a session.
UserMessage UnmarshalUserMessage(ByteView data);

struct HostMessage {
  std::vector<HostInstruction> instrs;  // empty whenever err is set
  Error err;
};
HostMessage UnmarshalHostMessage(ByteView data);
HostMessage unmarshalHostMessage(ByteView data);

// Walks a host message, decoding one instruction at a time into a record of
// its own and handing it to visit (when given), without keeping them all: a
// message of many small instructions then costs no more memory than its
// largest one. Returns the error UnmarshalHostMessage would give; the
// instructions before the malformed one have been visited by then, so a
// caller that must not act on part of a bad message walks it twice (first
// without visit, to check it).
Error VisitHostMessage(ByteView data, const std::function<void(const HostInstruction&)>& visit);

// Encoder of the host-message layout, for the server side of a session.
Bytes MarshalHostMessage(const std::vector<HostInstruction>& instrs);

Error unmarshalResize(ByteView data, std::int32_t& width, std::int32_t& height);

}  // namespace vesk

#endif  // VESK_PB_H_
