/*
 * Converts bytes to and from standard base64 text. EncodeBase64 packs each group of up to three
 * bytes into a 24-bit value and emits four characters, padding short groups with '='. DecodeBase64
 * shifts six bits per alphabet character into an accumulator, emits a byte whenever eight are
 * held, and checks each '=' against the position in the current group. DecodeBase64Key tries the
 * padded form, then the unpadded one, and every refusal goes through badByte so partial output is
 * wiped first.
 */
#include "vesk/base64.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>

namespace vesk {
namespace {

// Maps an alphabet character to its six-bit value and anything else to -1; '=', CR and LF are
// handled by the decoder before it calls this.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A decode that fails part-way has already produced key bytes.
Error badByte(Bytes& partial, std::size_t at) {
  OPENSSL_cleanse(partial.data(), partial.size());
  return Error("invalid base64 input at byte " + std::to_string(at));
}

}  // namespace

std::string EncodeBase64(ByteView data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < data.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, data.size() - i);
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (n > 1) v |= std::uint32_t{data[i + 1]} << 8;
    if (n > 2) v |= data[i + 2];
    for (std::size_t k = 0; k < 4; ++k) {
      // A group of n bytes yields n+1 significant characters: a single zero byte gives k=0 and k=1
      // from the top twelve bits, then two '=', so "AA==".
      out += k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return out;
}

Result<Bytes> DecodeBase64(std::string_view text, bool padded) {
  // Errors name the byte of the original text, CR and LF included.
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t count = 0;    // alphabet characters seen
  std::size_t padding = 0;  // '=' seen
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding only completes a group of two or three characters.
      if (!padded || count % 4 < 2 || count % 4 + padding >= 4) return badByte(out, i);
      ++padding;
      continue;
    }
    const int v = base64Value(c);
    // An alphabet character after any '=' is refused, so "AA=A" fails at byte 3.
    if (v < 0 || padding > 0) return badByte(out, i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    ++count;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Only the leftover bits stay in acc, so it never holds more than twelve bits and cannot
      // overflow.
      acc &= (1u << bits) - 1;
    }
  }
  const std::size_t tail = count % 4;
  if (padded) {
    // Padded text must end on a full group of four, '=' included: "AAE=" has a tail of 3 and one
    // pad.
    if ((tail == 0 && padding != 0) || (tail != 0 && tail + padding != 4)) {
      return badByte(out, text.size());
    }
  } else if (tail == 1) {
    return badByte(out, text.size());
  }
  return out;
}

Result<Bytes> DecodeBase64Key(std::string_view text) {
  Result<Bytes> padded = DecodeBase64(text, true);
  if (padded.ok()) return padded;
  return DecodeBase64(text, false);
}

}  // namespace vesk
