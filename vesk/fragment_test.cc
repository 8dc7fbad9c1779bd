/*
 * Tests for fragment cutting, the wire form and reassembly. Fragmentize and the wire tests check
 * sizes, golden bytes and round trips on their own. The assembler tests drive one
 * FragmentAssembler through Add calls in a fixed order and check what each call returns. State
 * carries from step to step within a case, and each case starts from a fresh assembler. The last
 * test joins the two halves: it cuts random data, sends each fragment through Marshal and
 * UnmarshalFragment in shuffled order, and reassembles it.
 */
#include "vesk/fragment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "vesk/test_util.h"

namespace vesk {
namespace {

using testing::Hex;
using testing::ToHex;

Fragment F(std::uint64_t id, std::uint16_t num, bool final, Bytes payload) {
  return Fragment{id, num, final, std::move(payload)};
}

TEST(Fragmentize, SizesAtTheLimit) {
  const struct {
    std::size_t len;
    std::vector<std::size_t> sizes;
  } cases[] = {{0, {0}}, {1, {1}}, {1300, {1300}}, {1301, {1300, 1}}, {2600, {1300, 1300}},
               {2601, {1300, 1300, 1}}};
  for (const auto& c : cases) {
    const Bytes data(c.len, 0x5a);
    const auto frags = Fragmentize(42, data);
    ASSERT_EQ(frags.size(), c.sizes.size()) << c.len;
    for (std::size_t i = 0; i < frags.size(); ++i) {
      EXPECT_EQ(frags[i].ID, 42u);
      EXPECT_EQ(frags[i].FragmentNum, i);
      EXPECT_EQ(frags[i].Final, i + 1 == frags.size());
      EXPECT_EQ(frags[i].Payload.size(), c.sizes[i]);
      // Comparing pointers shows that fragment i views the input at offset i * 1300. Empty
      // payloads are skipped because their pointer is not compared.
      if (!frags[i].Payload.empty()) {  // a view into the input, not a copy
        EXPECT_EQ(frags[i].Payload.data(), data.data() + i * 1300);
      }
    }
  }
}

TEST(FragmentWire, GoldenBytesAndRoundTrip) {
  // The 2-byte word 80 00 is the final bit (bit 15) with number 0. In the next case, 00 05 is
  // number 5 without the final bit.
  EXPECT_EQ(ToHex(F(1, 0, true, Hex("61 62 63")).Marshal()),
            "00 00 00 00 00 00 00 01 80 00 61 62 63");
  EXPECT_EQ(ToHex(F(1, 5, false, Hex("61 62 63")).Marshal()),
            "00 00 00 00 00 00 00 01 00 05 61 62 63");
  // A number above 32767 loses its top bit on the wire.
  EXPECT_EQ(ToHex(F(0, 0x8001, false, {}).Marshal()), "00 00 00 00 00 00 00 00 00 01");

  const struct {
    const char* in;
    std::optional<Fragment> want;
  } reads[] = {
      {"00 00 00 00 00 00 00 07 80 00", F(7, 0, true, {})},
      {"ff ff ff ff ff ff ff ff 7f ff 01", F(~0ull, 32767, false, Hex("01"))},
      {"00 00 00 00 00 00 00 07 80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : reads) EXPECT_EQ(UnmarshalFragment(Hex(r.in)), r.want) << r.in;

  std::mt19937_64 rng(3);
  for (int i = 0; i < 500; ++i) {
    // Numbers are masked to 15 bits because larger ones do not survive the wire, as the 0x8001
    // case shows. Payloads run from 0 to 1300 bytes.
    const Fragment f = F(rng(), static_cast<std::uint16_t>(rng() & 0x7fff), rng() & 1,
                         testing::RandomBytes(rng, rng() % 1301));
    EXPECT_EQ(UnmarshalFragment(f.Marshal()), f);
  }
}

TEST(FragmentWire, UnmarshalCopiesThePayload) {
  Bytes buf = Hex("00 00 00 00 00 00 00 01 80 00 61 62");
  const auto f = UnmarshalFragment(buf);
  // The buffer is zeroed after the read, so the payload can only still match if UnmarshalFragment
  // copied it.
  std::fill(buf.begin(), buf.end(), 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Payload, Hex("61 62"));
}

// Each step is (fragment, bytes Add must return), applied in order to one
// assembler.
struct Step {
  Fragment f;
  Bytes want;
};

void RunSteps(FragmentAssembler& a, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // Comparing hex strings makes a mismatch print readable bytes, and the step index identifies
    // which Add failed.
    EXPECT_EQ(ToHex(a.Add(steps[i].f)), ToHex(steps[i].want)) << "step " << i;
  }
}

TEST(FragmentAssembler, Scenarios) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"single final fragment", {{F(0, 0, true, Hex("61")), Hex("61")}}},
      {"any order", {{F(1, 2, true, Hex("63")), {}}, {F(1, 0, false, Hex("61")), {}},
                     {F(1, 1, false, Hex("62")), Hex("61 62 63")}}},
      {"extra slot above the final is dropped",
       {{F(1, 5, false, Hex("ff")), {}}, {F(1, 1, true, Hex("62")), {}},
        {F(1, 0, false, Hex("61")), Hex("61 62")}}},
      {"non-final of ID 0 waits", {{F(0, 0, false, Hex("61")), {}}, {F(0, 1, true, Hex("62")),
                                                                     Hex("61 62")}}},
      {"lower ID ignored mid-collection",
       {{F(5, 0, false, Hex("61")), {}}, {F(4, 1, true, Hex("62")), {}},
        {F(5, 1, true, Hex("62")), Hex("61 62")}}},
      {"higher ID drops the held fragments",
       {{F(1, 0, false, Hex("61")), {}}, {F(2, 1, true, Hex("62")), {}},
        {F(1, 1, true, Hex("63")), {}}, {F(2, 0, false, Hex("78")), Hex("78 62")}}},
      {"same ID completes again", {{F(3, 0, true, Hex("61")), Hex("61")},
                                   {F(3, 0, true, Hex("61")), Hex("61")},
                                   {F(3, 0, true, Hex("61")), Hex("61")}}},
      {"duplicate replaces", {{F(1, 0, false, Hex("61")), {}}, {F(1, 0, false, Hex("7a")), {}},
                              {F(1, 1, true, Hex("62")), Hex("7a 62")}}},
      {"a later final moves the end down",
       {{F(1, 0, false, Hex("61")), {}}, {F(1, 3, true, Hex("64")), {}},
        {F(1, 1, true, Hex("62")), Hex("61 62")}}},
      {"a later final moves the end up",
       {{F(1, 2, false, Hex("63")), {}}, {F(1, 1, true, Hex("62")), {}},
        {F(1, 3, true, Hex("64")), {}}, {F(1, 0, false, Hex("61")), Hex("61 62 63 64")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FragmentAssembler a;
    RunSteps(a, c.steps);
  }
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Fragments cut as the sender cuts them go straight to their places; any
// other shape, arriving at any point, must give the same instruction.
TEST(FragmentAssembler, PlacedAndOtherShapes) {
  const Bytes a(1300, 'a'), b(1300, 'b'), x(1300, 'x');
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"full pieces in reverse", {{F(1, 2, true, Hex("63")), {}}, {F(1, 1, false, b), {}},
                                  {F(1, 0, false, a), Cat({a, b, Hex("63")})}}},
      {"a short non-final after placed ones",
       {{F(1, 2, true, Hex("63")), {}}, {F(1, 0, false, a), {}},
        {F(1, 1, false, Hex("62")), Cat({a, Hex("62 63")})}}},
      {"an oversized piece first",
       {{F(1, 0, false, Bytes(1301, 'a')), {}},
        {F(1, 1, true, b), Cat({Bytes(1301, 'a'), b})}}},
      {"a place past the limit",
       {{F(1, 900, true, x), {}}, {F(1, 1, true, Hex("62")), {}},
        {F(1, 0, false, a), Cat({a, Hex("62")})}}},
      {"a duplicate with other bytes replaces in place",
       {{F(1, 0, false, a), {}}, {F(1, 0, false, x), {}}, {F(1, 1, true, Hex("62")), Cat({x, Hex("62")})}}},
      {"a short final left inside by a later final",
       {{F(1, 1, true, Hex("62")), {}}, {F(1, 2, true, Hex("63")), {}},
        {F(1, 0, false, a), Cat({a, Hex("62 63")})}}},
      {"placed after a fallback in the previous instruction",
       {{F(1, 1, true, Hex("62")), {}}, {F(1, 0, false, Hex("61")), Hex("61 62")},
        {F(2, 1, true, Hex("63")), {}}, {F(2, 0, false, b), Cat({b, Hex("63")})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FragmentAssembler a;
    RunSteps(a, c.steps);
  }
}

TEST(FragmentAssembler, EmptyFinalFragmentCompletesAnEmptyInstruction) {
  FragmentAssembler a;
  // The empty final fragment completes at once and the assembler resets. currentID stays 1, so
  // later fragments of ID 0 would be ignored.
  EXPECT_TRUE(a.Add(F(1, 0, true, {})).empty());
  EXPECT_EQ(a.slotCount(), 0u);  // completed and reset, not left waiting
  EXPECT_EQ(a.totalNum(), -1);
  EXPECT_EQ(a.currentID(), 1u);
}

TEST(FragmentAssembler, ReassemblyLimit) {
  const std::size_t kChunk = 1300;
  FragmentAssembler a;
  // Exactly 1 MiB in total completes.
  const std::size_t n = kReassemblyLimit / kChunk;
  const std::size_t tail = kReassemblyLimit - n * kChunk;
  for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(a.Add(F(1, i, false, Bytes(kChunk, 1))).empty());
  EXPECT_EQ(a.Add(F(1, n, true, Bytes(tail, 2))).size(), static_cast<std::size_t>(kReassemblyLimit));

  // One byte more discards the collection and the fragment that went over.
  for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(a.Add(F(1, i, false, Bytes(kChunk, 1))).empty());
  // A 777-byte tail makes 1,048,577 bytes. The whole collection is dropped, but the ID is kept.
  EXPECT_TRUE(a.Add(F(1, n, true, Bytes(tail + 1, 2))).empty());
  EXPECT_EQ(a.totalSize(), 0);
  EXPECT_EQ(a.slotCount(), 0u);
  EXPECT_EQ(a.currentID(), 1u);

  // Duplicates count too.
  for (int i = 0; i < 2000; ++i) {
    a.Add(F(2, 0, false, Bytes(kChunk, 1)));
    ASSERT_LE(a.totalSize(), kReassemblyLimit);
  }
}

// Fragments of random instructions, shuffled: every one reassembles exactly.
TEST(FragmentAssembler, ShuffledRoundTrip) {
  std::mt19937_64 rng(5);
  FragmentAssembler a;
  // IDs rise, so each instruction starts a fresh collection. Lengths below 20000 give up to 16
  // fragments. Length 0 gives one empty final fragment, whose empty result equals the empty data.
  for (std::uint64_t id = 1; id <= 50; ++id) {
    const Bytes data = testing::RandomBytes(rng, rng() % 20000);
    auto frags = Fragmentize(id, data);
    std::shuffle(frags.begin(), frags.end(), rng);
    Bytes got;
    for (std::size_t i = 0; i < frags.size(); ++i) {
      // Only the last fragment to arrive may complete the instruction, whatever order the shuffle
      // gave.
      Bytes r = a.Add(*UnmarshalFragment(frags[i].Marshal()));
      if (i + 1 < frags.size()) {
        ASSERT_TRUE(r.empty());
      } else {
        got = std::move(r);
      }
    }
    ASSERT_EQ(got, data) << id;
  }
}

}  // namespace
}  // namespace vesk
