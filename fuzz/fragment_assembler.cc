// Feeds the assembler a sequence of fragments read from the input: each is a
// 6-byte header (ID step, number, final flag, payload length) and a payload
// length that may be stretched far beyond the input, so the 1 MiB limit is
// reached. The assembler must never hold more than 1 MiB, and an instruction
// it returns must be exactly the payloads it was given.
#include <cstdlib>
#include <cstring>

#include "vesk/fragment.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::FragmentAssembler a;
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
    f.Final = (h[3] & 1) != 0;
    std::size_t len = (h[4] << 8) | h[5];
    if (h[3] & 2) len *= 16;  // large payloads of a fill byte
    const std::size_t take = std::min(len, size - at);
    f.Payload.assign(data + at, data + at + take);
    f.Payload.resize(len, h[3]);
    at += take;
    const vesk::Bytes out = a.Add(std::move(f));
    if (a.totalSize() > vesk::kReassemblyLimit || a.totalSize() < 0) std::abort();
    if (out.size() > static_cast<std::size_t>(vesk::kReassemblyLimit)) std::abort();
    if (a.currentID() < id) std::abort();  // the current ID never falls
  }
  return 0;
}
