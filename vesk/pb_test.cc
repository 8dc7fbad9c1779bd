/*
 * Checks the codec against hand-checked hex. Tables cover the wire primitives, golden encodings
 * cover each message, and decode tables pin down skipping, last-occurrence-wins, ignored wire
 * types and which inputs must fail. Seeded random round trips then confirm that each encoder and
 * decoder pair gives back the records. Host and user records are built with small helpers whose
 * defaults match the struct defaults.
 */
#include "vesk/pb.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "vesk/test_util.h"

namespace vesk {
namespace {

using testing::Hex;
using testing::ToHex;

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Varint boundaries: 127 is the largest one-byte value, 300 splits into 0x2c|0x80 = ac followed by
// 2, and 2^63 needs nine empty continuation bytes before 01.
TEST(PbPrimitives, AppendVarint) {
  const struct {
    std::uint64_t v;
    const char* want;
  } cases[] = {
      {0, "00"},
      {127, "7f"},
      {128, "80 01"},
      {300, "ac 02"},
      {std::uint64_t{1} << 63, "80 80 80 80 80 80 80 80 80 01"},
      {kMax64, "ff ff ff ff ff ff ff ff ff 01"},
  };
  for (const auto& c : cases) {
    Bytes b;
    appendVarint(b, c.v);
    EXPECT_EQ(ToHex(b), c.want) << c.v;
  }
  // Tags in one buffer: field 2 varint is 0x10, field 6 bytes is 0x32 followed by length 00, and
  // field 1 bytes is 0x0a.
  Bytes b;
  appendTagVarint(b, 2, 0);
  appendTagBytes(b, 6, {});
  appendTag(b, 1, kWireBytes);
  EXPECT_EQ(ToHex(b), "10 00 32 00 0a");
}

// Decoding stops at the first byte below 0x80. A lone 80 fails, the overlong 80 00 still gives 0
// in two bytes, and ac 02 ff leaves ff unread. Eleven-byte inputs fail because their tenth byte
// still carries the continuation bit.
TEST(PbPrimitives, DecodeVarint) {
  const struct {
    const char* in;
    std::uint64_t v;
    std::size_t n;
  } cases[] = {
      {"", 0, 0},
      {"80", 0, 0},
      {"80 00", 0, 2},
      {"ac 02 ff", 300, 2},
      {"ff ff ff ff ff ff ff ff ff 01", kMax64, 10},
      {"ff ff ff ff ff ff ff ff ff 7f", kMax64, 10},  // upper bits of byte 10 dropped
      {"80 80 80 80 80 80 80 80 80 80 00", 0, 0},     // ten continuation bytes
      {"ff ff ff ff ff ff ff ff ff ff 01", 0, 0},
  };
  for (const auto& c : cases) {
    const Varint got = decodeVarint(Hex(c.in));
    EXPECT_EQ(got.v, c.v) << c.in;
    EXPECT_EQ(got.n, c.n) << c.in;
  }
}

// decodeTag accepts field 0 and wire type 7 (07); only an unterminated varint fails.
TEST(PbPrimitives, DecodeTagAndSkipField) {
  const struct {
    const char* in;
    std::uint64_t field;
    int wtype;
    std::size_t n;
  } tags[] = {{"08", 1, 0, 1}, {"32", 6, 2, 1}, {"07", 0, 7, 1}, {"80", 0, 0, 0}, {"", 0, 0, 0}};
  for (const auto& c : tags) {
    const Tag t = decodeTag(Hex(c.in));
    EXPECT_EQ(t.field, c.field) << c.in;
    EXPECT_EQ(t.wtype, c.wtype) << c.in;
    EXPECT_EQ(t.n, c.n) << c.in;
  }
  // skipField reports sizes without checking the buffer. 05 61 62 gives 1 + 5 = 6 though only two
  // bytes follow, and wire type 5 on empty input gives 4. Groups and types 6 and 7 give 0.
  const struct {
    const char* in;
    int wtype;
    std::uint64_t want;
  } skips[] = {
      {"ac 02", 0, 2},
      {"80", 0, 0},
      {"01 02 03", 1, 8},
      {"05 61 62", 2, 6},
      {"ff ff ff ff ff ff ff ff ff 01", 2, kMax64},  // saturates, never wraps
      {"", 5, 4},
      {"", 3, 0},
      {"", 4, 0},
      {"", 6, 0},
      {"", 7, 0},
  };
  for (const auto& c : skips) EXPECT_EQ(skipField(Hex(c.in), c.wtype), c.want) << c.in;
}

// A default record still writes the four counters as zero; the version appears only when non-zero.
TEST(TransportInstruction, MarshalGoldenBytes) {
  TransportInstruction ti;
  EXPECT_EQ(ToHex(ti.Marshal()), "10 00 18 00 20 00 28 00");
  ti.ProtocolVersion = 2;
  EXPECT_EQ(ToHex(ti.Marshal()), "08 02 10 00 18 00 20 00 28 00");
  ti.NewNum = 1;
  // Diff is eight bytes, so it goes out as 32 08 followed by them.
  ti.Diff = Hex("0a 06 1a 04 28 50 30 18");
  EXPECT_EQ(ToHex(ti.Marshal()), "08 02 10 00 18 01 20 00 28 00 32 08 0a 06 1a 04 28 50 30 18");
  // OldNum at 2^64-1 takes ten value bytes, and Chaff and PivelCaps follow as fields 7 (3a) and 8
  // (42).
  TransportInstruction big;
  big.OldNum = kMax64;
  big.Chaff = Hex("01");
  big.PivelCaps = Hex("02 03");
  EXPECT_EQ(ToHex(big.Marshal()),
            "10 ff ff ff ff ff ff ff ff ff 01 18 00 20 00 28 00 3a 01 01 42 02 02 03");
}

// Each row holds hex input, the record it must yield and whether it must fail. Rows show the
// version cut to 32 bits (85 80 80 80 10 is 2^32 + 5), a field-1 tag with wire type 2 still read
// as a varint, field 0 skipped, and repeated fields where the last wins.
TEST(TransportInstruction, UnmarshalTable) {
  auto rec = [](auto fill) {
    TransportInstruction t;
    fill(t);
    return t;
  };
  const struct {
    const char* in;
    TransportInstruction want;
    bool truncated;
  } cases[] = {
      {"", {}, false},
      {"08 02 08 03", rec([](auto& t) { t.ProtocolVersion = 3; }), false},
      {"08 85 80 80 80 10", rec([](auto& t) { t.ProtocolVersion = 5; }), false},  // 2^32 + 5
      {"0a 02", rec([](auto& t) { t.ProtocolVersion = 2; }), false},  // wire type ignored
      {"30 01 41", rec([](auto& t) { t.Diff = Hex("41"); }), false},
      {"48 05 10 07", rec([](auto& t) { t.OldNum = 7; }), false},
      {"32 01 41 32 00", {}, false},  // a zero-length field empties the byte string
      {"28 ff ff ff ff ff ff ff ff ff 01", rec([](auto& t) { t.ThrowawayNum = kMax64; }), false},
      {"4d 01 02 03 04 18 09", rec([](auto& t) { t.NewNum = 9; }), false},  // fixed32 skipped
      {"49 01 02 03 04 05 06 07 08 20 04", rec([](auto& t) { t.AckNum = 4; }), false},
      {"00 01 10 02", rec([](auto& t) { t.OldNum = 2; }), false},  // field 0 is skipped
      {"32 05 61 62 63", {}, true},
      {"10", {}, true},
      {"80", {}, true},
      {"63", {}, true},                 // field 12, wire type 3
      {"4c", {}, true},                 // field 9, wire type 4
      {"4e 00", {}, true},              // wire type 6
      {"49 01 02 03", {}, true},        // fixed64 cut short
      {"4d 01 02 03", {}, true},        // fixed32 cut short
      {"4a 05 61 62", {}, true},        // skipped length past the end
      {"32 ff ff ff ff ff ff ff ff ff 01 00", {}, true},  // length 2^64-1
      {"32 80 80 80 80 80 80 80 80 01 00", {}, true},     // length 2^63
  };
  // Failures cover an unterminated tag, a missing value, wire types 3, 4 and 6 that cannot be
  // skipped, fixed-size and skipped fields cut short, and length prefixes of 2^63 and 2^64-1 that
  // must not wrap.
  for (const auto& c : cases) {
    TransportInstruction got;
    const Error err = got.Unmarshal(Hex(c.in));
    // Every failure must be the shared value and carry its text.
    if (c.truncated) {
      EXPECT_EQ(err, errTruncated) << c.in;
      EXPECT_EQ(err.text(), "vesk/pb: truncated message");
    } else {
      EXPECT_FALSE(err) << c.in << ": " << err.text();
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}

TEST(TransportInstruction, RoundTripsGeneratedRecords) {
  // Fixed seed, so each run checks the same records.
  std::mt19937_64 rng(1);
  auto num = [&] {
    // Favour the boundaries where varint lengths change.
    const int bits = static_cast<int>(rng() % 65);
    // 64 is handled apart because shifting 1 left by 64 bits is undefined.
    return bits == 64 ? kMax64 : (rng() & ((std::uint64_t{1} << bits) - 1));
  };
  for (int i = 0; i < 2000; ++i) {
    TransportInstruction ti;
    // The cast keeps the version within 32 bits, since decoding keeps only those.
    ti.ProtocolVersion = static_cast<std::uint32_t>(num());
    ti.OldNum = num();
    ti.NewNum = num();
    ti.AckNum = num();
    ti.ThrowawayNum = num();
    // Diff lengths up to 299 cross 127, where the length prefix grows to two bytes. The other two
    // fields are often empty and therefore omitted.
    ti.Diff = testing::RandomBytes(rng, rng() % 300);
    ti.Chaff = testing::RandomBytes(rng, rng() % 3);
    ti.PivelCaps = testing::RandomBytes(rng, rng() % 3);
    TransportInstruction back;
    // Decodes into a fresh record, so omitted empty fields compare equal as defaults.
    ASSERT_FALSE(back.Unmarshal(ti.Marshal()));
    ASSERT_EQ(back, ti);
  }
}

// The outer length counts every nested field: in the last row, 5 key bytes + 6 resize bytes + 7
// control bytes = 18 = 0x12.
TEST(UserMessage, MarshalGoldenBytes) {
  auto ui = [](Bytes keys, std::int32_t w, std::int32_t h, std::optional<PivelControl> c = {}) {
    return UserInstruction{std::move(keys), w, h, std::move(c)};
  };
  const struct {
    std::vector<UserInstruction> in;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{ui({}, 80, 24)}, "0a 06 1a 04 28 50 30 18"},
      {{ui(Hex("6c 73 0d"), 0, 0)}, "0a 07 12 05 22 03 6c 73 0d"},
      {{ui({}, 0, 0)}, "0a 00"},
      {{ui({}, 0, 0), ui(Hex("71"), 0, 0)}, "0a 00 0a 05 12 03 22 01 71"},
      {{ui({}, 0, 24)}, "0a 06 1a 04 28 00 30 18"},
      {{ui({}, 80, -1)}, "0a 0f 1a 0d 28 50 30 ff ff ff ff ff ff ff ff ff 01"},
      {{ui({}, -5, -5)}, "0a 00"},
      {{ui({}, 0, 0, PivelControl{})}, "0a 04 4a 02 50 00"},
      {{ui(Hex("61"), 80, 24, PivelControl{1, Hex("78")})},
       "0a 12 12 03 22 01 61 1a 04 28 50 30 18 4a 05 50 01 5a 01 78"},
  };
  // An empty instruction is still sent as 0a 00, -5 x -5 is dropped, and a height of -1 is
  // sign-extended to ten bytes.
  for (const auto& c : cases) EXPECT_EQ(ToHex(MarshalUserMessage(c.in)), c.want);
  EXPECT_EQ(ToHex(ui(Hex("6c 73 0d"), 0, 0).marshal()), "12 05 22 03 6c 73 0d");
}

// Rows cover a skipped top-level field 2, a second resize that changes only the width (100 wins,
// height 24 stays), and an unknown field 12 inside a control.
TEST(UserMessage, UnmarshalFollowsTheFieldLoop) {
  const struct {
    const char* in;
    std::vector<UserInstruction> want;
    bool truncated;
  } cases[] = {
      {"", {}, false},
      {"0a 00", {UserInstruction{}}, false},
      {"0a 07 12 05 22 03 6c 73 0d", {UserInstruction{Hex("6c 73 0d"), 0, 0, {}}}, false},
      {"10 01 0a 06 1a 04 28 50 30 18", {UserInstruction{{}, 80, 24, {}}}, false},  // skips field 2
      {"0a 0a 1a 04 28 50 30 18 1a 02 28 64", {UserInstruction{{}, 100, 24, {}}}, false},
      {"0a 06 4a 04 50 02 60 01", {UserInstruction{{}, 0, 0, PivelControl{2, {}}}}, false},
      {"0a 05 12 03 22 05 61", {}, true},
      {"0a 02 0b 00", {}, true},
      {"0a 03 12", {}, true},
  };
  // Failures are a keys length past its wrapper, wire type 3 inside an instruction, and an outer
  // length past the input; each must leave no instructions.
  for (const auto& c : cases) {
    const UserMessage got = UnmarshalUserMessage(Hex(c.in));
    if (c.truncated) {
      EXPECT_EQ(got.err, errTruncated) << c.in;
      EXPECT_TRUE(got.instrs.empty());
    } else {
      EXPECT_FALSE(got.err) << c.in;
      EXPECT_EQ(got.instrs, c.want) << c.in;
    }
  }
}

// Defaults match HostInstruction's own, including -1 for no echo acknowledgement.
HostInstruction HI(Bytes s = {}, std::int32_t w = 0, std::int32_t h = 0, std::int64_t echo = -1,
                   std::optional<PivelControl> c = {}) {
  return HostInstruction{std::move(s), w, h, echo, std::move(c)};
}

// Top-level field 1 is taken whatever its wire type: 08 00 and 0b 00 both yield an empty
// instruction. Any other top-level field fails with kUnexpected, even before a truncated tail is
// read.
TEST(HostMessage, UnmarshalTable) {
  constexpr const char* kUnexpected = "vesk/pb: unexpected field in HostMessage";
  const struct {
    const char* in;
    std::vector<HostInstruction> want;
    const char* err;  // nullptr: success
  } cases[] = {
      {"", {}, nullptr},
      {"0a 00", {HI()}, nullptr},
      {"0a 06 12 04 22 02 68 69", {HI(Hex("68 69"))}, nullptr},
      {"0a 06 1a 04 28 50 30 18", {HI({}, 80, 24)}, nullptr},
      {"0a 04 3a 02 40 05", {HI({}, 0, 0, 5)}, nullptr},
      {"0a 06 12 04 22 02 68 69 0a 04 3a 02 40 05", {HI(Hex("68 69")), HI({}, 0, 0, 5)}, nullptr},
      {"0b 00", {HI()}, nullptr},
      {"08 00", {HI()}, nullptr},
      {"0a 05 12 03 20 01 41", {HI(Hex("41"))}, nullptr},
      {"0a 05 2d 01 02 03 04", {HI()}, nullptr},
      {"0a 02 08 07", {HI()}, nullptr},
      {"0a 0a 1a 04 28 50 30 18 1a 02 28 64", {HI({}, 100, 24)}, nullptr},
      {"0a 0c 4a 05 50 01 5a 01 78 4a 03 5a 01 79", {HI({}, 0, 0, -1, PivelControl{0, Hex("79")})},
       nullptr},
      {"0a 08 12 02 22 00 12 02 22 00", {HI()}, nullptr},
      {"0a 07 12 03 22 01 61 12 00", {HI(Hex("61"))}, nullptr},  // no field 4 keeps it
      {"0a 0a 1a 08 28 d0 80 80 80 10 30 00", {HI({}, 80, 0)}, nullptr},  // 2^32 + 80
      {"0a 0d 1a 0b 28 b0 ff ff ff ff ff ff ff ff 01", {HI({}, -80, 0)}, nullptr},
      {"0a 0d 3a 0b 40 ff ff ff ff ff ff ff ff ff 01", {HI({}, 0, 0, -1)}, nullptr},
      {"12 00", {}, kUnexpected},
      {"0a 00 12", {}, kUnexpected},
      {"0a 02 0b 00", {}, "vesk/pb: truncated message"},
      {"0a 05 12 03 22 05 61", {}, "vesk/pb: truncated message"},
      {"0a 03 3a 01 40", {}, "vesk/pb: truncated message"},
      {"0a 05 00", {}, "vesk/pb: truncated message"},
      {"0a", {}, "vesk/pb: truncated message"},
      {"80", {}, "vesk/pb: truncated message"},
      {"0a 06 12 04 22 02 68 69 0a 01", {}, "vesk/pb: truncated message"},
      {"0a 04 4a 02 5a 05", {}, "vesk/pb: truncated message"},
  };
  // A second control replaces the first whole (Type back to 0), and a host-bytes wrapper without
  // field 4 keeps the earlier bytes. An echo of 2^64-1 reads back as -1, and a truncated second
  // instruction discards the first too.
  for (const auto& c : cases) {
    const HostMessage got = UnmarshalHostMessage(Hex(c.in));
    if (c.err != nullptr) {
      EXPECT_EQ(got.err.text(), c.err) << c.in;
      EXPECT_TRUE(got.instrs.empty()) << c.in;
    } else {
      EXPECT_FALSE(got.err) << c.in << ": " << got.err.text();
      EXPECT_EQ(got.instrs, c.want) << c.in;
    }
  }
  // Nested truncation passes the shared value up unchanged.
  EXPECT_EQ(UnmarshalHostMessage(Hex("0a 03 3a 01 40")).err, errTruncated);
}

// The visitor sees each instruction in order, one at a time, and stops at
// the first malformed one with the error UnmarshalHostMessage gives.
TEST(HostMessage, VisitWalksInOrderAndStopsAtTheError) {
  std::vector<HostInstruction> seen;
  auto record = [&seen](const HostInstruction& h) { seen.push_back(h); };
  // Both instructions arrive in order, each as a separate record.
  EXPECT_FALSE(VisitHostMessage(Hex("0a 06 12 04 22 02 68 69 0a 04 3a 02 40 05"), record));
  EXPECT_EQ(seen, (std::vector<HostInstruction>{HI(Hex("68 69")), HI({}, 0, 0, 5)}));
  seen.clear();
  // The second instruction's host-bytes length runs past its body, so only the first is visited
  // and the third is never reached.
  EXPECT_EQ(VisitHostMessage(Hex("0a 00 0a 02 12 01 0a 00"), record), errTruncated);
  EXPECT_EQ(seen, std::vector<HostInstruction>{HI()});
  // A null visitor only validates; the error comes from the second top-level tag.
  EXPECT_EQ(VisitHostMessage(Hex("0a 00 12 00"), nullptr).text(),
            "vesk/pb: unexpected field in HostMessage");
}

// Echo 0 is sent because only -1 is omitted; the last body is 5 + 6 + 4 + 7 = 22 = 0x16.
TEST(HostMessage, MarshalGoldenBytes) {
  EXPECT_EQ(ToHex(MarshalHostMessage({HI(Hex("68 69")), HI({}, 0, 0, 5)})),
            "0a 06 12 04 22 02 68 69 0a 04 3a 02 40 05");
  EXPECT_EQ(ToHex(MarshalHostMessage({HI({}, 80, 24)})), "0a 06 1a 04 28 50 30 18");
  EXPECT_EQ(ToHex(MarshalHostMessage({HI()})), "0a 00");
  EXPECT_EQ(ToHex(MarshalHostMessage({HI(Hex("61"), 1, 2, 0, PivelControl{3, Hex("7a")})})),
            "0a 16 12 03 22 01 61 1a 04 28 01 30 02 3a 02 40 00 4a 05 50 03 5a 01 7a");
}

// Encode then decode gives back every field, for host and user messages.
TEST(Messages, RoundTripGeneratedRecords) {
  std::mt19937_64 rng(99);
  // The shift keeps the sign while shrinking the magnitude, so both short and ten-byte varints
  // appear.
  auto i32 = [&] { return static_cast<std::int32_t>(rng()) >> (rng() % 32); };
  auto control = [&]() -> std::optional<PivelControl> {
    if (rng() % 2) return std::nullopt;
    return PivelControl{static_cast<std::uint32_t>(rng()), testing::RandomBytes(rng, rng() % 4)};
  };
  for (int i = 0; i < 1000; ++i) {
    std::vector<HostInstruction> host;
    std::vector<UserInstruction> user;
    for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
      // Echo values are arbitrary 64-bit patterns; negatives travel as ten-byte varints and read
      // back unchanged.
      HostInstruction h = HI(testing::RandomBytes(rng, rng() % 40), i32(), i32(),
                             rng() % 2 ? -1 : static_cast<std::int64_t>(rng()), control());
      // A size with no positive dimension is not sent, so it reads back as 0x0.
      if (h.Width <= 0 && h.Height <= 0) h.Width = h.Height = 0;
      host.push_back(h);
      UserInstruction u{testing::RandomBytes(rng, rng() % 40), i32(), i32(), control()};
      if (u.Width <= 0 && u.Height <= 0) u.Width = u.Height = 0;
      user.push_back(u);
    }
    // Each vector, possibly empty, must come back equal after encoding and decoding.
    const HostMessage h = UnmarshalHostMessage(MarshalHostMessage(host));
    ASSERT_FALSE(h.err);
    ASSERT_EQ(h.instrs, host);
    const UserMessage u = UnmarshalUserMessage(MarshalUserMessage(user));
    ASSERT_FALSE(u.err);
    ASSERT_EQ(u.instrs, user);
  }
}

}  // namespace
}  // namespace vesk
