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

// The record number a Write gives out after `highest`, the highest in the file below the
// end marker's (nullptr when the end marker is alone): eight digits into `next`. False
// when there is none, after 99999999 or a number that is not eight digits.
inline bool next_record_number(const Byte* highest, Byte* next) {
  constexpr std::size_t kWidth = rec::kNumber.length;
  constexpr std::uint64_t kLast = 99'999'999;
  std::optional<std::uint64_t> last = highest == nullptr ? 0 : parse_digits(highest, kWidth);
  if (!last || *last >= kLast) return false;
  write_digits(*last + 1, next, kWidth);
  return true;
}

}  // namespace adr

#endif  // ADR_RECORDS_DIGITS_H_
