#include "vesk/ocb.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <thread>
#include <vector>

#include "vesk/test_util.h"

namespace vesk {
namespace {

using testing::Hex;
using testing::RandomBytes;

std::unique_ptr<OCB> MustOCB(ByteView key, OcbEngine engine = OcbEngine::kAuto) {
  auto r = NewOCB(key, engine);
  EXPECT_TRUE(r.ok()) << r.error().text();
  return std::move(r).value();
}

// Every test below runs on each engine the processor has; the others are
// skipped with the reason.
class OcbEngineTest : public ::testing::TestWithParam<OcbEngine> {
 protected:
  void SetUp() override {
    if (!OcbEngineSupported(GetParam())) {
      GTEST_SKIP() << "this processor lacks what the " << OcbEngineName(GetParam())
                   << " engine needs";
    }
  }
  std::unique_ptr<OCB> Make(ByteView key) {
    auto ocb = MustOCB(key, GetParam());
    EXPECT_EQ(ocb->engine(), GetParam());
    return ocb;
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, OcbEngineTest,
                         ::testing::Values(OcbEngine::kEvp, OcbEngine::kAesNi, OcbEngine::kVaes),
                         [](const auto& info) { return std::string(OcbEngineName(info.param)); });

// RFC 7253 Appendix A, AEAD_AES_128_OCB_TAGLEN128: the entries whose
// associated data is empty. Key 000102...0F for all of them.
struct RfcVector {
  const char* nonce;
  const char* plaintext;
  const char* sealed;
};
constexpr RfcVector kRfcVectors[] = {
    {"BBAA99887766554433221100", "", "785407BFFFC8AD9EDCC5520AC9111EE6"},
    {"BBAA99887766554433221103", "0001020304050607",
     "45DD69F8F5AAE72414054CD1F35D82760B2CD00D2F99BFA9"},
    {"BBAA99887766554433221106", "000102030405060708090A0B0C0D0E0F",
     "5CE88EC2E0692706A915C00AEB8B2396F40E1C743F52436BDF06D8FA1ECA343D"},
    {"BBAA99887766554433221109", "000102030405060708090A0B0C0D0E0F1011121314151617",
     "221BD0DE7FA6FE993ECCD769460A0AF2D6CDED0C395B1C3CE725F32494B9F914D85C0B1EB38357FF"},
    {"BBAA9988776655443322110C",
     "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
     "2942BFC773BDA23CABC6ACFD9BFD5835BD300F0973792EF46040C53F1432BCDFB5E1DDE3BC18A5F8"
     "40B52E653444D5DF"},
    {"BBAA9988776655443322110F",
     "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F2021222324252627",
     "4412923493C57D5DE0D700F753CCE0D1D2D95060122E9F15A5DDBFC5787E50B5CC55EE507BCB084E"
     "479AD363AC366B95A98CA5F3000B1479"},
};

TEST_P(OcbEngineTest, Rfc7253SampleResults) {
  auto ocb = Make(Hex("000102030405060708090A0B0C0D0E0F"));
  for (const auto& v : kRfcVectors) {
    SCOPED_TRACE(v.nonce);
    const Bytes nonce = Hex(v.nonce), plain = Hex(v.plaintext), sealed = Hex(v.sealed);
    EXPECT_EQ(ocb->Encrypt(nonce, plain), sealed);
    EXPECT_EQ(ocb->Decrypt(nonce, sealed), plain);
  }
}

// Messages with every bit of the sealed form flipped in turn, and under every
// other nonce: each must fail to open. The lengths reach every path of the
// engines: a partial block alone, a full and a partial block, and a message
// past a whole group of sixteen blocks with a masked tail and a partial block.
TEST_P(OcbEngineTest, AnyChangedBitFailsToOpen) {
  auto ocb = Make(Hex("000102030405060708090A0B0C0D0E0F"));
  const Bytes nonce = Hex("BBAA99887766554433221109");
  std::mt19937_64 rng(3);
  for (std::size_t len : {5u, 17u, 16u * 16 + 16 * 5 + 3}) {
    const Bytes plain = RandomBytes(rng, len);
    const Bytes sealed = ocb->Encrypt(nonce, plain);
    ASSERT_EQ(ocb->Decrypt(nonce, sealed), plain);
    for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
      Bytes bad = sealed;
      bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      ASSERT_TRUE(ocb->Decrypt(nonce, bad).empty()) << "length " << len << " bit " << bit;
    }
  }
  const Bytes plain = Hex("000102030405060708090A0B0C0D0E0F10");
  const Bytes sealed = ocb->Encrypt(nonce, plain);
  for (std::size_t bit = 0; bit < nonce.size() * 8; ++bit) {
    Bytes other = nonce;
    other[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_TRUE(ocb->Decrypt(other, sealed).empty()) << "nonce bit " << bit;
  }
  auto otherKey = Make(Hex("000102030405060708090A0B0C0D0E0E"));
  EXPECT_TRUE(otherKey->Decrypt(nonce, sealed).empty());
}

TEST_P(OcbEngineTest, ShortInputsFailToOpen) {
  auto ocb = Make(Hex("000102030405060708090A0B0C0D0E0F"));
  for (std::size_t n = 0; n < 16; ++n) {
    EXPECT_TRUE(ocb->Decrypt(Bytes(12), Bytes(n)).empty()) << n;
  }
  // Shorter than a tag is refused before the nonce is examined.
  EXPECT_TRUE(ocb->Decrypt(Bytes(40), Bytes(15)).empty());
}

// Lengths that exercise each path: tag only, partial block only, exactly one
// full block, a full and a 1-byte partial block, and nonces of 0 and 15 bytes.
TEST_P(OcbEngineTest, EdgeLengthsRoundTrip) {
  std::mt19937_64 rng(7);
  auto ocb = Make(RandomBytes(rng, 16));
  for (std::size_t nonceLen : {0u, 1u, 12u, 15u}) {
    for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 1300u}) {
      SCOPED_TRACE(testing::ToHex(Bytes{static_cast<std::uint8_t>(nonceLen),
                                        static_cast<std::uint8_t>(len & 0xff)}));
      const Bytes nonce = RandomBytes(rng, nonceLen), plain = RandomBytes(rng, len);
      const Bytes sealed = ocb->Encrypt(nonce, plain);
      ASSERT_EQ(sealed.size(), len + 16);
      Bytes opened = ocb->Decrypt(nonce, sealed);
      EXPECT_EQ(opened, plain);
      if (len == 0) {
        EXPECT_TRUE(opened.empty());
      }
    }
  }
}

// OpenSSL's own OCB mode, used as an independent reference. It is configured
// the way the transport uses OCB: 12-byte nonce, 16-byte tag, no AD.
Bytes OpenSslSeal(ByteView key, ByteView nonce, ByteView plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plain.size() + 16);
  int n = 0, m = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ocb(), nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()),
                                nullptr),
            1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, nullptr), 1);
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())),
            1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &m), 1);
  EXPECT_EQ(static_cast<std::size_t>(n + m), plain.size());
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// OpenSSL's OCB opening a sealed message; empty when the tag is refused.
Bytes OpenSslOpen(ByteView key, ByteView nonce, ByteView sealed) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const std::size_t len = sealed.size() - 16;
  Bytes out(len);
  int n = 0, m = 0;
  EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_128_ocb(), nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()),
                                nullptr),
            1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16,
                                const_cast<std::uint8_t*>(sealed.data() + len)),
            1);
  EXPECT_EQ(EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()), 1);
  EXPECT_EQ(EVP_DecryptUpdate(ctx, out.data(), &n, sealed.data(), static_cast<int>(len)), 1);
  const bool ok = EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) out.clear();
  return out;
}

