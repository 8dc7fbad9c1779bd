#include "vesk/ocb.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

enum class Sum { kNone, kInput, kOutput };

// dst_i = src_i ^ Offset_i for blocks i = 1..n (in place when dst == src),
// where Offset_i = Offset_{i-1} ^ L[ntz(i)] and Offset_0 = start. Returns the
// last offset; folds the input or output blocks into *checksum as asked.
// Eight blocks at a time: within such a group ntz(i) runs 0,1,0,2,0,1,0,
// so only the eighth offset needs a table lookup, and the stores of one
// group do not wait on each other.
template <Sum kSum>
B128 applyOffsets(const std::array<std::uint8_t, 16>* l, const std::uint8_t* src,
                  std::uint8_t* dst, std::size_t n, B128 start, B128* checksum) {
  const B128 l0 = load(l[0].data()), l1 = load(l[1].data()), l2 = load(l[2].data());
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
    off[7] = off[6] ^ load(l[std::countr_zero(i + 8)].data());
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
    o ^= load(l[std::countr_zero(i + 1)].data());
    const B128 in = load(src + 16 * i);
    const B128 out = in ^ o;
    store(dst + 16 * i, out);
    if constexpr (kSum == Sum::kInput) sum ^= in;
    if constexpr (kSum == Sum::kOutput) sum ^= out;
  }
  if constexpr (kSum != Sum::kNone) *checksum ^= sum;
  return o;
}

