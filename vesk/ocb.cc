#include "vesk/ocb.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vesk/ocb_kernels.h"

namespace vesk {
namespace {

using Block = std::array<std::uint8_t, 16>;

// A block held in two registers. The offset and checksum chains run through
// every block of a message; kept as values they never touch memory.
// A vector type maps to one SIMD register on both x86-64 and arm64.
typedef std::uint64_t B128 __attribute__((vector_size(16)));
inline B128 load(const std::uint8_t* p) {
  B128 v;
  std::memcpy(&v, p, 16);
  return v;
}
inline void store(std::uint8_t* p, B128 v) { std::memcpy(p, &v, 16); }

// Offset_0 from its two big-endian halves, straight into a register.
inline B128 offsetBlock(const std::uint64_t w[2]) {
  if constexpr (std::endian::native == std::endian::little) {
    return B128{__builtin_bswap64(w[0]), __builtin_bswap64(w[1])};
  } else {
    return B128{w[0], w[1]};
  }
}

enum class Sum { kNone, kInput, kOutput };

// dst_i = src_i ^ Offset_i for blocks i = 1..n (in place when dst == src),
// where Offset_i = Offset_{i-1} ^ L[ntz(i)] and Offset_0 = start. Returns the
// last offset; folds the input or output blocks into *checksum as asked.
// Eight blocks at a time: within such a group ntz(i) runs 0,1,0,2,0,1,0,
// so only the eighth offset needs a table lookup, and the stores of one
// group do not wait on each other.
template <Sum kSum>
B128 applyOffsets(const std::uint8_t (*l)[16], const std::uint8_t* src,
                  std::uint8_t* dst, std::size_t n, B128 start, B128* checksum) {
  const B128 l0 = load(l[0]), l1 = load(l[1]), l2 = load(l[2]);
  B128 o = start;
  B128 sum = {0, 0};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    B128 in[8], off[8];
    for (int j = 0; j < 8; ++j) in[j] = load(src + 16 * (i + j));
    off[0] = o ^ l0;
    off[1] = off[0] ^ l1;
    off[2] = off[1] ^ l0;
    off[3] = off[2] ^ l2;
    off[4] = off[3] ^ l0;
    off[5] = off[4] ^ l1;
    off[6] = off[5] ^ l0;
    off[7] = off[6] ^ load(l[std::countr_zero(i + 8)]);
    B128 out[8];
    for (int j = 0; j < 8; ++j) out[j] = in[j] ^ off[j];
    for (int j = 0; j < 8; ++j) store(dst + 16 * (i + j), out[j]);
    if constexpr (kSum == Sum::kInput) {
      sum ^= ((in[0] ^ in[1]) ^ (in[2] ^ in[3])) ^ ((in[4] ^ in[5]) ^ (in[6] ^ in[7]));
    } else if constexpr (kSum == Sum::kOutput) {
      sum ^= ((out[0] ^ out[1]) ^ (out[2] ^ out[3])) ^ ((out[4] ^ out[5]) ^ (out[6] ^ out[7]));
    }
    o = off[7];
  }
  for (; i < n; ++i) {
    o ^= load(l[std::countr_zero(i + 1)]);
    const B128 in = load(src + 16 * i);
    const B128 out = in ^ o;
    store(dst + 16 * i, out);
    if constexpr (kSum == Sum::kInput) sum ^= in;
    if constexpr (kSum == Sum::kOutput) sum ^= out;
  }
  if constexpr (kSum != Sum::kNone) *checksum ^= sum;
  return o;
}

// Doubling in GF(2^128): shift left one bit, and fold the bit shifted out
// back in as 0x87. The fold is masked, not branched on: L values are secret.
void gfDouble(const std::uint8_t* b, std::uint8_t* r) {
  const auto reduce = static_cast<std::uint8_t>(0x87 & (0u - (b[0] >> 7)));
  for (int i = 0; i < 15; ++i) r[i] = static_cast<std::uint8_t>((b[i] << 1) | (b[i + 1] >> 7));
  r[15] = static_cast<std::uint8_t>((b[15] << 1) ^ reduce);
}

// One ECB pass over whole blocks, in place or not. inl is split so that the
// int length of the EVP interface never overflows.
bool ecb(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  while (len > 0) {
    const std::size_t n = len < kChunk ? len : kChunk;
    int outl = 0;
    if (EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(outl) != n) {
      return false;
    }
    out += n;
    in += n;
    len -= n;
  }
  return true;
}

Error opensslError(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return Error(std::string("ocb: ") + what + ": " + buf);
}

EVP_CIPHER_CTX* newKeyedContext(const EVP_CIPHER* cipher, ByteView key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_CipherInit_ex2(ctx, cipher, key.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

EVP_CIPHER_CTX* copyContext(const EVP_CIPHER_CTX* from) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx != nullptr && EVP_CIPHER_CTX_copy(ctx, from) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    ctx = nullptr;
  }
  return ctx;
}

// A message needs l[ntz(i)] for every block index i; the table covers
// indices below 2^32.
constexpr std::uint64_t kMaxFullBlocks = (std::uint64_t{1} << 32) - 1;

}  // namespace

