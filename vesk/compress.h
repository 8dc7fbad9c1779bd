// zlib streams (RFC 1950 around RFC 1951 DEFLATE) for transport instructions.
//
// Every instruction is compressed on its way out and decompressed on its way
// in, so both directions keep a reusable engine instead of setting one up per
// call; the free functions are the stateless forms.
#ifndef VESK_COMPRESS_H_
#define VESK_COMPRESS_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vesk/base.h"

struct libdeflate_compressor;
struct z_stream_s;

namespace vesk {

// Decompression never yields more than this; longer content is cut here.
inline constexpr std::size_t kDecompressLimit = 1048576;
inline constexpr int kCompressionLevel = 6;

// Writes complete zlib streams (header 78 9C, default level, no dictionary).
// Not thread-safe; the transport uses it under its mutex.
class Deflater {
 public:
  Deflater();
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Replaces out with the stream for data. Never empty, even for empty data.
  void Compress(ByteView data, Bytes& out);

 private:
  libdeflate_compressor* small_ = nullptr;  // for the smallest and largest inputs
  std::unique_ptr<z_stream_s> zs_;
  bool zsReady_ = false;
};

// Reads zlib streams, keeping at most kDecompressLimit bytes of output. Not
// thread-safe.
class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // The content of the stream in data; its first kDecompressLimit bytes when
  // longer (the rest, checksum included, is not examined). Empty for a bad
  // header, corrupt data, a stream that ends early or a wrong Adler-32.
  // Bytes after the stream are ignored.
  Bytes Decompress(ByteView data);

  // The same, as a view into the inflater's own buffer, valid until the next
  // call. The buffer is kept between calls (at most kDecompressLimit bytes),
  // so a stream of large instructions takes no fresh memory.
  ByteView DecompressView(ByteView data);

 private:
  void grow(std::size_t want, std::size_t used);

  std::unique_ptr<z_stream_s> zs_;
  bool zsReady_ = false;
  std::unique_ptr<std::uint8_t[]> out_;  // uninitialised on purpose: inflate fills it
  std::size_t outCap_ = 0;
};

// The compression streams and scratch buffers of the transports that one
// thread drives. Every instruction is compressed and decompressed on its own
// (each stream is reset first, no dictionary carries over), so nothing of one
// session stays in them for another to see; sharing them is what lets a
// process hold many idle transports at a small cost each. A transport made
// without one owns its own. Not thread-safe: the transports that share one
// must be driven from one thread at a time.
//
// A transport uses the send half (deflater and the send scratch) in Tick and
// the receive half (inflater) in Recv, under separate locks of its own, so
// a transport that owns its context may still Tick and Recv on two threads.
struct CompressionContext {
  Deflater deflater;
  Bytes encoded;      // the instruction being sent
  Bytes compressed;   // and its zlib stream
  Bytes sealScratch;  // one fragment's plaintext
  Inflater inflater;
};

Bytes zlibCompress(ByteView data);
Bytes zlibDecompress(ByteView data);

}  // namespace vesk

#endif  // VESK_COMPRESS_H_
