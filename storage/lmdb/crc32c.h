// CRC-32C (Castagnoli), the checksum of a stored record in the keyed file.
#ifndef ADR_STORAGE_LMDB_CRC32C_H_
#define ADR_STORAGE_LMDB_CRC32C_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace adr {
namespace crc32c_internal {

// One byte at a time through a table: the reference, and the fallback without SSE4.2.
inline std::uint32_t by_table(std::uint32_t c, const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<std::uint32_t, 256> kTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t v = i;
      for (int k = 0; k < 8; ++k) v = (v & 1) ? (v >> 1) ^ 0x82F63B78u : v >> 1;
      table[i] = v;
    }
    return table;
  }();
  for (std::size_t i = 0; i < size; ++i) c = kTable[(c ^ data[i]) & 0xff] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
// The processor's CRC32 instruction computes this very polynomial, 8 bytes per step.
__attribute__((target("sse4.2"))) inline std::uint32_t by_instruction(std::uint32_t c,
                                                                      const std::uint8_t* data,
                                                                      std::size_t size) {
  std::uint64_t c64 = c;
  for (; size >= 8; size -= 8, data += 8) {
    std::uint64_t word;
    std::memcpy(&word, data, sizeof word);
    c64 = __builtin_ia32_crc32di(c64, word);
  }
  c = static_cast<std::uint32_t>(c64);
  for (; size > 0; --size, ++data) c = __builtin_ia32_crc32qi(c, *data);
  return c;
}

inline bool has_instruction() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace crc32c_internal

inline std::uint32_t crc32c(const std::uint8_t* data, std::size_t size) {
#if defined(__x86_64__)
  if (crc32c_internal::has_instruction())
    return crc32c_internal::by_instruction(0xFFFFFFFFu, data, size) ^ 0xFFFFFFFFu;
#endif
  return crc32c_internal::by_table(0xFFFFFFFFu, data, size) ^ 0xFFFFFFFFu;
}

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_CRC32C_H_
