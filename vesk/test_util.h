// Helpers shared by the unit tests.
#ifndef VESK_TEST_UTIL_H_
#define VESK_TEST_UTIL_H_

#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "vesk/base.h"

namespace vesk::testing {

// "0a 06 1A" -> bytes; spaces are ignored.
inline Bytes Hex(std::string_view s) {
  Bytes out;
  // hi holds the first digit of a pair, or -1 when none is pending; a trailing lone digit is
  // dropped, so "0a 1" yields one byte.
  int hi = -1;
  for (char ch : s) {
    if (ch == ' ') continue;
    // Any non-digit is read as a letter after lowercasing, so "F" and "f" both give 15.
    const int v = std::isdigit(static_cast<unsigned char>(ch))
                      ? ch - '0'
                      : std::tolower(static_cast<unsigned char>(ch)) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Writes lowercase pairs joined by single spaces, so Hex(ToHex(b)) returns b; an empty view gives
// an empty string.
inline std::string ToHex(ByteView b) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) s += ' ';
    s += kDigits[b[i] >> 4];
    s += kDigits[b[i] & 15];
  }
  return s;
}

inline Bytes RandomBytes(std::mt19937_64& rng, std::size_t n) {
  Bytes b(n);
  // Each byte keeps only the low eight bits of one 64-bit draw, so a fixed seed yields fixed
  // bytes.
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

inline Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace vesk::testing

#endif  // VESK_TEST_UTIL_H_
