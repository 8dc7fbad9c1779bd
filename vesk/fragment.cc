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
  if (data.empty()) return {FragmentView{id, 0, true, {}}};
  const std::size_t n = (data.size() + kFragmentPayloadLimit - 1) / kFragmentPayloadLimit;
  std::vector<FragmentView> frags;
  frags.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t start = i * kFragmentPayloadLimit;
    const std::size_t len = std::min(kFragmentPayloadLimit, data.size() - start);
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
  slots_.clear();  // capacities stay for the next instruction
  placing_ = true;
  arenaStale_ = true;
  totalNum_ = -1;
  totalSize_ = 0;
  presentBelowTotal_ = 0;
}

std::size_t FragmentAssembler::countPresent(std::size_t from, std::size_t to) const {
  to = std::min(to, slots_.size());
  std::size_t n = 0;
  for (std::size_t i = from; i < to; ++i) n += slots_[i].present ? 1 : 0;
  return n;
}

Bytes FragmentAssembler::Add(const Fragment& f) {
  const ByteView v = AddView(f.view());
  return Bytes(v.begin(), v.end());
}

ByteView FragmentAssembler::AddView(const FragmentView& f) {
  if (f.ID < currentID_) return {};
  if (f.ID > currentID_) {
    currentID_ = f.ID;
    reset();
  }
  totalSize_ += static_cast<std::int64_t>(f.Payload.size());
  if (totalSize_ > kReassemblyLimit) {
    reset();
    return {};
  }

  const std::size_t idx = f.FragmentNum;
  if (slots_.size() <= idx) slots_.resize(idx + 1);
  Slot& slot = slots_[idx];
  if (!slot.present && totalNum_ >= 0 && idx < static_cast<std::size_t>(totalNum_)) {
    ++presentBelowTotal_;
  }
  if (placing_ && !placeable(f)) unplace();
  if (placing_) {
    const std::size_t at = idx * kFragmentPayloadLimit;
    if (!f.Payload.empty()) {
      reservePlaced(at + f.Payload.size());
      std::memcpy(placed_.get() + at, f.Payload.data(), f.Payload.size());
    }
    slot.offset = static_cast<std::uint32_t>(at);
  } else {
    if (arenaStale_) {
      arena_.clear();
      arenaStale_ = false;
    }
    // Every byte added counts toward the limit, so the arena never passes it.
    slot.offset = static_cast<std::uint32_t>(arena_.size());
    arena_.insert(arena_.end(), f.Payload.begin(), f.Payload.end());
  }
  slot.len = static_cast<std::uint32_t>(f.Payload.size());
  slot.present = true;

  if (f.Final) {
    // Moving the count only recounts the slots between the old and new ends.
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

  if (totalNum_ < 0 || presentBelowTotal_ != static_cast<std::size_t>(totalNum_)) return {};

  const auto count = static_cast<std::size_t>(totalNum_);
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += slots_[i].len;
  const ByteView msg = join(placing_ ? placed_.get() : arena_.data(), count, total);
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
  for (const Slot& s : slots_) {
    if (s.present && s.len != 0) std::memcpy(grown.get() + s.offset, placed_.get() + s.offset, s.len);
  }
  placed_ = std::move(grown);
  placedCap_ = cap;
}

void FragmentAssembler::unplace() {
  if (arenaStale_) {
    arena_.clear();
    arenaStale_ = false;
  }
  for (Slot& s : slots_) {
    if (!s.present) continue;
    const std::size_t from = s.offset;
    s.offset = static_cast<std::uint32_t>(arena_.size());
    if (s.len != 0) arena_.insert(arena_.end(), placed_.get() + from, placed_.get() + from + s.len);
  }
  placing_ = false;
}

ByteView FragmentAssembler::join(const std::uint8_t* base, std::size_t count, std::size_t total) {
  if (total == 0) return {};
  // In order and without duplicates, the buffer already holds the instruction.
  bool inOrder = true;
  std::size_t at = slots_[0].offset;
  for (std::size_t i = 0; i < count && inOrder; ++i) {
    inOrder = slots_[i].offset == at;
    at += slots_[i].len;
  }
  if (inOrder) return {base + slots_[0].offset, total};
  joined_.resize(total);
  at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (slots_[i].len != 0) {
      std::memcpy(joined_.data() + at, base + slots_[i].offset, slots_[i].len);
    }
    at += slots_[i].len;
  }
  return joined_;
}

}  // namespace vesk
