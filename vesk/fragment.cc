/*
 * Splits an instruction into numbered fragments, writes and reads their wire form, and reassembles
 * them. On the wire a fragment is an 8-byte big-endian ID, a 16-bit field holding the number and
 * the final flag, then the payload. FragmentAssembler follows one ID at a time and copies
 * fragments of the expected shape to number×kFragmentPayloadLimit in placed_. The first fragment
 * that breaks that shape moves everything into arena_, with offsets_ recording where each payload
 * starts. lens_ holds each length plus one, with zero meaning absent.
 */
#include "vesk/fragment.h"

#include <algorithm>
#include <cstring>

namespace vesk {

void FragmentView::AppendWire(Bytes& out) const {
  const std::size_t at = out.size();
  out.resize(at + kFragmentHeaderSize);
  StoreBE64(out.data() + at, ID);
  StoreBE16(out.data() + at + 8,
            static_cast<std::uint16_t>((FragmentNum & kFragmentNumMask) |
                                       (Final ? kFragmentFinalBit : 0)));
  out.insert(out.end(), Payload.begin(), Payload.end());
}

Bytes FragmentView::Marshal() const {
  Bytes out;
  out.reserve(kFragmentHeaderSize + Payload.size());
  AppendWire(out);
  return out;
}

std::vector<FragmentView> Fragmentize(std::uint64_t id, ByteView data) {
  // An empty instruction still travels as one final fragment with no payload, so the receiver has
  // something to complete.
  if (data.empty()) return {FragmentView{id, 0, true, {}}};
  // Rounds up: exactly twice the limit gives two fragments, and one byte more gives three.
  const std::size_t n = (data.size() + kFragmentPayloadLimit - 1) / kFragmentPayloadLimit;
  std::vector<FragmentView> frags;
  frags.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t start = i * kFragmentPayloadLimit;
    const std::size_t len = std::min(kFragmentPayloadLimit, data.size() - start);
    // Each fragment views data without copying it, so data must outlive the vector.
    frags.push_back({id, static_cast<std::uint16_t>(i), i == n - 1, data.subspan(start, len)});
  }
  return frags;
}

std::optional<Fragment> UnmarshalFragment(ByteView data) {
  const std::optional<FragmentView> v = UnmarshalFragmentView(data);
  if (!v) return std::nullopt;
  return Fragment{v->ID, v->FragmentNum, v->Final, Bytes(v->Payload.begin(), v->Payload.end())};
}

std::optional<FragmentView> UnmarshalFragmentView(ByteView data) {
  if (data.size() < kFragmentHeaderSize) return std::nullopt;
  FragmentView f;
  f.ID = LoadBE64(data.data());
  const std::uint16_t numAndFinal = LoadBE16(data.data() + 8);
  f.FragmentNum = numAndFinal & kFragmentNumMask;
  f.Final = (numAndFinal & kFragmentFinalBit) != 0;
  f.Payload = data.subspan(kFragmentHeaderSize);
  return f;
}

void FragmentAssembler::reset() {
  lens_.clear();  // capacities stay for the next instruction
  offsets_.clear();
  placing_ = true;
  arenaStale_ = true;
  totalNum_ = -1;
  totalSize_ = 0;
  presentBelowTotal_ = 0;
}

std::size_t FragmentAssembler::countPresent(std::size_t from, std::size_t to) const {
  to = std::min(to, lens_.size());
  std::size_t n = 0;
  for (std::size_t i = from; i < to; ++i) n += lens_[i] != 0 ? 1 : 0;
  return n;
}

Bytes FragmentAssembler::Add(const Fragment& f) {
  const ByteView v = AddView(f.view());
  return Bytes(v.begin(), v.end());
}

