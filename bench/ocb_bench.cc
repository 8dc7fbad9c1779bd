// Sealing and opening with our OCB against OpenSSL's own OCB mode, in one run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <random>
#include <vector>
#include <string>

#include "vesk/ocb.h"

namespace {

// The same 16-byte key is used for every cipher in this file, so BM_OpenSslOcbOpen's OpenSSL
// context can open what vesk's OCB sealed.
const vesk::Bytes kKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Nonces as the transport makes them: four zero bytes and a rising 64-bit
// sequence number. Consecutive datagrams share all but the last six bits.
struct Nonce {
  std::array<std::uint8_t, 12> bytes{};
  // Writes seq big-endian into bytes 4 to 11 and leaves bytes 0 to 3 zero, so Nonce(1) and
  // Nonce(2) differ only in the final byte.
  explicit Nonce(std::uint64_t seq) { vesk::StoreBE64(bytes.data() + 4, seq); }
  vesk::ByteView view() const { return bytes; }
};

// Openings cycle through this many messages sealed under consecutive nonces.
constexpr std::uint64_t kOpenRing = 64;

// An mt19937 seeded with 1 fills the bytes, so every call with the same n returns the same bytes,
// and every entry in an opening ring is the same plaintext under a different nonce.
vesk::Bytes Message(std::size_t n) {
  std::mt19937 rng(1);
  vesk::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// The engine NewOCB picks on this processor, or a named one.
// The cipher on the named engine, or null with the benchmark skipped.
std::unique_ptr<vesk::OCB> MakeOcb(benchmark::State& state, vesk::OcbEngine engine) {
  auto made = vesk::NewOCB(kKey, engine);
  if (!made.ok()) {
    // On failure the run is reported with NewOCB's own error text, which is how a named engine
    // that cannot be made shows up.
    state.SkipWithError(std::string(made.error().text()).c_str());
    return nullptr;
  }
  return std::move(made).value();
}

void BM_OcbSealWith(benchmark::State& state, vesk::OcbEngine engine) {
  const auto ocb = MakeOcb(state, engine);
  if (!ocb) return;
  const vesk::Bytes msg = Message(state.range(0));
  std::uint64_t seq = 0;
  // Pre-incrementing starts at nonce 1 and gives each iteration a fresh nonce; DoNotOptimize keeps
  // the sealed output from being discarded.
  for (auto _ : state) benchmark::DoNotOptimize(ocb->Encrypt(Nonce(++seq).view(), msg));
  state.SetBytesProcessed(state.iterations() * state.range(0));
  // The label names the engine the cipher reports, so kAuto runs show which one was chosen.
  state.SetLabel(vesk::OcbEngineName(ocb->engine()));
}

void BM_OcbOpenWith(benchmark::State& state, vesk::OcbEngine engine) {
  const auto ocb = MakeOcb(state, engine);
  if (!ocb) return;
  std::vector<vesk::Bytes> sealed;
  // Sealed before timing under nonces 0 to 63; entry i opens only with Nonce(i).
  for (std::uint64_t i = 0; i < kOpenRing; ++i) {
    sealed.push_back(ocb->Encrypt(Nonce(i).view(), Message(state.range(0))));
  }
  std::uint64_t seq = 0;
  for (auto _ : state) {
    // Maps the running count onto the ring: when seq is 64, i is 0, which selects the message
    // sealed under Nonce(0).
    const std::uint64_t i = seq++ % kOpenRing;
    benchmark::DoNotOptimize(ocb->Decrypt(Nonce(i).view(), sealed[i]));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.SetLabel(vesk::OcbEngineName(ocb->engine()));
}

void BM_OcbSeal(benchmark::State& state) { BM_OcbSealWith(state, vesk::OcbEngine::kAuto); }
void BM_OcbOpen(benchmark::State& state) { BM_OcbOpenWith(state, vesk::OcbEngine::kAuto); }

// OpenSSL's OCB at its best: one context keyed once, a new nonce per message.
class OpenSslOcb {
 public:
  explicit OpenSslOcb(bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    // The first init picks AES-128-OCB and the direction with no key, so the nonce and tag lengths
    // are fixed before the second init sets the key.
    EVP_CipherInit_ex(ctx_, EVP_aes_128_ocb(), nullptr, nullptr, nullptr, encrypt);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, nullptr);
    EVP_CipherInit_ex(ctx_, nullptr, nullptr, kKey.data(), nullptr, encrypt);
  }
  ~OpenSslOcb() { EVP_CIPHER_CTX_free(ctx_); }

  // Only the nonce is reset per message, which keeps the keyed context. The result is the
  // ciphertext followed by the 16-byte tag at offset msg.size().
  vesk::Bytes Seal(const Nonce& nonce, const vesk::Bytes& msg) {
    vesk::Bytes out(msg.size() + 16);
    int n = 0, m = 0;
    EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.bytes.data(), 1);
    EVP_EncryptUpdate(ctx_, out.data(), &n, msg.data(), static_cast<int>(msg.size()));
    EVP_EncryptFinal_ex(ctx_, out.data() + n, &m);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + msg.size());
    return out;
  }

