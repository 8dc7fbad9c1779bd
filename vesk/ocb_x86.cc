// OCB over the x86-64 AES instructions: one engine on AES-NI, eight blocks in
// flight, and one on VAES with AVX-512, sixteen blocks in four registers and a
// masked tail. Each function carries its own target attribute, so the rest of
// the library builds for the baseline processor and these run only where
// CPUID says they may.
//
// Nothing here branches on or indexes by secret data: the L table is indexed
// by block number, lengths are public, and the tag comparison is one vector
// compare.
#include "vesk/ocb_kernels.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <bit>
#include <cstring>

namespace vesk::ocbk {

#if !defined(__x86_64__)

bool HasAesNi() { return false; }
bool HasVaesAvx512() { return false; }

#else

namespace {

struct Features {
  bool aesni = false;
  bool vaes = false;
};

// XCR0 bits for the SSE, AVX, opmask and both upper ZMM register states: the
// operating system saves them all, so AVX-512 code may run.
constexpr std::uint32_t kZmmStateBits = 0xe6;

Features detect() {
  Features f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
  const bool aes = (c & (1u << 25)) != 0;
  const bool sse41 = (c & (1u << 19)) != 0;
  const bool osxsave = (c & (1u << 27)) != 0;
  f.aesni = aes && sse41;
  if (!f.aesni || !osxsave || __get_cpuid_max(0, nullptr) < 7) return f;
  __cpuid_count(7, 0, a, b, c, d);
  const bool avx512f = (b & (1u << 16)) != 0;
  const bool avx512bw = (b & (1u << 30)) != 0;
  const bool avx512vl = (b & (1u << 31)) != 0;
  const bool vaes = (c & (1u << 9)) != 0;
  if (!(avx512f && avx512bw && avx512vl && vaes)) return f;
  std::uint32_t xlo = 0, xhi = 0;
  __asm__("xgetbv" : "=a"(xlo), "=d"(xhi) : "c"(0));
  f.vaes = (xlo & kZmmStateBits) == kZmmStateBits;
  return f;
}

const Features& features() {
  static const Features f = detect();  // read once; never written again
  return f;
}

}  // namespace

bool HasAesNi() { return features().aesni; }
bool HasVaesAvx512() { return features().vaes; }

#define VESK_AESNI __attribute__((target("aes,sse4.1")))
#define VESK_AESNI_INLINE __attribute__((target("aes,sse4.1"), always_inline)) inline
#define VESK_VAES __attribute__((target("aes,sse4.1,avx2,avx512f,avx512bw,avx512vl,vaes")))
#define VESK_VAES_INLINE \
  __attribute__((target("aes,sse4.1,avx2,avx512f,avx512bw,avx512vl,vaes"), always_inline)) inline

namespace {

using V = __m128i;

VESK_AESNI_INLINE V ld(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
VESK_AESNI_INLINE void st(std::uint8_t* p, V v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
VESK_AESNI_INLINE V xr(V a, V b) { return _mm_xor_si128(a, b); }
// Straight from the two registers: built with a set intrinsic, GCC goes
// through two 8-byte stores and a 16-byte load, which cannot forward.
VESK_AESNI_INLINE V offsetVec(Offset o) {
  const V v = _mm_cvtsi64_si128(static_cast<long long>(__builtin_bswap64(o.hi)));
  return _mm_insert_epi64(v, static_cast<long long>(__builtin_bswap64(o.lo)), 1);
}

VESK_AESNI_INLINE void loadKeys(const std::uint8_t (*keys)[16], V* k) {
  for (int r = 0; r <= kRounds; ++r) k[r] = ld(keys[r]);
}

// N blocks through the cipher side by side, so that the latency of one
// round hides behind the others.
template <int N>
VESK_AESNI_INLINE void encN(V* b, const V* k) {
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j) b[j] = xr(b[j], k[0]);
  for (int r = 1; r < kRounds; ++r) {
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) b[j] = _mm_aesenc_si128(b[j], k[r]);
  }
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j) b[j] = _mm_aesenclast_si128(b[j], k[kRounds]);
}

// N blocks through the inverse cipher and M through the forward one, in the
// same rounds.
template <int N, int M>
VESK_AESNI_INLINE void decNencM(V* b, const V* dk, V* e, const V* k) {
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j) b[j] = xr(b[j], dk[0]);
#pragma GCC unroll 2
  for (int j = 0; j < M; ++j) e[j] = xr(e[j], k[0]);
  for (int r = 1; r < kRounds; ++r) {
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) b[j] = _mm_aesdec_si128(b[j], dk[r]);
#pragma GCC unroll 2
    for (int j = 0; j < M; ++j) e[j] = _mm_aesenc_si128(e[j], k[r]);
  }
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j) b[j] = _mm_aesdeclast_si128(b[j], dk[kRounds]);
#pragma GCC unroll 2
  for (int j = 0; j < M; ++j) e[j] = _mm_aesenclast_si128(e[j], k[kRounds]);
}