ByteView FragmentAssembler::AddView(const FragmentView& f) {
  // Fragments of an older ID are dropped, and a newer ID abandons the partly assembled one.
  if (f.ID < currentID_) return {};
  if (f.ID > currentID_) {
    currentID_ = f.ID;
    reset();
  }
  // Duplicates add to the total again, so repeated resends of one ID can reach kReassemblyLimit
  // and discard the partial instruction.
  totalSize_ += static_cast<std::int64_t>(f.Payload.size());
  if (totalSize_ > kReassemblyLimit) {
    reset();
    return {};
  }

  const std::size_t idx = f.FragmentNum;
  if (lens_.size() <= idx) lens_.resize(idx + 1, 0);
  // A new number below a known end raises the count at once; numbers at or above the end are
  // counted when a final fragment moves the end.
  if (lens_[idx] == 0 && totalNum_ >= 0 && idx < static_cast<std::size_t>(totalNum_)) {
    ++presentBelowTotal_;
  }
  // A non-final fragment of exactly the limit, or a final one no longer, has a fixed place by
  // number; any other shape switches this instruction to the arena until the next reset.
  if (placing_ && !placeable(f)) unplace();
  if (placing_) {
    const std::size_t at = idx * kFragmentPayloadLimit;
    if (!f.Payload.empty()) {
      reservePlaced(at + f.Payload.size());
      std::memcpy(placed_.get() + at, f.Payload.data(), f.Payload.size());
    }
  } else {
    if (arenaStale_) {
      arena_.clear();
      arenaStale_ = false;
    }
    if (offsets_.size() <= idx) offsets_.resize(idx + 1, 0);
    // Every byte added counts toward the limit, so the arena never passes it.
    offsets_[idx] = static_cast<std::uint32_t>(arena_.size());
    arena_.insert(arena_.end(), f.Payload.begin(), f.Payload.end());
  }
  // The plus one lets an empty final payload still mark its number present.
  lens_[idx] = static_cast<std::uint32_t>(f.Payload.size()) + 1;

  if (f.Final) {
    // Moving the count only recounts the numbers between the old and new ends.
    const std::size_t next = idx + 1;
    if (totalNum_ < 0) {
      presentBelowTotal_ = countPresent(0, next);
    } else if (const auto old = static_cast<std::size_t>(totalNum_); next > old) {
      presentBelowTotal_ += countPresent(old, next);
    } else {
      presentBelowTotal_ -= countPresent(next, old);
    }
    totalNum_ = static_cast<std::int64_t>(next);
  }

  // Complete only once a final fragment is known and every number below the end is present.
  if (totalNum_ < 0 || presentBelowTotal_ != static_cast<std::size_t>(totalNum_)) return {};

  const auto count = static_cast<std::size_t>(totalNum_);
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += lens_[i] - 1;
  const ByteView msg = join(count, total);
  reset();  // currentID_ stays: the same ID may complete again
  return msg;
}

bool FragmentAssembler::placeable(const FragmentView& f) {
  const std::size_t len = f.Payload.size();
  return (f.Final ? len <= kFragmentPayloadLimit : len == kFragmentPayloadLimit) &&
         f.FragmentNum * kFragmentPayloadLimit + len <= static_cast<std::size_t>(kReassemblyLimit);
}

void FragmentAssembler::reservePlaced(std::size_t end) {
  if (end <= placedCap_) return;
  // Doubling, so that an instruction delivered in order grows it a few
  // times at most; the limit caps it. No floor: an idle session's small
  // instructions keep it small.
  const std::size_t cap =
      std::min(std::max(end, 2 * placedCap_), static_cast<std::size_t>(kReassemblyLimit));
  auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
  for (std::size_t i = 0; i < lens_.size(); ++i) {
    if (lens_[i] > 1) {
      const std::size_t at = i * kFragmentPayloadLimit;
      std::memcpy(grown.get() + at, placed_.get() + at, lens_[i] - 1);
    }
  }
  placed_ = std::move(grown);
  placedCap_ = cap;
}

void FragmentAssembler::unplace() {
  if (arenaStale_) {
    arena_.clear();
    arenaStale_ = false;
  }
  // Copies the placed payloads into the arena in number order; an absent number gets the current
  // arena end as its offset and adds no bytes.
  offsets_.assign(lens_.size(), 0);
  for (std::size_t i = 0; i < lens_.size(); ++i) {
    offsets_[i] = static_cast<std::uint32_t>(arena_.size());
    if (lens_[i] > 1) {
      const std::uint8_t* from = placed_.get() + i * kFragmentPayloadLimit;
      arena_.insert(arena_.end(), from, from + (lens_[i] - 1));
    }
  }
  placing_ = false;
}

ByteView FragmentAssembler::join(std::size_t count, std::size_t total) {
  if (total == 0) return {};
  const std::uint8_t* base = placing_ ? placed_.get() : arena_.data();
  const auto offset = [&](std::size_t i) -> std::size_t {
    return placing_ ? i * kFragmentPayloadLimit : offsets_[i];
  };
  // In order and without duplicates, the buffer already holds the instruction.
  bool inOrder = true;
  std::size_t at = offset(0);
  for (std::size_t i = 0; i < count && inOrder; ++i) {
    inOrder = offset(i) == at;
    at += lens_[i] - 1;
  }
  // Placed fragments 0, 1 and 2 sit at 0, L and 2L and are contiguous, so a view is returned
  // without copying; arena payloads that arrived out of order are gathered into joined_ instead.
  if (inOrder) return {base + offset(0), total};
  joined_.resize(total);
  at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t len = lens_[i] - 1;
    if (len != 0) std::memcpy(joined_.data() + at, base + offset(i), len);
    at += len;
  }
  // Every view returned here points into the assembler's own buffers and is valid only until a
  // later AddView writes to them.
  return joined_;
}

}  // namespace vesk
