// Start at percent: position at a percentage of an alternate key's range, snapping to the
// start and end of the key within a margin of twenty steps.
#include <algorithm>
#include <cstring>

#include "access/adr_io.h"
#include "records/big_endian.h"
#include "records/digits.h"

namespace adr {
namespace {

constexpr char kInvalidPercent[] = "FC-PERCENT value is invalid.";

// A 9-digit key read so that the order of values follows the key order: the leading
// digits as they stand; from the first non-digit on, 9s when it is above "9", else 0s.
std::uint64_t digit_key_value(const Byte* key, std::size_t width) {
  std::uint64_t value = 0;
  Byte fill = 0;
  for (std::size_t i = 0; i < width; ++i) {
    Byte c = key[i];
    if (fill == 0 && (c < '0' || c > '9')) fill = c > '9' ? '9' : '0';
    value = value * 10 + ((fill ? fill : c) - '0');
  }
  return value;
}

__extension__ using Uint128 = unsigned __int128;

// LOW + (HIGH - LOW) * fraction, the product exact, unsigned arithmetic modulo 2^64.
std::uint64_t interpolate(std::uint64_t low, std::uint64_t high, std::uint64_t fraction) {
  Uint128 product = static_cast<Uint128>(high - low) * fraction;
  return low + static_cast<std::uint64_t>(product / kFractionScale);
}

}  // namespace

void AdrIo::start_at_percent() {
  std::optional<std::uint64_t> sent = parse_digits(field(fc::kPercent), fc::kPercent.length);
  if (!sent)
    return refuse(kInvalidPercent, "FC-PERCENT \"" +
                                       visible(field(fc::kPercent), fc::kPercent.length) +
                                       "\" is not nine digits");
  const auto d = static_cast<std::int64_t>(*sent);
  const auto margin = 2 * static_cast<std::int64_t>(state_.pos_step);
  if (d == 0 || d * kMarginScale < margin) return position_at_start();
  if (d == kHundredPercent || d * kMarginScale > kFullRange - margin) return position_at_end();
  interpolate_key(d);
}

// Writes the key value at `percent` of the selected key's range into the record area and
// starts not-less on it; the estimates continue from the requested percentage.
void AdrIo::interpolate_key(std::int64_t percent) {
  const auto fraction = static_cast<std::uint64_t>(percent) * kFractionPerPercent;
  std::optional<KeyNumber> key = select_key(field(fc::kKey));
  Byte* area = state_.file_record.data();
  if (key == KeyNumber::kNumber) {
    // Record numbers run from 1 to the highest in the file.
    std::uint64_t high =
        parse_digits(state_.last_number.data(), state_.last_number.size()).value_or(1);
    write_digits(interpolate(1, std::max<std::uint64_t>(high, 1), fraction),
                 area + rec::kNumber.offset, rec::kNumber.length);
  } else if (key) {
    const KeySelection* sel = std::find_if(kAlternateKeys.begin(), kAlternateKeys.end(),
                                           [&](const KeySelection& s) { return s.key == *key; });
    const KeyBound& bound = state_.key_bounds[sel - kAlternateKeys.begin()];
    const Field f = key_field(*key);
    if (*key == KeyNumber::kFieldF) {
      std::uint64_t k = interpolate(digit_key_value(bound.low.data(), f.length),
                                    digit_key_value(bound.high.data(), f.length), fraction);
      write_digits(k % 1'000'000'000, area + f.offset, f.length);
    } else {
      // The first 8 bytes of a text key read as a number keep the key order.
      std::uint64_t k = interpolate(get_big_endian64(bound.low.data()),
                                    get_big_endian64(bound.high.data()), fraction);
      put_big_endian64(k, area + f.offset);
      std::memset(area + f.offset + 8, ' ', f.length - 8);
    }
  }
  state_.pos_forward = percent * kPercentUnit;
  state_.pos_backward = percent * kPercentUnit;
  start_not_less_by_key();
  state_.first_read = flag::kFirstReadPending;
}

}  // namespace adr