Block gfDouble(const Block& b) {
  Block r{};
  unsigned carry = 0;
  for (int i = 15; i >= 0; --i) {
    r[i] = static_cast<std::uint8_t>((b[i] << 1) | carry);
    carry = b[i] >> 7;
  }
  if (carry) r[15] ^= 0x87;
  return r;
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

Result<std::unique_ptr<OCB>> NewOCB(ByteView key) {
  if (key.size() != kOcbKeySize) {
    return Error("ocb: key must be 16 bytes, got " + std::to_string(key.size()));
  }
  std::unique_ptr<OCB> ocb(new OCB());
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

  // L_* = E(0^128); L_$ = double(L_*); L_0 = double(L_$); L_i = double(L_{i-1}).
  if (!ecb(ocb->slots_[0].enc, ocb->lStar_.data(), Block{}.data(), 16)) {
    return opensslError("encrypting");
  }
  ocb->lDollar_ = gfDouble(ocb->lStar_);
  ocb->l_[0] = gfDouble(ocb->lDollar_);
  for (std::size_t i = 1; i < ocb->l_.size(); ++i) ocb->l_[i] = gfDouble(ocb->l_[i - 1]);
  return ocb;
}

OCB::~OCB() {
  for (Slot& s : slots_) {
    EVP_CIPHER_CTX_free(s.enc);
    EVP_CIPHER_CTX_free(s.dec);
  }
  EVP_CIPHER_CTX_free(encTemplate_);
  EVP_CIPHER_CTX_free(decTemplate_);
  // The L values are key material too.
  OPENSSL_cleanse(lStar_.data(), lStar_.size());
  OPENSSL_cleanse(lDollar_.data(), lDollar_.size());
  OPENSSL_cleanse(l_.data(), sizeof l_);
}

std::optional<OCB::Block> OCB::initOffset(ByteView nonce, EVP_CIPHER_CTX* enc) const {
  const std::size_t n = nonce.size();
  if (n > kOcbMaxNonceSize) {
    (void)std::fputs("ocb: nonce must be <= 15 bytes\n", stderr);
    std::abort();
  }
  if (enc == nullptr) return std::nullopt;
  Block nn{};
  nn[15 - n] |= 0x01;
  if (n > 0) std::memcpy(nn.data() + 16 - n, nonce.data(), n);
  const unsigned bottom = nn[15] & 0x3f;
  nn[15] &= 0xc0;

  std::uint8_t stretch[24];
  if (!ecb(enc, stretch, nn.data(), 16)) return std::nullopt;  // ktop
  for (int i = 0; i < 8; ++i) stretch[16 + i] = stretch[i] ^ stretch[i + 1];

  // The offset is the 128 bits of stretch that start at bit `bottom`.
  const std::uint64_t w0 = LoadBE64(stretch), w1 = LoadBE64(stretch + 8);
  const std::uint64_t w2 = LoadBE64(stretch + 16);
  std::uint64_t hi = w0, lo = w1;
  if (bottom != 0) {
    hi = (w0 << bottom) | (w1 >> (64 - bottom));
    lo = (w1 << bottom) | (w2 >> (64 - bottom));
  }
  Block offset;
  StoreBE64(offset.data(), hi);
  StoreBE64(offset.data() + 8, lo);
  return offset;
}

Bytes OCB::Encrypt(ByteView nonce, ByteView plaintext) const {
  Bytes out;
  EncryptAppend(nonce, plaintext, out);
  return out;
}

bool OCB::EncryptAppend(ByteView nonce, ByteView plaintext, Bytes& result) const {
  Lease lease(*this);
  const std::optional<Block> init = initOffset(nonce, lease.enc);
  if (!init || !lease.ok()) return false;
  const Block offset0 = *init;
  const std::size_t len = plaintext.size();
  const std::size_t fullBlocks = len / 16;
  const std::size_t remaining = len % 16;
  if (fullBlocks > kMaxFullBlocks) return false;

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

  const B128 start0 = load(offset0.data());
  B128 checksum = {0, 0};
  B128 offset = applyOffsets<Sum::kInput>(l_.data(), p, o, fullBlocks, start0, &checksum);
  std::size_t tagAt = body;
  if (remaining) {
    offset ^= load(lStar_.data());
    store(o + body, offset);
    Block padded{};
    std::memcpy(padded.data(), p + body, remaining);
    padded[remaining] = 0x80;
    checksum ^= load(padded.data());
    tagAt += 16;
  }
  store(o + tagAt, checksum ^ offset ^ load(lDollar_.data()));

  if (!ecb(lease.enc, o, o, work)) {
    result.resize(start);
    return false;
  }

  // C_i = E(P_i ^ Offset_i) ^ Offset_i: walk the offsets a second time
  // rather than keep them all.
  applyOffsets<Sum::kNone>(l_.data(), o, o, fullBlocks, start0, nullptr);
  if (remaining) {
    for (std::size_t j = 0; j < remaining; ++j) o[body + j] ^= p[body + j];
    std::memmove(o + body + remaining, o + tagAt, 16);
  }
  result.resize(start + len + 16);
  return true;
}

Bytes OCB::Decrypt(ByteView nonce, ByteView ciphertextAndTag) const {
  if (ciphertextAndTag.size() < kOcbTagSize) return {};
  Lease lease(*this);
  const std::optional<Block> init = initOffset(nonce, lease.enc);
  if (!init || !lease.ok()) return {};
  const Block offset0 = *init;
  const std::size_t len = ciphertextAndTag.size() - kOcbTagSize;
  const std::size_t fullBlocks = len / 16;
  const std::size_t remaining = len % 16;
  if (fullBlocks > kMaxFullBlocks) return {};
  const std::uint8_t* c = ciphertextAndTag.data();
  const std::size_t body = 16 * fullBlocks;

  Bytes plain(len);
  std::uint8_t* p = plain.data();
  const B128 start0 = load(offset0.data());
  applyOffsets<Sum::kNone>(l_.data(), c, p, fullBlocks, start0, nullptr);
  bool ok = ecb(lease.dec, p, p, body);

  B128 checksum = {0, 0};
  B128 offset = applyOffsets<Sum::kOutput>(l_.data(), p, p, fullBlocks, start0, &checksum);
  if (remaining) {
    offset ^= load(lStar_.data());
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
  store(tag.data(), checksum ^ offset ^ load(lDollar_.data()));
  ok = ecb(lease.enc, tag.data(), tag.data(), 16) && ok;

  // Constant time: no early exit on the first differing byte.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < 16; ++i) diff |= tag[i] ^ c[len + i];
  if (diff != 0 || !ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return {};
  }
  return plain;
}

}  // namespace vesk
