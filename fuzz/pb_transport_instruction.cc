// Decodes arbitrary bytes as a transport instruction; whatever decodes must
// re-encode to bytes that decode to the same record.
#include <cstdlib>

#include "vesk/pb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vesk::TransportInstruction ti;
  if (ti.Unmarshal({data, size})) return 0;
  vesk::TransportInstruction back;
  if (back.Unmarshal(ti.Marshal()) || !(back == ti)) std::abort();
  return 0;
}