  vesk::Bytes Open(const Nonce& nonce, const vesk::Bytes& sealed) {
    // sealed must hold at least the 16-byte tag: the last 16 bytes are the tag, and the rest is
    // ciphertext.
    const int len = static_cast<int>(sealed.size() - 16);
    vesk::Bytes out(len);
    int n = 0, m = 0;
    EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.bytes.data(), 0);
    EVP_DecryptUpdate(ctx_, out.data(), &n, sealed.data(), len);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16,
                        const_cast<std::uint8_t*>(sealed.data() + len));
    // The tag is set before Final, which checks it; a mismatch clears out, so an empty result
    // means the seal was refused.
    if (EVP_DecryptFinal_ex(ctx_, out.data() + n, &m) != 1) out.clear();
    return out;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

void BM_OpenSslOcbSeal(benchmark::State& state) {
  OpenSslOcb o(true);
  const vesk::Bytes msg = Message(state.range(0));
  std::uint64_t seq = 0;
  for (auto _ : state) benchmark::DoNotOptimize(o.Seal(Nonce(++seq), msg));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenSslOcbOpen(benchmark::State& state) {
  auto ocb = std::move(vesk::NewOCB(kKey)).value();
  std::vector<vesk::Bytes> sealed;
  for (std::uint64_t i = 0; i < kOpenRing; ++i) {
    sealed.push_back(ocb->Encrypt(Nonce(i).view(), Message(state.range(0))));
  }
  OpenSslOcb o(false);
  // Opening the first entry once, untimed, checks that OpenSSL accepts vesk's seal; a refusal
  // returns empty, whose size differs from range(0).
  if (o.Open(Nonce(0), sealed[0]).size() != static_cast<std::size_t>(state.range(0))) {
    state.SkipWithError("OpenSSL could not open our seal");
  }
  std::uint64_t seq = 0;
  for (auto _ : state) {
    const std::uint64_t i = seq++ % kOpenRing;
    benchmark::DoNotOptimize(o.Open(Nonce(i), sealed[i]));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

#define SIZES Arg(16)->Arg(100)->Arg(1300)->Arg(16384)
BENCHMARK(BM_OcbSeal)->SIZES;
BENCHMARK(BM_OcbOpen)->SIZES;
BENCHMARK_CAPTURE(BM_OcbSealWith, aesni, vesk::OcbEngine::kAesNi)->SIZES;
BENCHMARK_CAPTURE(BM_OcbOpenWith, aesni, vesk::OcbEngine::kAesNi)->SIZES;
BENCHMARK_CAPTURE(BM_OcbSealWith, evp, vesk::OcbEngine::kEvp)->SIZES;
BENCHMARK_CAPTURE(BM_OcbOpenWith, evp, vesk::OcbEngine::kEvp)->SIZES;
BENCHMARK(BM_OpenSslOcbSeal)->SIZES;
BENCHMARK(BM_OpenSslOcbOpen)->SIZES;

}  // namespace