// Offsets of blocks i+1..i+8 for i a multiple of eight: within such a group
// ntz runs 0,1,0,2,0,1,0 and only the eighth needs the table.
VESK_AESNI_INLINE void offsets8(const KeyMaterial& km, V o, std::size_t i, V* off) {
  const V l0 = ld(km.l[0]), l1 = ld(km.l[1]), l2 = ld(km.l[2]);
  off[0] = xr(o, l0);
  off[1] = xr(off[0], l1);
  off[2] = xr(off[1], l0);
  off[3] = xr(off[2], l2);
  off[4] = xr(off[3], l0);
  off[5] = xr(off[4], l1);
  off[6] = xr(off[5], l0);
  off[7] = xr(off[6], ld(km.l[std::countr_zero(i + 8)]));
}

// Tables for a partial block of rem bytes (1 to 15), each read as 16 bytes
// from offset 16 - rem: a shuffle that brings the last rem bytes of a block
// to its front and zeroes the rest; a mask of the first rem bytes; and the
// one bit of the 10* padding at byte rem. They keep the partial block in a
// register: assembled byte by byte in memory and loaded whole, it would
// stall on a failed store forward.
alignas(64) constexpr std::uint8_t kPartialShuffle[32] = {
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
alignas(64) constexpr std::uint8_t kPartialKeep[32] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
alignas(64) constexpr std::uint8_t kPartialMark[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0x80};

// The plaintext's partial block, zero past rem, from a message of len bytes.
VESK_AESNI_INLINE V loadPartial(const std::uint8_t* in, std::size_t len, std::size_t rem) {
  if (len >= 16) return _mm_shuffle_epi8(ld(in + len - 16), ld(kPartialShuffle + 16 - rem));
  alignas(16) std::uint8_t b[16] = {};  // a message shorter than a block
  std::memcpy(b, in, rem);
  return ld(b);
}

// A partial block padded with 10*: the form the checksum takes.
VESK_AESNI_INLINE V padPartial(V bytes, std::size_t rem) {
  return _mm_or_si128(bytes, ld(kPartialMark + 16 - rem));
}

// The ends of the AES-NI engine. Sealing: the partial block is the plaintext
// under its pad (E(Offset_*)), and the tag follows the ciphertext. The
// partial block is stored whole: the tag then overwrites its bytes past rem.
VESK_AESNI_INLINE void finishSeal(V partial, V pad, V tag, std::uint8_t* out, std::size_t full,
                                  std::size_t rem) {
  if (rem != 0) st(out + 16 * full, xr(partial, pad));
  st(out + 16 * full + rem, tag);
}

// Opening: the partial block under its pad joins the checksum, and the tag
// computed from it all is compared with the one received. in holds the
// ciphertext and then the tag, so a whole block can be read at the partial
// block.
VESK_AESNI_INLINE bool finishOpen(const KeyMaterial& km, const V* k, V pad, V o, V sum,
                                  const std::uint8_t* in, std::uint8_t* out, std::size_t full,
                                  std::size_t rem) {
  if (rem != 0) {
    const V pt = _mm_and_si128(xr(ld(in + 16 * full), pad), ld(kPartialKeep + 16 - rem));
    alignas(16) std::uint8_t b[16];
    st(b, pt);
    std::memcpy(out + 16 * full, b, rem);
    sum = xr(sum, padPartial(pt, rem));
  }
  V t[1] = {xr(xr(sum, o), ld(km.lDollar))};
  encN<1>(t, k);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(t[0], ld(in + 16 * full + rem))) == 0xffff;
}

}  // namespace

