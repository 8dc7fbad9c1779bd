// Drives a client transport's receive path with authentic datagrams: the
// input is cut into records, each sealed with the session key, the server's
// direction bit and a rising sequence number, so that what follows opening
// (timestamps, reassembly, decompression, decoding, state bookkeeping) is
// what gets exercised. Record forms, by the first byte:
//   0: raw contents (timestamps, fragment, anything)
//   1: a fragment header from the input around a zlib stream of the rest
//   2: a whole instruction built from the input, compressed and fragmented
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vesk/compress.h"
#include "vesk/pb.h"
#include "vesk/transport.h"

namespace {

const vesk::Bytes kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class FixedClock final : public vesk::Clock {
 public:
  vesk::TimePoint Now() override { return now_ += vesk::kMillisecond; }
  std::int64_t WallMillis() override { return 1'700'000'000'000 + now_ / vesk::kMillisecond; }

 private:
  vesk::TimePoint now_ = vesk::kSecond;
};

struct Session {
  std::unique_ptr<vesk::OCB> ocb = std::move(vesk::NewOCB(kKey)).value();
  FixedClock clock;
  std::unique_ptr<vesk::Transport> client = vesk::NewTransport(*ocb, false, clock);
  std::uint64_t seq = 0;

  void Deliver(vesk::ByteView contents) {
    vesk::Bytes wire(8);
    vesk::StoreBE64(wire.data(), vesk::kDirectionBit | ++seq);
    std::uint8_t nonce[12] = {};
    std::memcpy(nonce + 4, wire.data(), 8);
    ocb->EncryptAppend({nonce, 12}, contents, wire);
    const vesk::Bytes diff = client->Recv(wire);
    if (!diff.empty()) (void)vesk::UnmarshalHostMessage(diff);
    if (client->Snapshot().receivedNums.size() > vesk::kMaxReceivedNums) std::abort();
  }
};

std::uint64_t Take64(const std::uint8_t*& p, const std::uint8_t* end) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8 && p < end; ++i) v = (v << 8) | *p++;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Session s;
  const std::uint8_t* p = data;
  const std::uint8_t* end = data + size;
  while (end - p >= 3) {
    const std::uint8_t kind = *p++ % 3;
    const std::size_t len = std::min<std::size_t>((p[0] << 8) | p[1], end - p - 2);
    p += 2;
    const vesk::ByteView rec(p, len);
    p += len;
    if (kind == 0) {
      s.Deliver(rec);
    } else if (kind == 1) {
      if (rec.size() < 14) continue;
      vesk::Bytes contents(rec.begin(), rec.begin() + 14);
      const vesk::Bytes z = vesk::zlibCompress(rec.subspan(14));
      contents.insert(contents.end(), z.begin(), z.end());
      s.Deliver(contents);
    } else {
      const std::uint8_t* q = rec.data();
      const std::uint8_t* qend = q + rec.size();
      vesk::TransportInstruction ti;
      ti.ProtocolVersion = 2;
      // Small numbers mostly, so states chain; any 64-bit value is possible.
      ti.OldNum = Take64(q, qend) % 300;
      ti.NewNum = Take64(q, qend);
      if ((ti.NewNum >> 63) == 0) ti.NewNum %= 300;
      ti.AckNum = Take64(q, qend);
      ti.ThrowawayNum = Take64(q, qend) % 400;
      ti.Diff.assign(q, qend);
      const vesk::Bytes z = vesk::zlibCompress(ti.Marshal());
      const std::uint64_t id = s.seq + 1;
      for (const auto& f : vesk::Fragmentize(id, z)) {
        vesk::Bytes contents(4, 0);
        f.AppendWire(contents);
        s.Deliver(contents);
      }
    }
  }
  return 0;
}