// Holds one pair of contexts for the length of one call.
class OCB::Lease {
 public:
  explicit Lease(const OCB& ocb) {
    for (Slot& s : ocb.slots_) {
      if (!s.busy.test_and_set(std::memory_order_acquire)) {
        slot_ = &s;
        enc = s.enc;
        dec = s.dec;
        return;
      }
    }
    // Every slot is in use: more threads than slots are in the cipher at
    // once. Copy the templates, which are only ever read.
    enc = copyContext(ocb.encTemplate_);
    dec = copyContext(ocb.decTemplate_);
  }
  ~Lease() {
    if (slot_ != nullptr) {
      slot_->busy.clear(std::memory_order_release);
    } else {
      EVP_CIPHER_CTX_free(enc);
      EVP_CIPHER_CTX_free(dec);
    }
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  bool ok() const { return enc != nullptr && dec != nullptr; }

  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;

 private:
  Slot* slot_ = nullptr;
};

const char* OcbEngineName(OcbEngine e) {
  switch (e) {
    case OcbEngine::kAuto: return "auto";
    case OcbEngine::kEvp: return "evp";
    case OcbEngine::kAesNi: return "aesni";
    case OcbEngine::kVaes: return "vaes";
  }
  return "unknown";
}

bool OcbEngineSupported(OcbEngine e) {
  switch (e) {
    case OcbEngine::kAuto:
    case OcbEngine::kEvp: return true;
    case OcbEngine::kAesNi: return ocbk::HasAesNi();
    case OcbEngine::kVaes: return ocbk::HasVaesAvx512();
  }
  return false;
}

OCB::OCB() : km_(std::make_unique<ocbk::KeyMaterial>()) {}

Result<std::unique_ptr<OCB>> NewOCB(ByteView key, OcbEngine engine) {
  if (key.size() != kOcbKeySize) {
    return Error("ocb: key must be 16 bytes, got " + std::to_string(key.size()));
  }
  if (engine == OcbEngine::kAuto) {
    engine = OcbEngineSupported(OcbEngine::kVaes)    ? OcbEngine::kVaes
             : OcbEngineSupported(OcbEngine::kAesNi) ? OcbEngine::kAesNi
                                                     : OcbEngine::kEvp;
  }
  if (!OcbEngineSupported(engine)) {
    return Error(std::string("ocb: engine ") + OcbEngineName(engine) +
                 " not supported by this processor");
  }
  std::unique_ptr<OCB> ocb(new OCB());
  ocb->engine_ = engine;
  ocbk::KeyMaterial& km = *ocb->km_;
  if (engine == OcbEngine::kEvp) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    if (cipher == nullptr) return opensslError("fetching AES-128-ECB");
    ocb->encTemplate_ = newKeyedContext(cipher, key, true);
    ocb->decTemplate_ = newKeyedContext(cipher, key, false);
    bool ok = ocb->encTemplate_ != nullptr && ocb->decTemplate_ != nullptr;
    for (OCB::Slot& s : ocb->slots_) {
      if (!ok) break;
      s.enc = copyContext(ocb->encTemplate_);
      s.dec = copyContext(ocb->decTemplate_);
      ok = s.enc != nullptr && s.dec != nullptr;
    }
    EVP_CIPHER_free(cipher);  // the contexts hold their own references
    if (!ok) return opensslError("setting up AES-128");
    if (!ecb(ocb->slots_[0].enc, km.lStar, Block{}.data(), 16)) {
      return opensslError("encrypting");
    }
  } else {
#if defined(__x86_64__)
    ocbk::ExpandKeyAesNi(key.data(), km);
    ocbk::EncryptBlockAesNi(km, Block{}.data(), km.lStar);
#endif
  }

