/*
 * Checks DecodeBase64Key against a table of padded, unpadded and line-broken keys and against
 * malformed padding, a non-alphabet character and a space. It then checks that a failing key
 * reports the unpadded decoder's error, and that encoding followed by decoding returns the input
 * for every length below forty.
 */
#include "vesk/base64.h"

#include <gtest/gtest.h>

#include "vesk/test_util.h"

namespace vesk {
namespace {

using testing::Hex;

TEST(Base64, KeysPaddedUnpaddedAndWithLineBreaks) {
  const Bytes key = Hex("000102030405060708090a0b0c0d0e0f");
  const struct {
    const char* in;
    const char* want;  // hex, or nullptr for an error
  } cases[] = {
      {"AAECAwQFBgcICQoLDA0ODw==", "000102030405060708090a0b0c0d0e0f"},
      {"AAECAwQFBgcICQoLDA0ODw", "000102030405060708090a0b0c0d0e0f"},
      {"AAECAwQF\r\nBgcICQoLDA0ODw==\n", "000102030405060708090a0b0c0d0e0f"},
      {"AAEC", "000102"},
      {"", ""},
      {"AAE=", "0001"},
      {"AAE", "0001"},
      {"AA==", "00"},
      {"AAECAwQFBgcICQoLDA0ODw=", nullptr},  // padding that completes nothing
      {"AAECAwQFBgcICQoLDA0ODw===", nullptr},
      {"AAECAwQFBgcICQoLDA0OD*==", nullptr},
      {"A", nullptr},
      {"AA=A", nullptr},
      {"AAECAw QFBgcICQoLDA0ODw==", nullptr},
  };
  for (const auto& c : cases) {
    auto r = DecodeBase64Key(c.in);
    // A null want marks an input that must fail with a non-empty error text.
    if (c.want == nullptr) {
      EXPECT_FALSE(r.ok()) << c.in;
      EXPECT_FALSE(r.error().text().empty());
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
      EXPECT_EQ(r.value(), Hex(c.want)) << c.in;
    }
  }
  // The error shown is the unpadded decoder's: it names the bad byte.
  EXPECT_EQ(DecodeBase64Key("AAECAwQFBgcICQoLDA0OD*==").error().text(),
            DecodeBase64("AAECAwQFBgcICQoLDA0OD*==", false).error().text());
  EXPECT_EQ(EncodeBase64(key), "AAECAwQFBgcICQoLDA0ODw==");
  // Lengths 0 to 39 cover every remainder modulo three, so each padding form is both produced and
  // read back.
  for (std::size_t n = 0; n < 40; ++n) {
    const Bytes b(n, static_cast<std::uint8_t>(0xa5 + n));
    EXPECT_EQ(DecodeBase64Key(EncodeBase64(b)).value(), b);
  }
}

}  // namespace
}  // namespace vesk