#define EXPAND_STEP(i, rcon)                                              \
  do {                                                                    \
    V gen = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k, rcon), 0xff); \
    k = xr(k, _mm_slli_si128(k, 4));                                      \
    k = xr(k, _mm_slli_si128(k, 4));                                      \
    k = xr(k, _mm_slli_si128(k, 4));                                      \
    k = xr(k, gen);                                                       \
    st(km.enc[i], k);                                                     \
  } while (0)

VESK_AESNI void ExpandKeyAesNi(const std::uint8_t* key, KeyMaterial& km) {
  V k = ld(key);
  st(km.enc[0], k);
  EXPAND_STEP(1, 0x01);
  EXPAND_STEP(2, 0x02);
  EXPAND_STEP(3, 0x04);
  EXPAND_STEP(4, 0x08);
  EXPAND_STEP(5, 0x10);
  EXPAND_STEP(6, 0x20);
  EXPAND_STEP(7, 0x40);
  EXPAND_STEP(8, 0x80);
  EXPAND_STEP(9, 0x1b);
  EXPAND_STEP(10, 0x36);
  // The equivalent inverse cipher: the round keys in reverse order, the
  // middle ones through InvMixColumns.
  st(km.dec[0], ld(km.enc[kRounds]));
  for (int r = 1; r < kRounds; ++r) st(km.dec[r], _mm_aesimc_si128(ld(km.enc[kRounds - r])));
  st(km.dec[kRounds], ld(km.enc[0]));
}
#undef EXPAND_STEP

VESK_AESNI void EncryptBlockAesNi(const KeyMaterial& km, const std::uint8_t* in,
                                  std::uint8_t* out) {
  V k[kRounds + 1];
  loadKeys(km.enc, k);
  V b[1] = {ld(in)};
  encN<1>(b, k);
  st(out, b[0]);
}

VESK_AESNI void SealAesNi(const KeyMaterial& km, Offset offset0,
                          const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  V k[kRounds + 1];
  loadKeys(km.enc, k);
  const std::size_t full = len / 16, rem = len % 16;
  V o = offsetVec(offset0);
  V sum = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 8 <= full; i += 8) {
    V off[8], b[8];
    offsets8(km, o, i, off);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      const V p = ld(in + 16 * (i + j));
      sum = xr(sum, p);
      b[j] = xr(p, off[j]);
    }
    encN<8>(b, k);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) st(out + 16 * (i + j), xr(b[j], off[j]));
    o = off[7];
  }

  // The last few full blocks, the pad input of a partial block and the tag
  // input are all known now: one more batch (two when they overflow it).
  // Filled with a register rather than zeroed: GCC zeroes arrays this size
  // with rep stos, whose start-up costs more than the rounds.
  V off[8], b[9];
  for (V& x : off) x = o;
  for (V& x : b) x = o;
  int n = 0;
  const std::size_t tailStart = i;
  for (; i < full; ++i, ++n) {
    o = xr(o, ld(km.l[std::countr_zero(i + 1)]));
    const V p = ld(in + 16 * i);
    sum = xr(sum, p);
    off[n] = o;
    b[n] = xr(p, o);
  }
  const int nFull = n;
  V partial = _mm_setzero_si128();
  if (rem != 0) {
    o = xr(o, ld(km.lStar));
    partial = loadPartial(in, len, rem);
    sum = xr(sum, padPartial(partial, rem));
    b[n++] = o;
  }
  b[n++] = xr(xr(sum, o), ld(km.lDollar));
  if (n <= 2) {
    encN<2>(b, k);
  } else if (n <= 4) {
    encN<4>(b, k);
  } else {
    encN<8>(b, k);
    if (n > 8) encN<1>(b + 8, k);
  }

  for (int j = 0; j < nFull; ++j) st(out + 16 * (tailStart + j), xr(b[j], off[j]));
  finishSeal(partial, b[nFull], b[n - 1], out, full, rem);
}

