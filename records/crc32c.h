// CRC-32C (Castagnoli), the checksum of a stored record in the keyed file.
#ifndef ADR_RECORDS_CRC32C_H_
#define ADR_RECORDS_CRC32C_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace adr {

inline std::uint32_t crc32c(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<std::uint32_t, 256> kTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      table[i] = c;
    }
    return table;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) c = kTable[(c ^ data[i]) & 0xff] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

}  // namespace adr

#endif  // ADR_RECORDS_CRC32C_H_