// Every length from 0 to 3000 bytes, each under a fresh random key and a
// random nonce of 1 to 15 bytes, sealed by both sides and opened by ours;
// OpenSSL opens ours too. Covers every split of groups, tails and partial
// blocks the engines have.
TEST_P(OcbEngineTest, MatchesOpenSslOcbForEveryLengthTo3000) {
  std::mt19937_64 rng(20261217);
  Bytes opened;
  for (std::size_t len = 0; len <= 3000; ++len) {
    const Bytes key = RandomBytes(rng, 16);
    const Bytes nonce = RandomBytes(rng, 1 + rng() % 15);
    const Bytes plain = RandomBytes(rng, len);
    auto ocb = Make(key);
    const Bytes want = OpenSslSeal(key, nonce, plain);
    ASSERT_EQ(ocb->Encrypt(nonce, plain), want) << "length " << len;
    ASSERT_TRUE(ocb->DecryptTo(nonce, want, opened)) << "length " << len;
    ASSERT_EQ(opened, plain) << "length " << len;
    ASSERT_EQ(OpenSslOpen(key, nonce, want), plain) << "length " << len;
  }
}

// DecryptTo reuses the caller's buffer and leaves it empty on refusal.
TEST_P(OcbEngineTest, DecryptToReusesAndClearsOnFailure) {
  auto ocb = Make(Hex("000102030405060708090A0B0C0D0E0F"));
  const Bytes nonce = Hex("BBAA9988776655443322110F");
  Bytes out(5000, 0xee);
  const Bytes sealed = ocb->Encrypt(nonce, Hex(kRfcVectors[5].plaintext));
  ASSERT_TRUE(ocb->DecryptTo(nonce, sealed, out));
  EXPECT_EQ(out, Hex(kRfcVectors[5].plaintext));
  Bytes bad = sealed;
  bad.back() ^= 1;
  EXPECT_FALSE(ocb->DecryptTo(nonce, bad, out));
  EXPECT_TRUE(out.empty());
}

