// Decodes arbitrary bytes as a host message. A failure leaves no
// instructions; a success re-encodes and decodes to the same instructions.
#include <cstdlib>

#include "fuzz/messages.h"
#include "vesk/pb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::HostMessage m = vesk::UnmarshalHostMessage({data, size});
  if (m.err) {
    if (!m.instrs.empty()) std::abort();
    return 0;
  }
  for (auto& h : m.instrs) NormaliseSize(h);
  vesk::HostMessage back = vesk::UnmarshalHostMessage(vesk::MarshalHostMessage(m.instrs));
  if (back.err || back.instrs != m.instrs) std::abort();
  return 0;
}
