// Fragments: a compressed instruction is cut into numbered pieces of at most
// 1300 bytes, one per datagram, and put back together on receipt.
//
// Wire form of a fragment (big-endian): 8-byte ID, 2-byte word holding the
// final flag (bit 15) and the fragment number (bits 14..0), then the payload
// up to the end of the enclosing datagram.
#ifndef VESK_FRAGMENT_H_
#define VESK_FRAGMENT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vesk/base.h"

namespace vesk {

inline constexpr std::size_t kFragmentPayloadLimit = 1300;
inline constexpr std::size_t kFragmentHeaderSize = 10;
inline constexpr std::int64_t kReassemblyLimit = 1048576;
inline constexpr std::uint16_t kFragmentFinalBit = 0x8000;
inline constexpr std::uint16_t kFragmentNumMask = 0x7fff;

// A fragment whose payload is a view into bytes owned elsewhere: what
// Fragmentize produces, and what the sender seals.
struct FragmentView {
  std::uint64_t ID = 0;
  std::uint16_t FragmentNum = 0;
  bool Final = false;
  ByteView Payload;

  Bytes Marshal() const;
  // Appends the wire form to out.
  void AppendWire(Bytes& out) const;
};

// A fragment that owns its payload: what UnmarshalFragment reads and what the
// assembler stores.
struct Fragment {
  std::uint64_t ID = 0;
  std::uint16_t FragmentNum = 0;
  bool Final = false;
  Bytes Payload;

  FragmentView view() const { return {ID, FragmentNum, Final, Payload}; }
  Bytes Marshal() const { return view().Marshal(); }
  friend bool operator==(const Fragment&, const Fragment&) = default;
};

// Cuts data into fragments of at most 1300 bytes that view into data; the
// caller keeps data alive and unchanged while it uses them. Empty data gives
// one empty final fragment. Numbers above 32767 cannot travel (the wire form
// keeps 15 bits); callers fragment only inputs far below that size.
std::vector<FragmentView> Fragmentize(std::uint64_t id, ByteView data);

// Reads a fragment, copying its payload. Refuses (nullopt) fewer than 10
// bytes without reading them.
std::optional<Fragment> UnmarshalFragment(ByteView data);
// The same without the copy: the payload views into data.
std::optional<FragmentView> UnmarshalFragmentView(ByteView data);

// Collects the fragments of one ID at a time. A higher ID abandons the
// collection under way; lower IDs are ignored. Payloads held at once never
// exceed 1 MiB. Not thread-safe: its owner serialises calls.
//
// The assembler keeps its buffers from one instruction to the next, so a
// stream of large instructions costs no fresh memory (and no page faults).
// While the fragments are cut as Fragmentize cuts them (1300 bytes each but
// the last), each payload is copied once, straight to its place in the
// instruction, in whatever order it comes. A fragment of any other shape
// moves the collection to an arena in arrival order, joined on completion
// unless it is already in order. Each buffer holds at most the 1 MiB limit;
// all are released with the assembler.
class FragmentAssembler {
 public:
  // Copies f's payload in. Returns the whole instruction when f completes
  // it, else an empty view. The view is valid until the next Add.
  ByteView AddView(const FragmentView& f);
  // AddView with a copied result.
  Bytes Add(const Fragment& f);

  std::uint64_t currentID() const { return currentID_; }
  std::int64_t totalSize() const { return totalSize_; }
  std::int64_t totalNum() const { return totalNum_; }
  std::size_t slotCount() const { return lens_.size(); }

 private:
  void reset();
  std::size_t countPresent(std::size_t from, std::size_t to) const;
  // Whether f can go to its place: a full non-final payload or a final one,
  // its place inside the limit.
  static bool placeable(const FragmentView& f);
  // Makes room in the placed buffer for `end` bytes, keeping what it holds.
  void reservePlaced(std::size_t end);
  // Leaves placing for this instruction: copies the placed payloads to the
  // arena.
  void unplace();
  ByteView join(std::size_t count, std::size_t total);

  std::uint64_t currentID_ = 0;
  // Per fragment number, the payload's length plus one, or 0 while it is
  // missing. Four bytes a number: for a large instruction this is touched
  // once per fragment while a megabyte streams past, so it stays small.
  std::vector<std::uint32_t> lens_;
  // Payload number k at k * 1300; uninitialised past what was written.
  std::unique_ptr<std::uint8_t[]> placed_;
  std::size_t placedCap_ = 0;
  bool placing_ = true;  // this instruction's payloads are all in placed_
  // Otherwise: payloads in arrival order, duplicates included, and where
  // each number's latest copy starts.
  Bytes arena_;
  std::vector<std::uint32_t> offsets_;
  Bytes joined_;  // an instruction not already whole in one buffer
  // The arena is emptied on the next Add, not at once: the instruction last
  // handed out may still be read from it.
  bool arenaStale_ = false;
  std::int64_t totalNum_ = -1;
  std::int64_t totalSize_ = 0;
  // Present numbers below totalNum_, so completion is known without a rescan.
  std::size_t presentBelowTotal_ = 0;
};

}  // namespace vesk

#endif  // VESK_FRAGMENT_H_
