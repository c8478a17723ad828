// Field encodings: fixed-width digit fields (ASCII digits, most significant first).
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

}  // namespace adr

#endif  // ADR_RECORDS_DIGITS_H_
