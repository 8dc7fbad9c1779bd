#include "vesk/compress.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vesk {
namespace {

// libdeflate stores inputs this small without setting up its match finder
// (tens of nanoseconds); between the two bounds a reused zlib stream is
// faster, and above them libdeflate again. Measured with BM_Compress.
constexpr std::size_t kSmallInput = 32;
constexpr std::size_t kLargeInput = 4096;

}  // namespace

Deflater::Deflater() : zs_(std::make_unique<z_stream_s>()) {
  small_ = libdeflate_alloc_compressor(kCompressionLevel);
  *zs_ = z_stream_s{};
  zsReady_ = deflateInit(zs_.get(), kCompressionLevel) == Z_OK;
}

Deflater::~Deflater() {
  if (small_ != nullptr) libdeflate_free_compressor(small_);
  if (zsReady_) deflateEnd(zs_.get());
}

void Deflater::Compress(ByteView data, Bytes& out) {
  if (small_ != nullptr &&
      (data.size() < kSmallInput || data.size() >= kLargeInput || !zsReady_)) {
    out.resize(libdeflate_zlib_compress_bound(small_, data.size()));
    const std::size_t n =
        libdeflate_zlib_compress(small_, data.data(), data.size(), out.data(), out.size());
    if (n != 0) {
      out.resize(n);
      return;
    }
  }
  if (zsReady_ && deflateReset(zs_.get()) == Z_OK) {
    out.resize(deflateBound(zs_.get(), static_cast<uLong>(data.size())));
    zs_->next_in = const_cast<Bytef*>(data.data());
    zs_->avail_in = static_cast<uInt>(data.size());
    zs_->next_out = out.data();
    zs_->avail_out = static_cast<uInt>(out.size());
    if (deflate(zs_.get(), Z_FINISH) == Z_STREAM_END) {
      out.resize(zs_->total_out);
      return;
    }
  }
  // Compressing into memory does not fail short of memory exhaustion; fall
  // back to the one-shot form rather than send nothing.
  uLongf len = compressBound(static_cast<uLong>(data.size()));
  out.resize(len);
  compress2(out.data(), &len, data.data(), static_cast<uLong>(data.size()), kCompressionLevel);
  out.resize(len);
}

Inflater::Inflater() : zs_(std::make_unique<z_stream_s>()) {
  *zs_ = z_stream_s{};
  zsReady_ = inflateInit(zs_.get()) == Z_OK;
}

Inflater::~Inflater() {
  if (zsReady_) inflateEnd(zs_.get());
}

Bytes Inflater::Decompress(ByteView data) {
  const ByteView v = DecompressView(data);
  return Bytes(v.begin(), v.end());
}

void Inflater::grow(std::size_t want, std::size_t used) {
  if (want <= outCap_) return;
  auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(want);
  if (used > 0) std::memcpy(bigger.get(), out_.get(), used);
  out_ = std::move(bigger);
  outCap_ = want;
}

ByteView Inflater::DecompressView(ByteView data) {
  if (!zsReady_ || inflateReset(zs_.get()) != Z_OK) return {};
  z_stream_s& s = *zs_;
  // A guess at the output size that fits most instructions in one pass.
  grow(std::min(kDecompressLimit, std::max<std::size_t>(256, data.size() * 4)), 0);
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), UINT32_MAX));
  s.next_out = out_.get();
  s.avail_out = static_cast<uInt>(outCap_);
  for (;;) {
    const int ret = inflate(&s, Z_NO_FLUSH);
    if (s.total_out >= kDecompressLimit) {
      // The limit is reached: what follows, checksum included, is not read.
      return {out_.get(), kDecompressLimit};
    }
    if (ret == Z_STREAM_END) return {out_.get(), static_cast<std::size_t>(s.total_out)};
    if (ret != Z_OK && ret != Z_BUF_ERROR) return {};  // bad header, corrupt data, dictionary
    if (s.avail_out != 0) return {};                    // input ended inside the stream
    const std::size_t used = s.total_out;
    if (used >= outCap_) grow(std::min(kDecompressLimit, outCap_ * 2), used);
    s.next_out = out_.get() + used;
    s.avail_out = static_cast<uInt>(outCap_ - used);
  }
}

Bytes zlibCompress(ByteView data) {
  Deflater d;
  Bytes out;
  d.Compress(data, out);
  return out;
}

Bytes zlibDecompress(ByteView data) {
  Inflater i;
  return i.Decompress(data);
}

}  // namespace vesk
