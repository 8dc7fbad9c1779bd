// The send and receive paths of the transport, against the straightforward
// way of doing the same work.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <malloc.h>

#include <cstring>
#include <random>

#include "vesk/compress.h"
#include "vesk/pb.h"
#include "vesk/transport.h"

namespace {

const vesk::Bytes kKey = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

std::unique_ptr<vesk::OCB> MakeOCB() { return std::move(vesk::NewOCB(kKey)).value(); }

vesk::Bytes TerminalText(std::size_t n) {
  static const char* kWords[] = {"drwxr-xr-x  2 root root ", "4096 Dec 17 01:15 ",
                                 "\x1b[01;34m", "build", "\x1b[0m\r\n", "-rw-r--r--  1 root root ",
                                 "CMakeLists.txt\r\n", "  1234 ", "README.md\r\n"};
  std::mt19937 rng(4);
  vesk::Bytes b;
  while (b.size() < n) {
    const char* w = kWords[rng() % 9];
    b.insert(b.end(), w, w + std::char_traits<char>::length(w));
  }
  b.resize(n);
  return b;
}

vesk::Bytes ResizeMessage() { return vesk::MarshalUserMessage({vesk::UserInstruction{{}, 80, 24, {}}}); }

vesk::Bytes OutputMessage(std::size_t n) {
  vesk::HostInstruction hi;
  hi.Hoststring = TerminalText(n);
  return vesk::MarshalHostMessage({hi});
}

void BM_TickSmallDiff(benchmark::State& state) {
  auto ocb = MakeOCB();
  auto t = vesk::NewTransport(*ocb, false);
  const vesk::Bytes msg = ResizeMessage();
  for (auto _ : state) {
    t->SetPending(msg);
    benchmark::DoNotOptimize(t->Tick());
  }
}
BENCHMARK(BM_TickSmallDiff);

void BM_TickOutput1K(benchmark::State& state) {
  auto ocb = MakeOCB();
  auto t = vesk::NewTransport(*ocb, true);
  const vesk::Bytes msg = OutputMessage(1024);
  for (auto _ : state) {
    t->SetPending(msg);
    benchmark::DoNotOptimize(t->Tick());
  }
}
BENCHMARK(BM_TickOutput1K);

// The same work as a sending Tick done the straightforward way: encode,
// compress2 with a new stream, and OpenSSL's OCB with a fresh context.
void BM_TickNaiveBaseline(benchmark::State& state) {
  const vesk::Bytes diff =
      state.range(0) <= 8 ? ResizeMessage() : OutputMessage(static_cast<std::size_t>(state.range(0)));
  std::uint64_t seq = 0;
  for (auto _ : state) {
    vesk::TransportInstruction ti;
    ti.ProtocolVersion = 2;
    ti.NewNum = ++seq;
    ti.Diff = diff;
    const vesk::Bytes pb = ti.Marshal();
    uLongf zlen = compressBound(static_cast<uLong>(pb.size()));
    vesk::Bytes z(zlen);
    compress2(z.data(), &zlen, pb.data(), static_cast<uLong>(pb.size()), 6);
    z.resize(zlen);
    vesk::Bytes plain(14 + z.size());
    plain.insert(plain.begin() + 14, z.begin(), z.end());
    vesk::Bytes wire(8 + plain.size() + 16);
    vesk::StoreBE64(wire.data(), seq);
    std::uint8_t nonce[12] = {};
    std::memcpy(nonce + 4, wire.data(), 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ocb(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, kKey.data(), nonce);
    EVP_EncryptUpdate(ctx, wire.data() + 8, &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, wire.data() + 8 + n, &m);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, wire.data() + 8 + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(wire);
  }
}
BENCHMARK(BM_TickNaiveBaseline)->Arg(8)->Arg(1024);

void BM_TickIdle(benchmark::State& state) {
  auto ocb = MakeOCB();
  auto t = vesk::NewTransport(*ocb, false);
  for (auto _ : state) benchmark::DoNotOptimize(t->Tick());
}
BENCHMARK(BM_TickIdle);

// A client receiving single-fragment server datagrams that carry a 100-byte
// host message, each a new state.
void BM_RecvSmall(benchmark::State& state) {
  auto ocb = MakeOCB();
  constexpr std::size_t kBatch = 1 << 17;
  std::vector<vesk::Bytes> datagrams;
  datagrams.reserve(kBatch);
  {
    // A live exchange, so the server's base states follow the client's
    // acknowledgements as they would on a real link.
    auto server = vesk::NewTransport(*ocb, true);
    auto peer = vesk::NewTransport(*ocb, false);
    const vesk::Bytes msg = OutputMessage(100 - 7);  // 100 bytes with its framing
    for (std::size_t i = 0; i < kBatch; ++i) {
      server->SetPending(msg);
      auto d = server->Tick();
      peer->Recv(d.at(0));
      for (const auto& ack : peer->Tick()) server->Recv(ack);
      datagrams.push_back(std::move(d.at(0)));
    }
  }
  auto client = vesk::NewTransport(*ocb, false);
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      client = vesk::NewTransport(*ocb, false);
      next = 0;
      state.ResumeTiming();
    }
    vesk::Bytes diff = client->Recv(datagrams[next++]);
    if (diff.empty()) state.SkipWithError("datagram refused");
    benchmark::DoNotOptimize(diff);
  }
}
BENCHMARK(BM_RecvSmall);

void BM_Compress(benchmark::State& state) {
  vesk::Deflater d;
  const vesk::Bytes in = TerminalText(static_cast<std::size_t>(state.range(0)));
  vesk::Bytes out;
  for (auto _ : state) {
    d.Compress(in, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Compress)->Arg(12)->Arg(24)->Arg(40)->Arg(48)->Arg(64)->Arg(100)->Arg(1024)->Arg(16384);

// Heap held by an idle transport that shares its thread's compression
// context: made, then one keystroke state received and acknowledged, as a
// server's idle session is. Counted with glibc's allocator statistics over a
// thousand transports; the goal is at most 4 KiB each.
void BM_IdleTransportHeap(benchmark::State& state) {
  auto ocb = MakeOCB();
  vesk::CompressionContext ctx;
  auto client = vesk::NewTransport(*ocb, false);
  client->SetPending(vesk::MarshalUserMessage({vesk::UserInstruction{{'l'}, 0, 0, {}}}));
  const vesk::Bytes keystroke = client->Tick().at(0);
  constexpr int kCount = 1000;
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks;
    std::vector<std::unique_ptr<vesk::Transport>> ts;
    ts.reserve(kCount);
    for (int i = 0; i < kCount; ++i) {
      ts.push_back(vesk::NewTransport(*ocb, true, vesk::RealClock(), &ctx));
      ts.back()->Recv(keystroke);
      benchmark::DoNotOptimize(ts.back()->Tick());
    }
    const std::size_t after = mallinfo2().uordblks;
    state.counters["heap_bytes_per_transport"] =
        static_cast<double>(after - before - kCount * sizeof(void*)) / kCount;
  }
}
BENCHMARK(BM_IdleTransportHeap)->Iterations(3);

}  // namespace