  if (engine == OcbEngine::kVaes) {
    for (int r = 0; r <= ocbk::kRounds; ++r) {
      for (std::size_t q = 0; q < 4; ++q) {
        std::memcpy(km.encWide[r] + 16 * q, km.enc[r], 16);
        std::memcpy(km.decWide[r] + 16 * q, km.dec[r], 16);
      }
    }
  }
  // L_* = E(0^128); L_$ = double(L_*); L_0 = double(L_$); L_i = double(L_{i-1}).
  gfDouble(km.lStar, km.lDollar);
  gfDouble(km.lDollar, km.l[0]);
  for (std::size_t i = 1; i < std::size(km.l); ++i) gfDouble(km.l[i - 1], km.l[i]);
  // prefix[k]: the offset change over blocks 1..k+1 of an aligned group.
  B128 acc = {0, 0};
  for (std::size_t k = 0; k < std::size(km.prefix); ++k) {
    acc ^= load(km.l[std::countr_zero(k + 1)]);
    store(km.prefix[k], acc);
  }
  return ocb;
}

OCB::~OCB() {
  for (Slot& s : slots_) {
    EVP_CIPHER_CTX_free(s.enc);
    EVP_CIPHER_CTX_free(s.dec);
  }
  EVP_CIPHER_CTX_free(encTemplate_);
  EVP_CIPHER_CTX_free(decTemplate_);
  // Round keys, L values and cached stretches are key material.
  OPENSSL_cleanse(km_.get(), sizeof *km_);
  for (StretchEntry& e : stretchCache_) {
    for (auto& w : e.stretch) w.store(0, std::memory_order_relaxed);
  }
}

namespace {

// Consecutive Ktop groups of one direction fall in consecutive entries; the
// nonce's top bits (the direction) move the other direction's aside.
inline std::size_t stretchSlot(std::uint64_t t0, std::uint64_t t1, std::size_t entries) {
  return static_cast<std::size_t>((t1 >> 6) ^ (t1 >> 62) ^ t0) & (entries - 1);
}

}  // namespace

inline bool OCB::cachedStretch(std::uint64_t t0, std::uint64_t t1, std::uint64_t stretch[3]) const {
  const StretchEntry& e = stretchCache_[stretchSlot(t0, t1, kStretchEntries)];
  const std::uint64_t v1 = e.version.load(std::memory_order_acquire);
  const std::uint64_t c0 = e.top[0].load(std::memory_order_relaxed);
  const std::uint64_t c1 = e.top[1].load(std::memory_order_relaxed);
  for (int i = 0; i < 3; ++i) stretch[i] = e.stretch[i].load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  const std::uint64_t v2 = e.version.load(std::memory_order_relaxed);
  return v1 == v2 && v1 != 0 && (v1 & 1) == 0 && c0 == t0 && c1 == t1;
}

void OCB::cacheStretch(std::uint64_t t0, std::uint64_t t1, const std::uint64_t stretch[3]) const {
  StretchEntry& e = stretchCache_[stretchSlot(t0, t1, kStretchEntries)];
  std::uint64_t v = e.version.load(std::memory_order_relaxed);
  if ((v & 1) != 0 || !e.version.compare_exchange_strong(v, v + 1, std::memory_order_relaxed)) {
    return;  // another thread is writing it
  }
  std::atomic_thread_fence(std::memory_order_release);
  e.top[0].store(t0, std::memory_order_relaxed);
  e.top[1].store(t1, std::memory_order_relaxed);
  for (int i = 0; i < 3; ++i) e.stretch[i].store(stretch[i], std::memory_order_relaxed);
  e.version.store(v + 2, std::memory_order_release);
}

bool OCB::newStretch(std::uint64_t t0, std::uint64_t t1, EVP_CIPHER_CTX* enc,
                     std::uint64_t stretch[3]) const {
  std::uint8_t nn[16];
  std::uint8_t ktop[16] = {};
  StoreBE64(nn, t0);
  StoreBE64(nn + 8, t1);
  if (engine_ == OcbEngine::kEvp) {
    if (enc == nullptr || !ecb(enc, ktop, nn, 16)) return false;
  } else {
#if defined(__x86_64__)
    ocbk::EncryptBlockAesNi(*km_, nn, ktop);
#endif
  }
  // Stretch = Ktop || (Ktop[1..64] ^ Ktop[9..72]), as three big-endian words.
  stretch[0] = LoadBE64(ktop);
  stretch[1] = LoadBE64(ktop + 8);
  stretch[2] = stretch[0] ^ ((stretch[0] << 8) | (stretch[1] >> 56));
  OPENSSL_cleanse(ktop, sizeof ktop);
  cacheStretch(t0, t1, stretch);
  return true;
}

