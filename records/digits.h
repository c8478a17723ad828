// Field encodings: fixed-width digit fields (ASCII digits, most significant first) and
// 8-byte unsigned numbers stored most significant byte first.
#ifndef ADR_RECORDS_DIGITS_H_
#define ADR_RECORDS_DIGITS_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "records/layout.h"

namespace adr {

// The value of `width` ASCII digits; nothing when any byte is not a digit.
inline std::optional<std::uint64_t> parse_digits(const Byte* digits, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return std::nullopt;
    value = value * 10 + (digits[i] - '0');
  }
  return value;
}

// Writes `value` as `width` digits with leading zeros. REQUIRES: value < 10^width.
inline void write_digits(std::uint64_t value, Byte* out, std::size_t width) {
  for (std::size_t i = width; i-- > 0; value /= 10) out[i] = static_cast<Byte>('0' + value % 10);
}

// Eight bytes, most significant first: their order as numbers is their order as bytes.
inline void put_big_endian64(std::uint64_t v, Byte* out) {
  for (int i = 7; i >= 0; --i, v >>= 8) out[i] = static_cast<Byte>(v);
}
inline std::uint64_t get_big_endian64(const Byte* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

}  // namespace adr

#endif  // ADR_RECORDS_DIGITS_H_
