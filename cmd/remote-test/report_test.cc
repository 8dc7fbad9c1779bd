/*
 * Tests what remote-test prints: FormatReport on a table of single instructions, IsValidUtf8 on
 * byte sequences written as hex, and FormatDiff on whole encoded diffs. Each case pairs an input
 * with its exact expected text.
 */
#include "cmd/remote-test/report.h"

#include <gtest/gtest.h>

#include "vesk/test_util.h"

namespace remotetest {
namespace {

using vesk::HostInstruction;
using vesk::testing::Hex;
using vesk::testing::Str;

// Sets only the output and the size. Sizes left out stay 0, so a resize line is expected only when
// one is given.
HostInstruction HI(vesk::Bytes s, std::int32_t w = 0, std::int32_t h = 0) {
  HostInstruction hi;
  hi.Hoststring = std::move(s);
  hi.Width = w;
  hi.Height = h;
  return hi;
}

// echoOnly and controlOnly set only fields that FormatReport ignores, so both expect empty text. A
// size of -1x5 is still reported because one axis is positive, while -1x-1 prints nothing.
TEST(Report, Table) {
  HostInstruction echoOnly;
  echoOnly.EchoAckNum = 7;
  HostInstruction controlOnly;
  controlOnly.Control = vesk::PivelControl{1, Hex("01")};
  const struct {
    HostInstruction in;
    const char* want;
  } cases[] = {
      {HI(Str("hi")), "=== hoststring (2 bytes) ===\nhi\n=== end ===\n"},
      {HI(Str("line\n")), "=== hoststring (5 bytes) ===\nline\n\n=== end ===\n"},
      {HI(Hex("ff")), "=== hoststring (1 bytes) ===\n(1 raw bytes)\n=== end ===\n"},
      {HI(Str("%s%d\x1b[0m")), "=== hoststring (8 bytes) ===\n%s%d\x1b[0m\n=== end ===\n"},
      {HI(Str("\xc3\xa9")), "=== hoststring (2 bytes) ===\n\xc3\xa9\n=== end ===\n"},
      {HI({}, 80, 24), "=== resize: 80x24 ===\n"},
      {HI(Str("a"), 80, 24), "=== hoststring (1 bytes) ===\na\n=== end ===\n=== resize: 80x24 ===\n"},
      {HI({}, 0, 0), ""},
      {HI({}, 80, 0), "=== resize: 80x0 ===\n"},
      {HI({}, -1, 5), "=== resize: -1x5 ===\n"},
      {HI({}, -1, -1), ""},
      {echoOnly, ""},
      {controlOnly, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatReport(c.in), c.want);
}

TEST(Report, Utf8Validity) {
  const struct {
    const char* hex;
    bool valid;
  } cases[] = {
      {"", true},
      {"41 0a 1b", true},
      {"c3 a9", true},
      {"e2 82 ac", true},
      {"f0 9f 98 80", true},
      {"f4 8f bf bf", true},   // U+10FFFF
      {"f4 90 80 80", false},  // above U+10FFFF
      {"c0 af", false},        // overlong
      {"e0 80 af", false},     // overlong
      {"f0 80 80 af", false},  // overlong
      {"ed a0 80", false},     // surrogate
      {"ff", false},
      {"80", false},
      {"c3", false},  // cut short
      {"e2 82", false},
      {"c3 41", false},
  };
  // The hex text is streamed into the message so that a failing case names its bytes.
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(Hex(c.hex)), c.valid) << c.hex;
}

TEST(Report, WholeDiff) {
  EXPECT_EQ(FormatDiff(Hex("0a 06 12 04 22 02 68 69 0a 04 3a 02 40 05")),
            "=== hoststring (2 bytes) ===\nhi\n=== end ===\n");
  // A diff that fails to decode prints only the error line, even after good
  // instructions.
  EXPECT_EQ(FormatDiff(Hex("0a 06 12 04 22 02 68 69 12 00")),
            "unmarshal error: vesk/pb: unexpected field in HostMessage\n");
  // The innermost length claims five bytes but only one follows, so decoding reports a truncated
  // message.
  EXPECT_EQ(FormatDiff(Hex("0a 05 12 03 22 05 61")), "unmarshal error: vesk/pb: truncated message\n");
}

}  // namespace
}  // namespace remotetest