TEST(Ocb, AutoPicksTheFastestSupportedEngine) {
  auto ocb = MustOCB(Bytes(16));
  const OcbEngine want = OcbEngineSupported(OcbEngine::kVaes)    ? OcbEngine::kVaes
                         : OcbEngineSupported(OcbEngine::kAesNi) ? OcbEngine::kAesNi
                                                                 : OcbEngine::kEvp;
  EXPECT_EQ(ocb->engine(), want);
  for (OcbEngine e : {OcbEngine::kAesNi, OcbEngine::kVaes}) {
    auto r = NewOCB(Bytes(16), e);
    EXPECT_EQ(r.ok(), OcbEngineSupported(e));
    if (!r.ok()) {
      EXPECT_EQ(r.error().text(), std::string("ocb: engine ") + OcbEngineName(e) +
                                      " not supported by this processor");
    }
  }
}

TEST(Ocb, KeyLengthOtherThan16IsRefused) {
  for (std::size_t len : {0u, 1u, 15u, 17u, 24u, 32u}) {
    auto r = NewOCB(Bytes(len));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "ocb: key must be 16 bytes, got " + std::to_string(len));
  }
  EXPECT_TRUE(NewOCB(Bytes(16)).ok());
}

using OcbEngineDeathTest = OcbEngineTest;
INSTANTIATE_TEST_SUITE_P(Engines, OcbEngineDeathTest,
                         ::testing::Values(OcbEngine::kEvp, OcbEngine::kAesNi, OcbEngine::kVaes),
                         [](const auto& info) { return std::string(OcbEngineName(info.param)); });

TEST_P(OcbEngineDeathTest, NonceOver15BytesStopsTheProcess) {
  auto ocb = Make(Bytes(16));
  EXPECT_DEATH(ocb->Encrypt(Bytes(16), Bytes(5)), "ocb: nonce must be <= 15 bytes");
  EXPECT_DEATH(ocb->Decrypt(Bytes(16), Bytes(32)), "ocb: nonce must be <= 15 bytes");
}

// More threads than the cipher keeps contexts for, sealing and opening at
// once; every result must still be right (and TSan must stay quiet).
TEST_P(OcbEngineTest, ConcurrentUseFromManyThreads) {
  auto ocb = Make(Hex("000102030405060708090A0B0C0D0E0F"));
  const Bytes nonce = Hex("BBAA9988776655443322110F");
  const Bytes plain = Hex(kRfcVectors[5].plaintext), sealed = Hex(kRfcVectors[5].sealed);
  std::vector<std::thread> threads;
  threads.reserve(8);
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (ocb->Encrypt(nonce, plain) != sealed) ++failures[t];
        if (ocb->Decrypt(nonce, sealed) != plain) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace vesk
