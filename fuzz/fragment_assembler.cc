// Feeds the assembler a sequence of fragments read from the input: each is a
// 6-byte header (ID step, number, final flag, payload length) and a payload
// length that may be stretched far beyond the input, so the 1 MiB limit is
// reached. Lengths of exactly 1300 are common, so that fragments go to their
// places as well as to the arena, and switch between the two. The assembler
// must never hold more than 1 MiB, and must agree with a plain model built
// from maps on every instruction it returns.
#include <cstdlib>
#include <cstring>
#include <map>

#include "vesk/fragment.h"

namespace {

// The assembler's rules with no buffers to keep: fragments by number, the
// latest copy of a number wins, a higher ID starts again, a lower one is
// ignored, and every byte added counts toward the limit.
class Model {
 public:
  vesk::Bytes Add(const vesk::Fragment& f) {
    if (f.ID < id_) return {};
    if (f.ID > id_) {
      id_ = f.ID;
      reset();
    }
    size_ += static_cast<std::int64_t>(f.Payload.size());
    if (size_ > vesk::kReassemblyLimit) {
      reset();
      return {};
    }
    frags_[f.FragmentNum] = f.Payload;
    if (f.Final) total_ = f.FragmentNum + 1;
    if (total_ < 0) return {};
    vesk::Bytes out;
    for (std::int64_t i = 0; i < total_; ++i) {
      const auto it = frags_.find(static_cast<std::uint16_t>(i));
      if (it == frags_.end()) return {};
      out.insert(out.end(), it->second.begin(), it->second.end());
    }
    reset();
    return out;
  }

 private:
  void reset() {
    frags_.clear();
    size_ = 0;
    total_ = -1;
  }
  std::uint64_t id_ = 0;
  std::map<std::uint16_t, vesk::Bytes> frags_;
  std::int64_t size_ = 0;
  std::int64_t total_ = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::FragmentAssembler a;
  Model model;
  std::uint64_t id = 0;
  std::size_t at = 0;
  while (size - at >= 6) {
    const std::uint8_t* h = data + at;
    at += 6;
    if (h[0] & 0x80) id += h[0] & 0x03;  // mostly the same ID, sometimes higher
    if (h[0] & 0x40 && id > 0) --id;     // and sometimes lower
    vesk::Fragment f;
    f.ID = id;
    f.FragmentNum = static_cast<std::uint16_t>(((h[1] << 8) | h[2]) & 0x7fff);
    if (h[0] & 0x20) f.FragmentNum &= 0x3ff;  // mostly places inside the limit
    f.Final = (h[3] & 1) != 0;
    std::size_t len = (h[4] << 8) | h[5];
    if (h[3] & 4) len = vesk::kFragmentPayloadLimit;  // cut as a sender cuts
    if (h[3] & 2) len *= 16;                            // large payloads of a fill byte
    const std::size_t take = std::min(len, size - at);
    f.Payload.assign(data + at, data + at + take);
    f.Payload.resize(len, h[3]);
    at += take;
    const vesk::Bytes want = model.Add(f);
    const vesk::Bytes out = a.Add(f);
    if (out != want) std::abort();
    if (a.totalSize() > vesk::kReassemblyLimit || a.totalSize() < 0) std::abort();
    if (a.currentID() < id) std::abort();  // the current ID never falls
  }
  return 0;
}