VESK_AESNI bool OpenAesNi(const KeyMaterial& km, Offset offset0,
                          const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  V k[kRounds + 1], dk[kRounds + 1];
  loadKeys(km.enc, k);
  loadKeys(km.dec, dk);
  const std::size_t full = len / 16, rem = len % 16;
  V o = offsetVec(offset0);
  V sum = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 8 <= full; i += 8) {
    V off[8], b[8];
    offsets8(km, o, i, off);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) b[j] = xr(ld(in + 16 * (i + j)), off[j]);
    decNencM<8, 0>(b, dk, nullptr, k);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      const V p = xr(b[j], off[j]);
      sum = xr(sum, p);
      st(out + 16 * (i + j), p);
    }
    o = off[7];
  }

  // The last full blocks and the partial block's pad in one batch.
  V off[8], b[8], pad[1] = {o};  // not zeroed: see SealAesNi
  for (V& x : off) x = o;
  for (V& x : b) x = o;
  int n = 0;
  const std::size_t tailStart = i;
  for (; i < full; ++i, ++n) {
    o = xr(o, ld(km.l[std::countr_zero(i + 1)]));
    off[n] = o;
    b[n] = xr(ld(in + 16 * i), o);
  }
  if (rem != 0) {
    o = xr(o, ld(km.lStar));
    pad[0] = o;
  }
  if (n <= 2) {
    decNencM<2, 1>(b, dk, pad, k);
  } else if (n <= 4) {
    decNencM<4, 1>(b, dk, pad, k);
  } else {
    decNencM<8, 1>(b, dk, pad, k);
  }
  for (int j = 0; j < n; ++j) {
    const V p = xr(b[j], off[j]);
    sum = xr(sum, p);
    st(out + 16 * (tailStart + j), p);
  }
  return finishOpen(km, k, pad[0], o, sum, in, out, full, rem);
}

// ---- VAES with AVX-512 ---------------------------------------------------------

// GCC 12 reports the undefined upper lanes that some AVX-512 intrinsics start
// from as uninitialised; they are overwritten by design.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

using Z = __m512i;