// Inlined into every seal and open: the usual case is a cache hit and a
// shift, all in registers.
inline bool OCB::initOffset(ByteView nonce, EVP_CIPHER_CTX* enc, std::uint64_t offset[2]) const {
  const std::size_t n = nonce.size();
  // The nonce block: zeros, a one bit, then the nonce, as two big-endian
  // words.
  std::uint64_t t0 = 0, t1 = 0;
  if (n == 12) {  // the transport's nonces
    std::uint32_t head;
    std::memcpy(&head, nonce.data(), 4);
    if constexpr (std::endian::native == std::endian::little) head = __builtin_bswap32(head);
    t0 = (std::uint64_t{1} << 32) | head;
    t1 = LoadBE64(nonce.data() + 4);
  } else {
    if (n > kOcbMaxNonceSize) {
      (void)std::fputs("ocb: nonce must be <= 15 bytes\n", stderr);
      std::abort();
    }
    std::uint8_t nn[16] = {};
    nn[15 - n] = 0x01;
    if (n > 0) std::memcpy(nn + 16 - n, nonce.data(), n);
    t0 = LoadBE64(nn);
    t1 = LoadBE64(nn + 8);
  }
  const auto bottom = static_cast<unsigned>(t1 & 0x3f);
  t1 &= ~std::uint64_t{0x3f};

  std::uint64_t w[3];
  if (!cachedStretch(t0, t1, w) && !newStretch(t0, t1, enc, w)) return false;

  // The offset is the 128 bits of the stretch that start at bit `bottom`.
  // The shifts by 64 - bottom are masked to stay defined when bottom is 0.
  const std::uint64_t keep = 0 - static_cast<std::uint64_t>(bottom != 0);
  offset[0] = (w[0] << bottom) | ((w[1] >> ((64 - bottom) & 63)) & keep);
  offset[1] = (w[1] << bottom) | ((w[2] >> ((64 - bottom) & 63)) & keep);
  return true;
}

Bytes OCB::Encrypt(ByteView nonce, ByteView plaintext) const {
  Bytes out;
  EncryptAppend(nonce, plaintext, out);
  return out;
}

bool OCB::EncryptAppend(ByteView nonce, ByteView plaintext, Bytes& result) const {
  if (plaintext.size() / 16 > kMaxFullBlocks) return false;
  if (engine_ == OcbEngine::kEvp) {
    Lease lease(*this);
    std::uint64_t init[2];
    if (!lease.ok() || !initOffset(nonce, lease.enc, init)) return false;
    return encryptEvp(init, plaintext, result, lease.enc);
  }
  std::uint64_t init[2];
  if (!initOffset(nonce, nullptr, init)) return false;
#if defined(__x86_64__)
  const std::size_t start = result.size();
  result.resize(start + plaintext.size() + kOcbTagSize);
  std::uint8_t* out = result.data() + start;
  if (engine_ == OcbEngine::kVaes) {
    ocbk::SealVaes(*km_, {init[0], init[1]}, plaintext.data(), plaintext.size(), out);
  } else {
    ocbk::SealAesNi(*km_, {init[0], init[1]}, plaintext.data(), plaintext.size(), out);
  }
  return true;
#else
  return false;
#endif
}

