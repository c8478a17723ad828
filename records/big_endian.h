// Unsigned numbers stored most significant byte first, as the stored formats, the key
// bounds and COBOL's file-control blocks hold them: their order as numbers is their
// order as bytes.
#ifndef ADR_RECORDS_BIG_ENDIAN_H_
#define ADR_RECORDS_BIG_ENDIAN_H_

#include <cstddef>
#include <cstdint>

#include "records/layout.h"

namespace adr {

// The number in the `width` bytes at `in`. REQUIRES: width <= 8.
constexpr std::uint64_t get_big_endian(const Byte* in, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | in[i];
  return v;
}
// Writes the low `width` bytes of `v` at `out`. REQUIRES: width <= 8.
constexpr void put_big_endian(std::uint64_t v, Byte* out, std::size_t width) {
  for (std::size_t i = width; i-- > 0; v >>= 8) out[i] = static_cast<Byte>(v);
}

constexpr unsigned get_big_endian16(const Byte* in) {
  return static_cast<unsigned>(get_big_endian(in, 2));
}
constexpr std::uint32_t get_big_endian32(const Byte* in) {
  return static_cast<std::uint32_t>(get_big_endian(in, 4));
}
constexpr std::uint64_t get_big_endian64(const Byte* in) { return get_big_endian(in, 8); }
constexpr void put_big_endian32(std::uint32_t v, Byte* out) { put_big_endian(v, out, 4); }
constexpr void put_big_endian64(std::uint64_t v, Byte* out) { put_big_endian(v, out, 8); }

}  // namespace adr

#endif  // ADR_RECORDS_BIG_ENDIAN_H_
