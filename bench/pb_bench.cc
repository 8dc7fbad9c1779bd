// The codec and reassembly.
#include <benchmark/benchmark.h>

#include <cstring>

#include "vesk/fragment.h"
#include "vesk/pb.h"

namespace {

void BM_UnmarshalHostMessage(benchmark::State& state) {
  vesk::HostInstruction hi;
  hi.Hoststring.assign(1000, 'x');
  hi.Width = 80;
  hi.Height = 24;
  const vesk::Bytes msg = vesk::MarshalHostMessage({hi});
  for (auto _ : state) benchmark::DoNotOptimize(vesk::UnmarshalHostMessage(msg));
}
BENCHMARK(BM_UnmarshalHostMessage);

void BM_TransportInstructionRoundTrip(benchmark::State& state) {
  vesk::TransportInstruction ti;
  ti.ProtocolVersion = 2;
  ti.OldNum = 41;
  ti.NewNum = 42;
  ti.AckNum = 17;
  ti.Diff = {0x0a, 0x07, 0x12, 0x05, 0x22, 0x03, 0x6c, 0x73, 0x0d};
  for (auto _ : state) {
    vesk::TransportInstruction back;
    benchmark::DoNotOptimize(back.Unmarshal(ti.Marshal()));
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_TransportInstructionRoundTrip);

// Reassembling an instruction of N fragments delivered in reverse order;
// the time per fragment should stay flat as N grows. Each fragment's header
// is made on the spot, as the receive path reads it from the datagram just
// opened: a table of 800 prepared fragments would itself fall out of the
// cache while a megabyte streams past, and measure the benchmark instead.
void BM_Reassemble(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const vesk::Bytes data(n * vesk::kFragmentPayloadLimit, 0x5a);
  const vesk::ByteView all(data);
  vesk::FragmentAssembler a;
  for (auto _ : state) {
    vesk::ByteView out;
    for (std::size_t i = n; i-- > 0;) {
      const vesk::FragmentView f{1, static_cast<std::uint16_t>(i), i + 1 == n,
                                 all.subspan(i * vesk::kFragmentPayloadLimit,
                                             vesk::kFragmentPayloadLimit)};
      out = a.AddView(f);
    }
    if (out.size() != data.size()) state.SkipWithError("did not reassemble");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["ns_per_fragment"] = benchmark::Counter(
      static_cast<double>(state.iterations() * n),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Reassemble)->Arg(1)->Arg(10)->Arg(800);

// The floor under BM_Reassemble: the same payloads copied to their places
// with nothing else, to tell the assembler's own cost from the caches'.
void BM_ReassembleCopyFloor(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const vesk::Bytes data(n * vesk::kFragmentPayloadLimit, 0x5a);
  vesk::Bytes out(data.size());
  for (auto _ : state) {
    for (std::size_t i = n; i-- > 0;) {
      std::memcpy(out.data() + i * vesk::kFragmentPayloadLimit,
                  data.data() + i * vesk::kFragmentPayloadLimit, vesk::kFragmentPayloadLimit);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_fragment"] = benchmark::Counter(
      static_cast<double>(state.iterations() * n),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReassembleCopyFloor)->Arg(10)->Arg(800);

}  // namespace
