// Basic vocabulary shared by every part of the vesk library: byte strings,
// error values and a result type. Errors are values; nothing here throws.
#ifndef VESK_BASE_H_
#define VESK_BASE_H_

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

// An owned, growable byte string. Operations that refuse their input return
// an empty one.
using Bytes = std::vector<std::uint8_t>;
// A read-only view of bytes owned by someone else.
using ByteView = std::span<const std::uint8_t>;

// An error value carrying a fixed text; a default-constructed Error means
// "no error". Copies share the text, so a shared error (such as the codec's
// truncated-message error) compares equal to itself wherever it travels.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text)
      : text_(std::make_shared<const std::string>(std::move(text))) {}

  explicit operator bool() const { return text_ != nullptr; }
  std::string_view text() const { return text_ ? std::string_view(*text_) : std::string_view(); }

  // Identity: two errors are the same value only if one is a copy of the other.
  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

// A value or an error, never both.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : err_(std::move(err)) {}    // NOLINT(google-explicit-constructor)

  bool ok() const { return value_.has_value(); }
  const Error& error() const { return err_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }

 private:
  std::optional<T> value_;
  Error err_;
};

inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Big-endian loads and stores used by the datagram and fragment layouts.
// memcpy and a byte swap compile to one load or store and one bswap.
inline std::uint64_t LoadBE64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}
inline std::uint16_t LoadBE16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline void StoreBE64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}
inline void StoreBE16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

}  // namespace vesk

#endif  // VESK_BASE_H_
