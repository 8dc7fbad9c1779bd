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
  if (data.size() < kFragmentHeaderSize) return std::nullopt;
  Fragment f;
  f.ID = LoadBE64(data.data());
  const std::uint16_t numAndFinal = LoadBE16(data.data() + 8);
  f.FragmentNum = numAndFinal & kFragmentNumMask;
  f.Final = (numAndFinal & kFragmentFinalBit) != 0;
  f.Payload.assign(data.begin() + kFragmentHeaderSize, data.end());
  return f;
}

void FragmentAssembler::reset() {
  slots_.clear();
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

Bytes FragmentAssembler::Add(Fragment f) {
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
  slot.payload = std::move(f.Payload);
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
  for (std::size_t i = 0; i < count; ++i) total += slots_[i].payload.size();
  Bytes msg(total);
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!slots_[i].payload.empty()) {
      std::memcpy(msg.data() + at, slots_[i].payload.data(), slots_[i].payload.size());
    }
    at += slots_[i].payload.size();
  }
  reset();  // currentID_ stays: the same ID may complete again
  return msg;
}

}  // namespace vesk