VESK_VAES_INLINE Z zld(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
VESK_VAES_INLINE void zst(std::uint8_t* p, Z v) { _mm512_storeu_si512(p, v); }
VESK_VAES_INLINE Z zxr(Z a, Z b) { return _mm512_xor_si512(a, b); }
VESK_VAES_INLINE Z zload(const std::uint8_t* p) { return _mm512_load_si512(p); }
VESK_VAES_INLINE Z bcast(V v) { return _mm512_broadcast_i32x4(v); }

VESK_VAES_INLINE V fold(Z z) {
  const V a = xr(_mm512_castsi512_si128(z), _mm512_extracti32x4_epi32(z, 1));
  return xr(a, xr(_mm512_extracti32x4_epi32(z, 2), _mm512_extracti32x4_epi32(z, 3)));
}

// N registers of four blocks and M single blocks through the cipher (or, for
// the registers, the inverse cipher) in the same rounds.
template <bool kDecrypt, int N, int M>
VESK_VAES_INLINE void vaesRounds(Z* z, const std::uint8_t (*wide)[64], V* y, const V* k) {
#pragma GCC unroll 4
  for (int j = 0; j < N; ++j) z[j] = zxr(z[j], zload(wide[0]));
#pragma GCC unroll 2
  for (int j = 0; j < M; ++j) y[j] = xr(y[j], k[0]);
  for (int r = 1; r < kRounds; ++r) {
#pragma GCC unroll 4
    for (int j = 0; j < N; ++j) {
      z[j] = kDecrypt ? _mm512_aesdec_epi128(z[j], zload(wide[r])) : _mm512_aesenc_epi128(z[j], zload(wide[r]));
    }
#pragma GCC unroll 2
    for (int j = 0; j < M; ++j) y[j] = _mm_aesenc_si128(y[j], k[r]);
  }
#pragma GCC unroll 4
  for (int j = 0; j < N; ++j) {
    z[j] = kDecrypt ? _mm512_aesdeclast_epi128(z[j], zload(wide[kRounds]))
                    : _mm512_aesenclast_epi128(z[j], zload(wide[kRounds]));
  }
#pragma GCC unroll 2
  for (int j = 0; j < M; ++j) y[j] = _mm_aesenclast_si128(y[j], k[kRounds]);
}

// The byte masks of the first `blocks` blocks (below sixteen) across four
// registers.
inline void tailMasks(std::size_t blocks, __mmask64* m) {
  for (std::size_t q = 0; q < 4; ++q) {
    const std::size_t have = 16 * blocks > 64 * q ? 16 * blocks - 64 * q : 0;
    m[q] = have >= 64 ? ~__mmask64{0} : ((__mmask64{1} << have) - 1);
  }
}

// Offsets of sixteen blocks that start at i, a multiple of sixteen. The
// sixteenth block's L depends on i; the table holds L[ntz(16)] = L[4] there.
VESK_VAES_INLINE void offsets16(const KeyMaterial& km, const Z* pz, V o, std::size_t i, Z* off) {
  const Z ob = bcast(o);
  for (std::size_t q = 0; q < 4; ++q) off[q] = zxr(ob, pz[q]);
  const V fix = xr(ld(km.l[4]), ld(km.l[std::countr_zero(i + 16)]));
  off[3] = zxr(off[3], _mm512_inserti32x4(_mm512_setzero_si512(), fix, 3));
}

// The rounds for the first `regs` registers (0 to 4) and M single blocks:
// only the registers that hold blocks go through them.
template <bool kDecrypt, int M>
VESK_VAES_INLINE void vaesRoundsFor(std::size_t regs, Z* z, const std::uint8_t (*wide)[64], V* y,
                                    const V* k) {
  switch (regs) {
    case 0: vaesRounds<kDecrypt, 0, M>(nullptr, wide, y, k); break;
    case 1: vaesRounds<kDecrypt, 1, M>(z, wide, y, k); break;
    case 2: vaesRounds<kDecrypt, 2, M>(z, wide, y, k); break;
    case 3: vaesRounds<kDecrypt, 3, M>(z, wide, y, k); break;
    default: vaesRounds<kDecrypt, 4, M>(z, wide, y, k); break;
  }
}

// The last r full blocks (fewer than sixteen) at `in`, from offset o: their
// byte masks, offsets and input, zero past the message. Returns the offset
// of the last of them.
VESK_VAES_INLINE V loadTail(const KeyMaterial& km, const Z* pz, V o, const std::uint8_t* in,
                            std::size_t r, __mmask64* m, Z* off, Z* x) {
  tailMasks(r, m);
  const Z ob = bcast(o);
  for (std::size_t q = 0; q < 4; ++q) {
    off[q] = zxr(ob, pz[q]);
    x[q] = m[q] != 0 ? _mm512_maskz_loadu_epi8(m[q], in + 64 * q) : _mm512_setzero_si512();
  }
  return r != 0 ? xr(o, ld(km.prefix[r - 1])) : o;
}

// The partial block in registers: byte masks load and store exactly its
// bytes, so nothing goes through a stack buffer and back.
VESK_VAES_INLINE __mmask16 bytesMask(std::size_t rem) {
  return static_cast<__mmask16>((1u << rem) - 1);
}
// The partial block padded with 10*, from its bytes (zero past rem).
VESK_VAES_INLINE V padded(V bytes, std::size_t rem) {
  return _mm_mask_mov_epi8(bytes, static_cast<__mmask16>(1u << rem), _mm_set1_epi8(-128));
}

}  // namespace