bool OCB::encryptEvp(const std::uint64_t offset0[2], ByteView plaintext, Bytes& result,
                     EVP_CIPHER_CTX* enc) const {
  const std::size_t len = plaintext.size();
  const std::size_t fullBlocks = len / 16;
  const std::size_t remaining = len % 16;

  // Everything the block cipher must see is known before the first call:
  // each P_i ^ Offset_i, the partial block's pad input and the tag input.
  // Lay them out in the result buffer and encrypt them in one pass.
  // The work area runs up to one block past the final length (the partial
  // block's pad input); it is trimmed at the end.
  const std::size_t body = 16 * fullBlocks;
  const std::size_t start = result.size();
  const std::size_t work = body + (remaining ? 16 : 0) + 16;
  result.resize(start + work);
  std::uint8_t* o = result.data() + start;
  const std::uint8_t* p = plaintext.data();

  const B128 start0 = offsetBlock(offset0);
  B128 checksum = {0, 0};
  B128 offset = applyOffsets<Sum::kInput>(km_->l, p, o, fullBlocks, start0, &checksum);
  std::size_t tagAt = body;
  if (remaining) {
    offset ^= load(km_->lStar);
    store(o + body, offset);
    Block padded{};
    std::memcpy(padded.data(), p + body, remaining);
    padded[remaining] = 0x80;
    checksum ^= load(padded.data());
    tagAt += 16;
  }
  store(o + tagAt, checksum ^ offset ^ load(km_->lDollar));

  if (!ecb(enc, o, o, work)) {
    result.resize(start);
    return false;
  }

  // C_i = E(P_i ^ Offset_i) ^ Offset_i: walk the offsets a second time
  // rather than keep them all.
  applyOffsets<Sum::kNone>(km_->l, o, o, fullBlocks, start0, nullptr);
  if (remaining) {
    for (std::size_t j = 0; j < remaining; ++j) o[body + j] ^= p[body + j];
    std::memmove(o + body + remaining, o + tagAt, 16);
  }
  result.resize(start + len + 16);
  return true;
}

Bytes OCB::Decrypt(ByteView nonce, ByteView ciphertextAndTag) const {
  Bytes plain;
  DecryptTo(nonce, ciphertextAndTag, plain);
  return plain;
}

bool OCB::DecryptTo(ByteView nonce, ByteView ciphertextAndTag, Bytes& plain) const {
  plain.clear();
  if (ciphertextAndTag.size() < kOcbTagSize) return false;
  const std::size_t len = ciphertextAndTag.size() - kOcbTagSize;
  if (len / 16 > kMaxFullBlocks) return false;
  bool ok = false;
  if (engine_ == OcbEngine::kEvp) {
    Lease lease(*this);
    std::uint64_t init[2];
    if (!lease.ok() || !initOffset(nonce, lease.enc, init)) return false;
    plain.resize(len);
    ok = decryptEvp(init, ciphertextAndTag, len, plain, lease);
  } else {
    std::uint64_t init[2];
    if (!initOffset(nonce, nullptr, init)) return false;
    plain.resize(len);
#if defined(__x86_64__)
    const std::uint8_t* c = ciphertextAndTag.data();
    ok = engine_ == OcbEngine::kVaes
             ? ocbk::OpenVaes(*km_, {init[0], init[1]}, c, len, plain.data())
             : ocbk::OpenAesNi(*km_, {init[0], init[1]}, c, len, plain.data());
#endif
  }
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
  }
  return ok;
}

bool OCB::decryptEvp(const std::uint64_t offset0[2], ByteView ciphertextAndTag, std::size_t len,
                     Bytes& plain, const Lease& lease) const {
  const std::size_t fullBlocks = len / 16;
  const std::size_t remaining = len % 16;
  const std::uint8_t* c = ciphertextAndTag.data();
  const std::size_t body = 16 * fullBlocks;

  std::uint8_t* p = plain.data();
  const B128 start0 = offsetBlock(offset0);
  applyOffsets<Sum::kNone>(km_->l, c, p, fullBlocks, start0, nullptr);
  bool ok = ecb(lease.dec, p, p, body);

  B128 checksum = {0, 0};
  B128 offset = applyOffsets<Sum::kOutput>(km_->l, p, p, fullBlocks, start0, &checksum);
  if (remaining) {
    offset ^= load(km_->lStar);
    Block pad;
    store(pad.data(), offset);
    ok = ecb(lease.enc, pad.data(), pad.data(), 16) && ok;
    Block padded{};
    for (std::size_t j = 0; j < remaining; ++j) {
      p[body + j] = c[body + j] ^ pad[j];
      padded[j] = p[body + j];
    }
    padded[remaining] = 0x80;
    checksum ^= load(padded.data());
  }
  Block tag;
  store(tag.data(), checksum ^ offset ^ load(km_->lDollar));
  ok = ecb(lease.enc, tag.data(), tag.data(), 16) && ok;

  // Constant time: no early exit on the first differing byte.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < 16; ++i) diff |= tag[i] ^ c[len + i];
  return diff == 0 && ok;
}

}  // namespace vesk
