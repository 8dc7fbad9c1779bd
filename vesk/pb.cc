/*
 * Encodes and decodes the protocol's transport instruction, user message and host message in the
 * protocol-buffer wire format. Encoders first compute each nested body size with a size function,
 * then write tag, length and body straight into one buffer, so each size function must match its
 * append function field for field. Decoders all go through fieldLoop, which picks how to read a
 * field from its number alone and hands varints and byte ranges to per-message callbacks. Nested
 * sub-messages recurse into fieldLoop on their sub-range. Errors pass upward unchanged, and the
 * message-level decoders drop everything already decoded when one occurs.
 */
#include "vesk/pb.h"

#include <limits>

namespace vesk {

// Decoders return this one value for every truncation, and nested decoders pass it up unchanged.
const Error errTruncated("vesk/pb: truncated message");

namespace {

// Field numbers, by message.
enum : int {
  // Fields 1 to 5 are varints and 6 to 8 are byte strings; Unmarshal relies on these two
  // contiguous ranges.
  kTiVersion = 1,
  kTiOldNum = 2,
  kTiNewNum = 3,
  kTiAckNum = 4,
  kTiThrowawayNum = 5,
  kTiDiff = 6,
  kTiChaff = 7,
  kTiPivelCaps = 8,
};
// The user and host layouts share their numbers: keys and host bytes are both field 2 wrapping
// field 4. Every number stays below 16, which the single tag byte assumed by bytesFieldSize and
// varintFieldSize needs.
enum : int {
  kMsgInstruction = 1,
  kInsKeys = 2,       // user: keystroke sub-message
  kInsHostBytes = 2,  // host: host-bytes sub-message
  kInsResize = 3,
  kInsEchoAck = 7,
  kInsControl = 9,
  kKeysBytes = 4,
  kHostBytesString = 4,
  kResizeWidth = 5,
  kResizeHeight = 6,
  kEchoAckNum = 8,
  kControlType = 10,
  kControlPayload = 11,
};

// One byte per 7 bits: 127 takes 1, 300 takes 2 and 2^64-1 takes 10. This must agree with
// appendVarint, since the size functions below predict its output.
std::size_t varintSize(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Size of a whole length-delimited field (single-byte tag) with a body of n.
std::size_t bytesFieldSize(std::size_t n) { return 1 + varintSize(n) + n; }
// Tag byte plus value; for a signed field pass the widened value, so -1 costs 11 bytes.
std::size_t varintFieldSize(std::uint64_t v) { return 1 + varintSize(v); }

// Signed 32-bit values travel sign-extended to 64 bits.
std::uint64_t widen(std::int32_t v) { return static_cast<std::uint64_t>(std::int64_t{v}); }

// How fieldLoop reads a field, chosen from the field number and never from the wire type in the
// tag.
enum class Kind { kSkip, kVarint, kBytes };

// The field loop every decoder below shares: choose by field number alone,
// last occurrence wins, skip unlisted fields, refuse anything that would run
// past the end. kindOf maps a field number to how it is read.
template <typename KindFn, typename VarintFn, typename BytesFn>
Error fieldLoop(ByteView data, KindFn kindOf, VarintFn onVarint, BytesFn onBytes) {
  // Each pass consumes one whole field; the loop ends only by using up data exactly or by
  // returning an error.
  while (!data.empty()) {
    const Tag t = decodeTag(data);
    if (t.n == 0) return errTruncated;
    data = data.subspan(t.n);
    // The tag's wire type is ignored for listed fields, so a field-6 varint tag (0x30) in a
    // transport instruction is still read as a length-prefixed string.
    switch (kindOf(t.field)) {
      case Kind::kVarint: {
        const Varint v = decodeVarint(data);
        if (v.n == 0) return errTruncated;
        onVarint(t.field, v.v);
        data = data.subspan(v.n);
        break;
      }
      case Kind::kBytes: {
        const Varint len = decodeVarint(data);
        // A non-zero len.n guarantees data.size() >= len.n, so the subtraction cannot wrap.
        // Comparing against what remains also avoids computing len.n + len.v, which could overflow
        // for a length near 2^64.
        if (len.n == 0 || len.v > data.size() - len.n) return errTruncated;
        const std::size_t n = static_cast<std::size_t>(len.v);
        // The callback sees a view into the input; any error it returns, including one from a
        // nested decode, ends the loop as is.
        if (Error err = onBytes(t.field, data.subspan(len.n, n))) return err;
        data = data.subspan(len.n + n);
        break;
      }
      case Kind::kSkip: {
        const std::uint64_t skip = skipField(data, t.wtype);
        // skipField does not look at the buffer size, so its answer is bounded here; 0 covers
        // unterminated varints and the wire types that cannot be skipped.
        if (skip == 0 || skip > data.size()) return errTruncated;
        data = data.subspan(static_cast<std::size_t>(skip));
        break;
      }
    }
  }
  return {};
}

// For decoders with no varint or no byte fields.
constexpr auto kNoVarint = [](std::uint64_t, std::uint64_t) {};

// Decodes into a fresh record and only then assigns it, so on error target keeps its previous
// value.
Error unmarshalControl(ByteView data, std::optional<PivelControl>& target) {
  PivelControl c;
  if (Error err = c.unmarshal(data)) return err;
  target = std::move(c);  // a later control sub-message replaces the whole record
  return {};
}

// Replaces target's contents, so a repeated field keeps its last value and a zero-length one
// empties it.
void copyInto(Bytes& target, ByteView bytes) { target.assign(bytes.begin(), bytes.end()); }

}  // namespace

// ---- Primitives ------------------------------------------------------------

void appendVarint(Bytes& b, std::uint64_t v) {
  if (v < 0x80) {  // the common case: tags, small numbers, short lengths
    b.push_back(static_cast<std::uint8_t>(v));
    return;
  }
  // Ten bytes hold any 64-bit value: nine 7-bit groups cover 63 bits and the tenth carries the top
  // bit.
  std::uint8_t tmp[10];
  std::size_t n = 0;
  while (v >= 0x80) {
    // The low seven bits go first, each with the continuation bit set: 300 gives 0xac, leaving 2
    // for the final byte.
    tmp[n++] = static_cast<std::uint8_t>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  tmp[n++] = static_cast<std::uint8_t>(v);
  b.insert(b.end(), tmp, tmp + n);
}

void appendTag(Bytes& b, int field, int wtype) {
  // The field number goes in the upper bits and the wire type in the low three: field 6
  // length-delimited gives (6<<3)|2 = 0x32.
  appendVarint(b, (static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(wtype));
}

void appendTagVarint(Bytes& b, int field, std::uint64_t v) {
  appendTag(b, field, kWireVarint);
  appendVarint(b, v);
}

void appendTagBytes(Bytes& b, int field, ByteView data) {
  appendTag(b, field, kWireBytes);
  appendVarint(b, data.size());
  b.insert(b.end(), data.begin(), data.end());
}

Varint decodeVarint(ByteView b) {
  std::uint64_t v = 0;
  // At most ten bytes are read. Input that ends first, or whose tenth byte still has the
  // continuation bit, gives n = 0.
  for (std::size_t i = 0; i < b.size() && i < 10; ++i) {
    const std::uint8_t c = b[i];
    // Of a tenth byte only its lowest bit lands inside 64 bits.
    v |= static_cast<std::uint64_t>(c & 0x7f) << (7 * i);
    if (c < 0x80) return {v, i + 1};
  }
  return {};
}

Tag decodeTag(ByteView b) {
  const Varint v = decodeVarint(b);
  if (v.n == 0) return {};
  // Neither part is range-checked; field 0 and wire types 3, 4, 6 and 7 come back as decoded and
  // are handled by the callers.
  return {v.v >> 3, static_cast<int>(v.v & 7), v.n};
}

std::uint64_t skipField(ByteView b, int wtype) {
  switch (wtype) {
    case kWireVarint:
      // 0 when the varint does not terminate.
      return decodeVarint(b).n;
    case kWireFixed64:
      // Fixed sizes are returned without looking at b; the caller compares them with what remains.
      return 8;
    case kWireBytes: {
      const Varint len = decodeVarint(b);
      if (len.n == 0) return 0;
      // Saturating keeps the result above any real buffer size, so the caller's size check still
      // fails instead of a wrapped small value passing.
      if (len.v > std::numeric_limits<std::uint64_t>::max() - len.n) {
        return std::numeric_limits<std::uint64_t>::max();
      }
      return len.n + len.v;
    }
    case kWireFixed32:
      return 4;
    default:
      return 0;  // groups (3, 4) and the unused types 6 and 7
  }
}

// ---- Transport instruction --------------------------------------------------

Bytes TransportInstruction::Marshal() const {
  Bytes b;
  MarshalTo(b);
  return b;
}

void TransportInstruction::MarshalTo(Bytes& b) const {
  // Reserves for the worst case: five varint fields of one tag byte plus up to ten value bytes
  // each (4*11+11 = 55), and the three byte fields counted as if all were present.
  b.reserve(b.size() + std::size_t{4 * 11 + 11} + bytesFieldSize(Diff.size()) + bytesFieldSize(Chaff.size()) +
            bytesFieldSize(PivelCaps.size()));
  // Version 0 is left out and decodes back to the default 0. The four counters are always written,
  // even when zero.
  if (ProtocolVersion != 0) appendTagVarint(b, kTiVersion, ProtocolVersion);
  appendTagVarint(b, kTiOldNum, OldNum);
  appendTagVarint(b, kTiNewNum, NewNum);
  appendTagVarint(b, kTiAckNum, AckNum);
  appendTagVarint(b, kTiThrowawayNum, ThrowawayNum);
  // Empty byte strings are omitted; decoded into a fresh record, they read back as the default
  // empty value.
  if (!Diff.empty()) appendTagBytes(b, kTiDiff, Diff);
  if (!Chaff.empty()) appendTagBytes(b, kTiChaff, Chaff);
  if (!PivelCaps.empty()) appendTagBytes(b, kTiPivelCaps, PivelCaps);
}

Error TransportInstruction::Unmarshal(ByteView data) {
  // Unlisted numbers, including 0 and 9 and up, are skipped by their wire type.
  return fieldLoop(
      data,
      [](std::uint64_t f) {
        if (f >= kTiVersion && f <= kTiThrowawayNum) return Kind::kVarint;
        if (f >= kTiDiff && f <= kTiPivelCaps) return Kind::kBytes;
        return Kind::kSkip;
      },
      [this](std::uint64_t f, std::uint64_t v) {
        switch (f) {
          // Keeps only the low 32 bits, so a varint of 2^32 + 5 sets the version to 5.
          case kTiVersion: ProtocolVersion = static_cast<std::uint32_t>(v); break;
          case kTiOldNum: OldNum = v; break;
          case kTiNewNum: NewNum = v; break;
          case kTiAckNum: AckNum = v; break;
          // Only field 5 reaches here, since the kind function admits varints for fields 1 to 5
          // alone.
          default: ThrowawayNum = v; break;
        }
      },
      [this](std::uint64_t f, ByteView bytes) {
        // Field 8 is the only other byte field the kind function admits.
        copyInto(f == kTiDiff ? Diff : f == kTiChaff ? Chaff : PivelCaps, bytes);
        return Error();
      });
}

// ---- Control ---------------------------------------------------------------

Error PivelControl::unmarshal(ByteView data) {
  // Field 10 is the type, with its low 32 bits kept, and field 11 is the payload. A field that is
  // absent leaves its member as it was.
  return fieldLoop(
      data,
      [](std::uint64_t f) {
        return f == kControlType      ? Kind::kVarint
               : f == kControlPayload ? Kind::kBytes
                                      : Kind::kSkip;
      },
      [this](std::uint64_t, std::uint64_t v) { Type = static_cast<std::uint32_t>(v); },
      [this](std::uint64_t, ByteView bytes) {
        copyInto(Payload, bytes);
        return Error();
      });
}

namespace {

std::size_t controlBodySize(const PivelControl& c) {
  // Type is always written, even when 0, so an empty control body is two bytes (50 00); the
  // payload is written only when non-empty.
  return varintFieldSize(c.Type) + (c.Payload.empty() ? 0 : bytesFieldSize(c.Payload.size()));
}

void appendControl(Bytes& b, const PivelControl& c) {
  appendTag(b, kInsControl, kWireBytes);
  // The length prefix comes from controlBodySize. Both must list the same fields under the same
  // conditions, or the declared length would disagree with the bytes that follow.
  appendVarint(b, controlBodySize(c));
  appendTagVarint(b, kControlType, c.Type);
  if (!c.Payload.empty()) appendTagBytes(b, kControlPayload, c.Payload);
}

std::size_t resizeBodySize(std::int32_t w, std::int32_t h) {
  // Once a resize is sent, both dimensions are written. A negative one costs 11 bytes, so 80 x -1
  // gives a body of 2 + 11 = 13.
  return varintFieldSize(widen(w)) + varintFieldSize(widen(h));
}

void appendResize(Bytes& b, std::int32_t w, std::int32_t h) {
  appendTag(b, kInsResize, kWireBytes);
  appendVarint(b, resizeBodySize(w, h));
  appendTagVarint(b, kResizeWidth, widen(w));
  appendTagVarint(b, kResizeHeight, widen(h));
}

// Sub-message of one byte field: keystrokes (2 -> 4) or host bytes (2 -> 4).
void appendWrappedBytes(Bytes& b, int outer, int inner, ByteView data) {
  appendTag(b, outer, kWireBytes);
  // The body is the single inner field: for three bytes, 1 tag + 1 length + 3 = 5.
  appendVarint(b, bytesFieldSize(data.size()));
  appendTagBytes(b, inner, data);
}

// A resize goes out when either dimension is positive. So 0 x 24 is sent with width 0, while -5 x
// -5 is dropped and decodes as 0 x 0.
bool hasResize(std::int32_t w, std::int32_t h) { return w > 0 || h > 0; }

std::size_t userBodySize(const UserInstruction& u) {
  std::size_t n = 0;
  // Nested twice, the inner field plus the outer wrapper: three key bytes give 5 inside and 7 in
  // all, as in 12 05 22 03 6c 73 0d.
  if (!u.Keys.empty()) n += bytesFieldSize(bytesFieldSize(u.Keys.size()));
  if (hasResize(u.Width, u.Height)) n += bytesFieldSize(resizeBodySize(u.Width, u.Height));
  if (u.Control) n += bytesFieldSize(controlBodySize(*u.Control));
  return n;
}

// Uses the same order and conditions as userBodySize; marshalMessage writes that size first and
// then these bytes.
void appendUserBody(Bytes& b, const UserInstruction& u) {
  if (!u.Keys.empty()) appendWrappedBytes(b, kInsKeys, kKeysBytes, u.Keys);
  if (hasResize(u.Width, u.Height)) appendResize(b, u.Width, u.Height);
  if (u.Control) appendControl(b, *u.Control);
}

std::size_t hostBodySize(const HostInstruction& h) {
  std::size_t n = 0;
  if (!h.Hoststring.empty()) n += bytesFieldSize(bytesFieldSize(h.Hoststring.size()));
  if (hasResize(h.Width, h.Height)) n += bytesFieldSize(resizeBodySize(h.Width, h.Height));
  // -1 is the only value left out. 0 is sent, and other negatives are cast to unsigned 64-bit and
  // take ten value bytes.
  if (h.EchoAckNum != -1) {
    n += bytesFieldSize(varintFieldSize(static_cast<std::uint64_t>(h.EchoAckNum)));
  }
  if (h.Control) n += bytesFieldSize(controlBodySize(*h.Control));
  return n;
}

void appendHostBody(Bytes& b, const HostInstruction& h) {
  if (!h.Hoststring.empty()) appendWrappedBytes(b, kInsHostBytes, kHostBytesString, h.Hoststring);
  if (hasResize(h.Width, h.Height)) appendResize(b, h.Width, h.Height);
  if (h.EchoAckNum != -1) {
    const auto v = static_cast<std::uint64_t>(h.EchoAckNum);
    // The echo ack is its own sub-message, field 7 wrapping field 8: 5 encodes as 3a 02 40 05.
    appendTag(b, kInsEchoAck, kWireBytes);
    appendVarint(b, varintFieldSize(v));
    appendTagVarint(b, kEchoAckNum, v);
  }
  if (h.Control) appendControl(b, *h.Control);
}

// A message of instructions: field 1 once per instruction, in order. Sizes
// are known up front, so every nested body is written in place.
template <typename Instr, typename SizeFn, typename BodyFn>
Bytes marshalMessage(const std::vector<Instr>& instrs, SizeFn bodySize, BodyFn appendBody) {
  // bodySize runs twice per instruction, once for the reservation and once for the length prefix;
  // it is computed from the record each time, not stored.
  std::size_t total = 0;
  for (const auto& i : instrs) total += bytesFieldSize(bodySize(i));
  Bytes b;
  b.reserve(total);
  for (const auto& i : instrs) {
    // An instruction with no fields still produces 0a 00, so the number of instructions survives a
    // round trip.
    appendTag(b, kMsgInstruction, kWireBytes);
    appendVarint(b, bodySize(i));
    appendBody(b, i);
  }
  return b;
}

}  // namespace

// ---- User messages ---------------------------------------------------------

Bytes UserInstruction::marshal() const {
  Bytes b;
  // Writes only the body, without the field-1 tag and length that marshalMessage adds.
  b.reserve(userBodySize(*this));
  appendUserBody(b, *this);
  return b;
}

Bytes MarshalUserMessage(const std::vector<UserInstruction>& instrs) {
  // Gives the same bytes as marshalUserMessage.
  return marshalUserMessage(instrs);
}

Bytes marshalUserMessage(const std::vector<UserInstruction>& instrs) {
  return marshalMessage(instrs, userBodySize, appendUserBody);
}

Error UserInstruction::unmarshal(ByteView data) {
  return fieldLoop(
      data,
      [](std::uint64_t f) {
        // Field 2 holds a keys sub-message, 3 a resize and 9 a control. Every other number,
        // including 7, is skipped.
        return f == kInsKeys || f == kInsResize || f == kInsControl ? Kind::kBytes : Kind::kSkip;
      },
      kNoVarint,
      [this](std::uint64_t f, ByteView bytes) -> Error {
        // Sets only the dimensions present, so a later resize carrying width alone keeps the
        // earlier height.
        if (f == kInsResize) return unmarshalResize(bytes, Width, Height);
        if (f == kInsControl) return unmarshalControl(bytes, Control);
        // Field 2 is itself a message whose field 4 carries the keystrokes; a wrapper without
        // field 4 leaves Keys unchanged.
        return fieldLoop(
            bytes, [](std::uint64_t g) { return g == kKeysBytes ? Kind::kBytes : Kind::kSkip; },
            kNoVarint, [this](std::uint64_t, ByteView keys) {
              copyInto(Keys, keys);
              return Error();
            });
      });
}

UserMessage UnmarshalUserMessage(ByteView data) {
  UserMessage m;
  // Top-level fields other than 1 are skipped here, whereas VisitHostMessage rejects them.
  m.err = fieldLoop(
      data,
      [](std::uint64_t f) { return f == kMsgInstruction ? Kind::kBytes : Kind::kSkip; },
      kNoVarint, [&m](std::uint64_t, ByteView body) {
        UserInstruction u;
        if (Error err = u.unmarshal(body)) return err;
        m.instrs.push_back(std::move(u));
        return Error();
      });
  // All or nothing: instructions decoded before the error are dropped.
  if (m.err) m.instrs.clear();
  return m;
}

// ---- Host messages ---------------------------------------------------------

Error unmarshalResize(ByteView data, std::int32_t& width, std::int32_t& height) {
  // Only fields 5 and 6 are read, the last occurrence winning. Each keeps its low 32 bits as a
  // signed value: 2^32+80 gives 80 and 2^64-80 gives -80, which is how the negatives sign-extended
  // by widen come back.
  return fieldLoop(
      data,
      [](std::uint64_t f) {
        return f == kResizeWidth || f == kResizeHeight ? Kind::kVarint : Kind::kSkip;
      },
      [&](std::uint64_t f, std::uint64_t v) {
        (f == kResizeWidth ? width : height) = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
      },
      [](std::uint64_t, ByteView) { return Error(); });
}

// The last field 4 wins; a wrapper without one keeps the current Hoststring.
Error HostInstruction::unmarshalHostBytes(ByteView data) {
  return fieldLoop(
      data, [](std::uint64_t f) { return f == kHostBytesString ? Kind::kBytes : Kind::kSkip; },
      kNoVarint, [this](std::uint64_t, ByteView bytes) {
        copyInto(Hoststring, bytes);
        return Error();
      });
}

Error HostInstruction::unmarshalResize(ByteView data) {
  return vesk::unmarshalResize(data, Width, Height);
}

Error HostInstruction::unmarshalEchoAck(ByteView data) {
  // Reads field 8 and casts it to signed, so 2^64-1 decodes to -1, the same as no acknowledgement.
  return fieldLoop(
      data, [](std::uint64_t f) { return f == kEchoAckNum ? Kind::kVarint : Kind::kSkip; },
      [this](std::uint64_t, std::uint64_t v) { EchoAckNum = static_cast<std::int64_t>(v); },
      [](std::uint64_t, ByteView) { return Error(); });
}

Error HostInstruction::unmarshal(ByteView data) {
  return fieldLoop(
      data,
      [](std::uint64_t f) {
        // Only fields 2, 3, 7 and 9 are read; the rest, including 1, are skipped by wire type.
        return f == kInsHostBytes || f == kInsResize || f == kInsEchoAck || f == kInsControl
                   ? Kind::kBytes
                   : Kind::kSkip;
      },
      kNoVarint,
      [this](std::uint64_t f, ByteView bytes) -> Error {
        switch (f) {
          case kInsHostBytes: return unmarshalHostBytes(bytes);
          case kInsResize: return unmarshalResize(bytes);
          case kInsEchoAck: return unmarshalEchoAck(bytes);
          // Only field 9 reaches here.
          default: return unmarshalControl(bytes, Control);
        }
      });
}

HostMessage UnmarshalHostMessage(ByteView data) { return unmarshalHostMessage(data); }

HostMessage unmarshalHostMessage(ByteView data) {
  HostMessage m;
  // Each visited record is copied into the vector.
  m.err = VisitHostMessage(data, [&m](const HostInstruction& h) { m.instrs.push_back(h); });
  if (m.err) m.instrs.clear();
  return m;
}

Error VisitHostMessage(ByteView data, const std::function<void(const HostInstruction&)>& visit) {
  // Does by hand what fieldLoop does, because at this level an unknown field is an error rather
  // than skipped.
  while (!data.empty()) {
    const Tag t = decodeTag(data);
    if (t.n == 0) return errTruncated;
    data = data.subspan(t.n);
    // The top level skips nothing; the wire type is not examined.
    if (t.field != kMsgInstruction) return Error("vesk/pb: unexpected field in HostMessage");
    const Varint len = decodeVarint(data);
    if (len.n == 0 || len.v > data.size() - len.n) return errTruncated;
    const std::size_t n = static_cast<std::size_t>(len.v);
    // A fresh record per instruction, so nothing from one carries into the next.
    HostInstruction h;
    if (Error err = h.unmarshal(data.subspan(len.n, n))) return err;
    // Called only after the whole instruction has decoded; with no function the walk just
    // validates.
    if (visit) visit(h);
    data = data.subspan(len.n + n);
  }
  return Error();
}

// Same framing as the user encoder, built with the host body functions.
Bytes MarshalHostMessage(const std::vector<HostInstruction>& instrs) {
  return marshalMessage(instrs, hostBodySize, appendHostBody);
}

}  // namespace vesk
