/*
 * Tests the zlib engines. Deflater and Inflater must round-trip data of many sizes, and streams
 * from zlib's own compress2 must be read back. Output past kDecompressLimit must be cut to its
 * prefix, broken streams must decode to empty, and bytes after a stream must be ignored.
 */
#include "vesk/compress.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "vesk/test_util.h"

namespace vesk {
namespace {

using testing::Hex;

// Joins words picked by a seeded generator and then truncates, so the same n and seed always give
// the same bytes and the cut may fall inside an escape sequence.
Bytes TerminalText(std::size_t n, std::uint64_t seed) {
  static const char* kWords[] = {"drwxr-xr-x ", "root ", "\x1b[01;34m", "src", "\x1b[0m ",
                                 "Makefile\r\n", "total 48\r\n", "-rw-r--r-- ", "4096 "};
  std::mt19937_64 rng(seed);
  Bytes b;
  while (b.size() < n) {
    const char* w = kWords[rng() % 9];
    b.insert(b.end(), w, w + std::char_traits<char>::length(w));
  }
  b.resize(n);
  return b;
}

// Independent encoder for streams the engine under test must read.
Bytes ZlibOneShot(ByteView data) {
  uLongf len = compressBound(static_cast<uLong>(data.size()));
  Bytes out(len);
  EXPECT_EQ(compress2(out.data(), &len, data.data(), static_cast<uLong>(data.size()), 6), Z_OK);
  out.resize(len);
  return out;
}

TEST(Zlib, EmptyInputGivesACompleteStream) {
  const Bytes z = zlibCompress({});
  // A two-byte header and a four-byte Adler-32 account for the six bytes required even when there
  // is no content.
  ASSERT_GE(z.size(), 6u);
  EXPECT_EQ(z[0], 0x78);
  EXPECT_EQ(z[1], 0x9c);
  EXPECT_TRUE(zlibDecompress(z).empty());
}

TEST(Zlib, RoundTripAcrossSizes) {
  Deflater d;
  Inflater in;
  std::mt19937_64 rng(11);
  // The sizes fall on both sides of the 32- and 4096-byte thresholds and reach kDecompressLimit
  // exactly; one Deflater and one Inflater are reused throughout, so the reset between calls is
  // exercised too.
  for (std::size_t n : {0u, 1u, 8u, 20u, 47u, 48u, 100u, 1024u, 1301u, 16384u, 300000u, 1048576u}) {
    for (const Bytes& data : {TerminalText(n, n), testing::RandomBytes(rng, n)}) {
      Bytes z;
      d.Compress(data, z);
      ASSERT_EQ(z[0], 0x78) << n;
      ASSERT_EQ(z[1], 0x9c) << n;
      EXPECT_EQ(in.Decompress(z), data) << n;
      EXPECT_EQ(zlibDecompress(z), data) << n;
      EXPECT_EQ(ZlibOneShot(data).size() > 0, true);
      EXPECT_EQ(in.Decompress(ZlibOneShot(data)), data) << n;
    }
  }
}

TEST(Zlib, ContentOverTheLimitIsCutToItsPrefix) {
  const Bytes big = TerminalText(kDecompressLimit + 5000, 1);
  Bytes z = zlibCompress(big);
  const Bytes want(big.begin(), big.begin() + kDecompressLimit);
  EXPECT_EQ(zlibDecompress(z), want);
  // Past the limit nothing is examined, not even a wrong checksum.
  z.back() ^= 0xff;
  EXPECT_EQ(zlibDecompress(z), want);
  // A highly compressible stream that expands far past the limit.
  EXPECT_EQ(zlibDecompress(zlibCompress(Bytes(50 << 20, 'a'))).size(), kDecompressLimit);
}

TEST(Zlib, RefusesBrokenStreams) {
  const Bytes good = zlibCompress(TerminalText(2000, 2));
  // Copies the good stream and applies one change, so each case differs from a valid stream in a
  // single respect.
  auto with = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  const struct {
    const char* name;
    Bytes in;
  } cases[] = {
      {"empty", {}},
      {"one byte", Hex("78")},
      {"header only", Hex("78 9c")},
      {"method not deflate", with([](Bytes& b) { b[0] = 0x77, b[1] = 0x9c ^ 0x0c; })},
      {"window above 32 KiB", Hex("88 98 03 00 00 00 00 01")},
      {"check bits wrong", with([](Bytes& b) { b[1] ^= 1; })},
      {"preset dictionary", Hex("78 bb 00 00 00 01 03 00 00 00 00 01")},
      {"wrong adler-32", with([](Bytes& b) { b.back() ^= 1; })},
      {"cut before the checksum", with([](Bytes& b) { b.resize(b.size() - 4); })},
      {"cut in the middle", with([](Bytes& b) { b.resize(b.size() / 2); })},
      {"corrupt deflate data", with([](Bytes& b) { b[2] = 0xff; })},
  };
  Inflater in;
  for (const auto& c : cases) EXPECT_TRUE(in.Decompress(c.in).empty()) << c.name;
  // The engine is still good after refusals.
  EXPECT_EQ(in.Decompress(good), TerminalText(2000, 2));
}

TEST(Zlib, BytesAfterTheChecksumAreIgnored) {
  Bytes z = zlibCompress(testing::Str("hello"));
  // Three bytes after the checksum leave the result unchanged, because decoding stops at the end
  // of the stream.
  z.insert(z.end(), {1, 2, 3});
  EXPECT_EQ(zlibDecompress(z), testing::Str("hello"));
}

}  // namespace
}  // namespace vesk
