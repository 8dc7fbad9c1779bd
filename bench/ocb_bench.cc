// Sealing and opening with our OCB against OpenSSL's own OCB mode, in one run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>

#include "vesk/ocb.h"

namespace {

const vesk::Bytes kKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const vesk::Bytes kNonce = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

vesk::Bytes Message(std::size_t n) {
  std::mt19937 rng(1);
  vesk::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

void BM_OcbSeal(benchmark::State& state) {
  auto ocb = std::move(vesk::NewOCB(kKey)).value();
  const vesk::Bytes msg = Message(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(ocb->Encrypt(kNonce, msg));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OcbOpen(benchmark::State& state) {
  auto ocb = std::move(vesk::NewOCB(kKey)).value();
  const vesk::Bytes sealed = ocb->Encrypt(kNonce, Message(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ocb->Decrypt(kNonce, sealed));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// OpenSSL's OCB at its best: one context keyed once, a new nonce per message.
class OpenSslOcb {
 public:
  explicit OpenSslOcb(bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
    EVP_CipherInit_ex(ctx_, EVP_aes_128_ocb(), nullptr, nullptr, nullptr, encrypt);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, nullptr);
    EVP_CipherInit_ex(ctx_, nullptr, nullptr, kKey.data(), nullptr, encrypt);
  }
  ~OpenSslOcb() { EVP_CIPHER_CTX_free(ctx_); }

  vesk::Bytes Seal(const vesk::Bytes& msg) {
    vesk::Bytes out(msg.size() + 16);
    int n = 0, m = 0;
    EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, kNonce.data(), 1);
    EVP_EncryptUpdate(ctx_, out.data(), &n, msg.data(), static_cast<int>(msg.size()));
    EVP_EncryptFinal_ex(ctx_, out.data() + n, &m);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + msg.size());
    return out;
  }

  vesk::Bytes Open(const vesk::Bytes& sealed) {
    const int len = static_cast<int>(sealed.size() - 16);
    vesk::Bytes out(len);
    int n = 0, m = 0;
    EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, kNonce.data(), 0);
    EVP_DecryptUpdate(ctx_, out.data(), &n, sealed.data(), len);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16,
                        const_cast<std::uint8_t*>(sealed.data() + len));
    if (EVP_DecryptFinal_ex(ctx_, out.data() + n, &m) != 1) out.clear();
    return out;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

void BM_OpenSslOcbSeal(benchmark::State& state) {
  OpenSslOcb o(true);
  const vesk::Bytes msg = Message(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(o.Seal(msg));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_OpenSslOcbOpen(benchmark::State& state) {
  auto ocb = std::move(vesk::NewOCB(kKey)).value();
  const vesk::Bytes sealed = ocb->Encrypt(kNonce, Message(state.range(0)));
  OpenSslOcb o(false);
  if (o.Open(sealed).size() != static_cast<std::size_t>(state.range(0))) {
    state.SkipWithError("OpenSSL could not open our seal");
  }
  for (auto _ : state) benchmark::DoNotOptimize(o.Open(sealed));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

#define SIZES Arg(16)->Arg(100)->Arg(1300)->Arg(16384)
BENCHMARK(BM_OcbSeal)->SIZES;
BENCHMARK(BM_OcbOpen)->SIZES;
BENCHMARK(BM_OpenSslOcbSeal)->SIZES;
BENCHMARK(BM_OpenSslOcbOpen)->SIZES;

}  // namespace
