// OCB authenticated encryption (RFC 7253) over AES-128, with a 128-bit tag and
// no associated data. One OCB object seals and opens every datagram of a
// session; it never changes after NewOCB and may be used from any number of
// threads at once without outside locking.
#ifndef VESK_OCB_H_
#define VESK_OCB_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "vesk/base.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_cipher_st EVP_CIPHER;

namespace vesk {

inline constexpr std::size_t kOcbKeySize = 16;
inline constexpr std::size_t kOcbTagSize = 16;
inline constexpr std::size_t kOcbMaxNonceSize = 15;

class OCB;

// Builds the cipher for a 16-byte key. Any other length gives the error
// "ocb: key must be 16 bytes, got N".
Result<std::unique_ptr<OCB>> NewOCB(ByteView key);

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

 private:
  using Block = std::array<std::uint8_t, 16>;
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

  OCB() = default;
  friend Result<std::unique_ptr<OCB>> NewOCB(ByteView key);

  // Stops the process for a nonce over 15 bytes; empty only if the block
  // cipher fails.
  std::optional<Block> initOffset(ByteView nonce, EVP_CIPHER_CTX* enc) const;

  EVP_CIPHER_CTX* encTemplate_ = nullptr;
  EVP_CIPHER_CTX* decTemplate_ = nullptr;
  mutable std::array<Slot, kSlots> slots_{};

  Block lStar_{};
  Block lDollar_{};
  std::array<Block, 32> l_{};
};

}  // namespace vesk

#endif  // VESK_OCB_H_
