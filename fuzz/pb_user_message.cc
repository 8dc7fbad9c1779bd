// Decodes arbitrary bytes as a user message; a success re-encodes and decodes
// to the same instructions.
#include <cstdlib>

#include "fuzz/messages.h"
#include "vesk/pb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::UserMessage m = vesk::UnmarshalUserMessage({data, size});
  if (m.err) {
    if (!m.instrs.empty()) std::abort();
    return 0;
  }
  for (auto& u : m.instrs) NormaliseSize(u);
  vesk::UserMessage back = vesk::UnmarshalUserMessage(vesk::MarshalUserMessage(m.instrs));
  if (back.err || back.instrs != m.instrs) std::abort();
  return 0;
}