VESK_VAES void SealVaes(const KeyMaterial& km, Offset offset0,
                        const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  V k[kRounds + 1];
  loadKeys(km.enc, k);
  const auto kz = km.encWide;
  Z pz[4];
  for (std::size_t q = 0; q < 4; ++q) pz[q] = zld(km.prefix[4 * q]);
  const std::size_t full = len / 16, rem = len % 16;
  V o = offsetVec(offset0);
  Z sum = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + 16 <= full; i += 16) {
    Z off[4], b[4];
    offsets16(km, pz, o, i, off);
#pragma GCC unroll 4
    for (std::size_t q = 0; q < 4; ++q) {
      const Z p = zld(in + 16 * i + 64 * q);
      sum = zxr(sum, p);
      b[q] = zxr(p, off[q]);
    }
    vaesRounds<false, 4, 0>(b, kz, nullptr, k);
#pragma GCC unroll 4
    for (std::size_t q = 0; q < 4; ++q) zst(out + 16 * i + 64 * q, zxr(b[q], off[q]));
    o = _mm512_extracti32x4_epi32(off[3], 3);
  }

  // Fewer than sixteen full blocks remain: masked loads and stores, and the
  // pad and tag inputs as two more blocks in the same rounds.
  const std::size_t r = full - i;
  __mmask64 m[4];
  Z off[4], b[4];
  o = loadTail(km, pz, o, in + 16 * i, r, m, off, b);
  for (std::size_t q = 0; q < 4; ++q) {
    sum = zxr(sum, b[q]);
    b[q] = zxr(b[q], off[q]);
  }
  V sum1 = fold(sum);
  V y[2] = {};
  const __mmask16 pm = bytesMask(rem);
  const V partial = _mm_maskz_loadu_epi8(pm, in + 16 * full);
  if (rem != 0) {
    o = xr(o, ld(km.lStar));
    sum1 = xr(sum1, padded(partial, rem));
    y[0] = o;
  }
  y[1] = xr(xr(sum1, o), ld(km.lDollar));
  vaesRoundsFor<false, 2>((r + 3) / 4, b, kz, y, k);
  if (r != 0) {
    for (std::size_t q = 0; q < 4; ++q) {
      if (m[q] != 0) _mm512_mask_storeu_epi8(out + 16 * i + 64 * q, m[q], zxr(b[q], off[q]));
    }
  }
  _mm_mask_storeu_epi8(out + 16 * full, pm, xr(partial, y[0]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * full + rem), y[1]);
}

VESK_VAES bool OpenVaes(const KeyMaterial& km, Offset offset0,
                        const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  V k[kRounds + 1];
  loadKeys(km.enc, k);
  const auto dkz = km.decWide;
  Z pz[4];
  for (std::size_t q = 0; q < 4; ++q) pz[q] = zld(km.prefix[4 * q]);
  const std::size_t full = len / 16, rem = len % 16;
  V o = offsetVec(offset0);
  Z sum = _mm512_setzero_si512();
  std::size_t i = 0;
  for (; i + 16 <= full; i += 16) {
    Z off[4], b[4];
    offsets16(km, pz, o, i, off);
#pragma GCC unroll 4
    for (std::size_t q = 0; q < 4; ++q) b[q] = zxr(zld(in + 16 * i + 64 * q), off[q]);
    vaesRounds<true, 4, 0>(b, dkz, nullptr, k);
#pragma GCC unroll 4
    for (std::size_t q = 0; q < 4; ++q) {
      const Z p = zxr(b[q], off[q]);
      sum = zxr(sum, p);
      zst(out + 16 * i + 64 * q, p);
    }
    o = _mm512_extracti32x4_epi32(off[3], 3);
  }

  const std::size_t r = full - i;
  __mmask64 m[4];
  Z off[4], b[4];
  o = loadTail(km, pz, o, in + 16 * i, r, m, off, b);
  for (std::size_t q = 0; q < 4; ++q) b[q] = zxr(b[q], off[q]);
  V pad[1] = {};
  if (rem != 0) {
    o = xr(o, ld(km.lStar));
    pad[0] = o;
  }
  vaesRoundsFor<true, 1>((r + 3) / 4, b, dkz, pad, k);
  if (r != 0) {
    for (std::size_t q = 0; q < 4; ++q) {
      // Lanes past the message decrypt to garbage: keep them out of the sum.
      const Z p = _mm512_maskz_mov_epi8(m[q], zxr(b[q], off[q]));
      sum = zxr(sum, p);
      if (m[q] != 0) _mm512_mask_storeu_epi8(out + 16 * i + 64 * q, m[q], p);
    }
  }
  V sum1 = fold(sum);
  if (rem != 0) {
    const __mmask16 pm = bytesMask(rem);
    const V pt = _mm_maskz_mov_epi8(pm, xr(_mm_maskz_loadu_epi8(pm, in + 16 * full), pad[0]));
    _mm_mask_storeu_epi8(out + 16 * full, pm, pt);
    sum1 = xr(sum1, padded(pt, rem));
  }
  V t[1] = {xr(xr(sum1, o), ld(km.lDollar))};
  encN<1>(t, k);
  return _mm_cmpeq_epi8_mask(t[0], ld(in + len)) == 0xffff;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif  // __x86_64__

}  // namespace vesk::ocbk
