// OCB authenticated encryption (RFC 7253) over AES-128, with a 128-bit tag and
// no associated data. One OCB object seals and opens every datagram of a
// session; it never changes after NewOCB and may be used from any number of
// threads at once without outside locking.
//
// Three engines compute the same function: the processor's AES-NI
// instructions eight blocks at a time, VAES with AVX-512 sixteen blocks at a
// time, and OpenSSL's AES-128-ECB for processors with neither. NewOCB picks
// the fastest the processor has; tests and benchmarks may name one.
#ifndef VESK_OCB_H_
#define VESK_OCB_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "vesk/base.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_cipher_st EVP_CIPHER;

namespace vesk {

inline constexpr std::size_t kOcbKeySize = 16;
inline constexpr std::size_t kOcbTagSize = 16;
inline constexpr std::size_t kOcbMaxNonceSize = 15;

class OCB;
namespace ocbk {
struct KeyMaterial;
}

enum class OcbEngine { kAuto, kEvp, kAesNi, kVaes };

// "evp", "aesni", "vaes" ("auto" for kAuto).
const char* OcbEngineName(OcbEngine e);
// Whether this processor can run engine e (kAuto and kEvp always can).
bool OcbEngineSupported(OcbEngine e);

// Builds the cipher for a 16-byte key. Any other length gives the error
// "ocb: key must be 16 bytes, got N"; an engine the processor lacks gives
// "ocb: engine NAME not supported by this processor".
Result<std::unique_ptr<OCB>> NewOCB(ByteView key, OcbEngine engine = OcbEngine::kAuto);

class OCB {
 public:
  ~OCB();
  OCB(const OCB&) = delete;
  OCB& operator=(const OCB&) = delete;

  // Returns the ciphertext followed by the 16-byte tag (len(plaintext) + 16
  // bytes). A nonce over 15 bytes is a programming error and stops the
  // process. Messages of 2^32 full blocks or more are refused with an empty
  // result; no datagram comes near that.
  Bytes Encrypt(ByteView nonce, ByteView plaintext) const;

  // Encrypt, appending the ciphertext and tag to out instead of returning a
  // new string. Returns false (out unchanged) where Encrypt returns empty.
  bool EncryptAppend(ByteView nonce, ByteView plaintext, Bytes& out) const;

  // Returns the plaintext, or an empty result when the input is shorter than
  // a tag or does not authenticate. No byte of an unauthenticated plaintext
  // ever leaves this function.
  Bytes Decrypt(ByteView nonce, ByteView ciphertextAndTag) const;

  // Decrypt into out (replacing its contents, keeping its capacity). Returns
  // false, with out empty, where Decrypt returns empty.
  bool DecryptTo(ByteView nonce, ByteView ciphertextAndTag, Bytes& out) const;

  // The engine this object runs on (never kAuto).
  OcbEngine engine() const { return engine_; }

 private:
  class Lease;

  // A pair of keyed AES-128-ECB contexts (forward and inverse). An
  // EVP_CIPHER_CTX is not safe to share between threads, so each call leases
  // a pair of its own: a free slot of a small pool when one is free (a single
  // atomic flag, never a wait), else a copy made from the untouched templates.
  struct Slot {
    std::atomic_flag busy;
    EVP_CIPHER_CTX* enc = nullptr;
    EVP_CIPHER_CTX* dec = nullptr;
  };
  static constexpr std::size_t kSlots = 4;

  OCB();
  friend Result<std::unique_ptr<OCB>> NewOCB(ByteView key, OcbEngine engine);

  // Offset_0 for a nonce, as two big-endian halves. Stops the process for a
  // nonce over 15 bytes; false only if the block cipher fails. enc is used
  // only by the EVP engine.
  bool initOffset(ByteView nonce, EVP_CIPHER_CTX* enc, std::uint64_t offset[2]) const;
  // Computes and caches the stretch on a cache miss.
  bool newStretch(std::uint64_t t0, std::uint64_t t1, EVP_CIPHER_CTX* enc,
                  std::uint64_t stretch[3]) const;
  bool encryptEvp(const std::uint64_t offset0[2], ByteView plaintext, Bytes& result, EVP_CIPHER_CTX* enc) const;
  bool decryptEvp(const std::uint64_t offset0[2], ByteView c, std::size_t len, Bytes& plain,
                  const Lease& lease) const;

  // Ktop depends only on the nonce without its last six bits, so a session's
  // consecutive datagrams share it (RFC 7253, section 4.2). A few recent
  // stretches, each under a sequence lock: readers never wait, a writer that
  // finds an entry busy just skips caching. Every word is atomic, so a torn
  // read is detected by the version and never a data race.
  struct alignas(64) StretchEntry {
    std::atomic<std::uint64_t> version{0};  // odd while written; 0: empty
    std::atomic<std::uint64_t> top[2] = {0, 0};
    std::atomic<std::uint64_t> stretch[3] = {0, 0, 0};
  };
  static constexpr std::size_t kStretchEntries = 4;
  static_assert((kStretchEntries & (kStretchEntries - 1)) == 0);
  bool cachedStretch(std::uint64_t t0, std::uint64_t t1, std::uint64_t stretch[3]) const;
  void cacheStretch(std::uint64_t t0, std::uint64_t t1, const std::uint64_t stretch[3]) const;

  OcbEngine engine_ = OcbEngine::kEvp;
  // Round keys (AES engines), L values and their prefix sums; wiped on
  // destruction.
  std::unique_ptr<ocbk::KeyMaterial> km_;

  // The EVP engine's contexts; unused by the others.
  EVP_CIPHER_CTX* encTemplate_ = nullptr;
  EVP_CIPHER_CTX* decTemplate_ = nullptr;
  mutable std::array<Slot, kSlots> slots_{};
  mutable std::array<StretchEntry, kStretchEntries> stretchCache_{};
};

}  // namespace vesk

#endif  // VESK_OCB_H_
