// Internal to the OCB cipher: the key material every engine reads, and the
// engines that drive the processor's AES instructions directly. Not part of
// the library's interface.
#ifndef VESK_OCB_KERNELS_H_
#define VESK_OCB_KERNELS_H_

#include <cstddef>
#include <cstdint>

namespace vesk::ocbk {

inline constexpr int kRounds = 10;  // AES-128

// Everything derived from the key. Read-only once built, so any number of
// threads may seal and open with it at once.
struct KeyMaterial {
  // AES-128 round keys, and the round keys of the equivalent inverse cipher.
  alignas(64) std::uint8_t enc[kRounds + 1][16];
  alignas(16) std::uint8_t dec[kRounds + 1][16];
  alignas(16) std::uint8_t lStar[16];
  alignas(16) std::uint8_t lDollar[16];
  alignas(16) std::uint8_t l[32][16];
  // prefix[k] = L[ntz(1)] ^ ... ^ L[ntz(k+1)] for k = 0..15. Within a group of
  // sixteen blocks that starts at a multiple of sixteen, block j (1-based)
  // has offset Offset_start ^ prefix[j-1] for every j below sixteen.
  alignas(64) std::uint8_t prefix[16][16];
  // The round keys repeated across a 512-bit register, so that the VAES
  // rounds read them straight from memory (filled for that engine only).
  alignas(64) std::uint8_t encWide[kRounds + 1][64];
  alignas(64) std::uint8_t decWide[kRounds + 1][64];
};

// Offset_0 as two big-endian halves (hi holds its first eight bytes), passed
// in registers: built in memory, it would be read back at once through a
// stalled store.
struct Offset {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
};

// What the processor offers, read once from CPUID (and XGETBV for the
// AVX-512 register state).
bool HasAesNi();
bool HasVaesAvx512();

#if defined(__x86_64__)
// Fills enc and dec from a 16-byte key. Needs AES-NI.
void ExpandKeyAesNi(const std::uint8_t* key, KeyMaterial& km);
// out = E(in) for one block.
void EncryptBlockAesNi(const KeyMaterial& km, const std::uint8_t* in, std::uint8_t* out);

// Seal: writes len bytes of ciphertext and then the 16-byte tag to out,
// starting from Offset_0. Open: in holds len bytes of ciphertext and then the
// 16-byte tag; writes len bytes of plaintext to out and returns whether the
// tag matches; out holds garbage when it does not.
void SealAesNi(const KeyMaterial& km, Offset offset0, const std::uint8_t* in,
               std::size_t len, std::uint8_t* out);
bool OpenAesNi(const KeyMaterial& km, Offset offset0, const std::uint8_t* in,
               std::size_t len, std::uint8_t* out);
void SealVaes(const KeyMaterial& km, Offset offset0, const std::uint8_t* in,
              std::size_t len, std::uint8_t* out);
bool OpenVaes(const KeyMaterial& km, Offset offset0, const std::uint8_t* in,
              std::size_t len, std::uint8_t* out);
#endif

}  // namespace vesk::ocbk

#endif  // VESK_OCB_KERNELS_H_
