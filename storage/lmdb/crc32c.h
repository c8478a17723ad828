// CRC-32C (Castagnoli), the checksum of a stored record in the keyed file.
#ifndef ADR_STORAGE_LMDB_CRC32C_H_
#define ADR_STORAGE_LMDB_CRC32C_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace adr {
namespace crc32c_internal {

// The polynomial, bit-reflected: bit i of a register is the coefficient of x^(31 - i).
constexpr std::uint32_t kPolynomial = 0x82F63B78u;

// One byte at a time through a table: the reference, and the fallback without SSE4.2.
inline std::uint32_t by_table(std::uint32_t c, const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<std::uint32_t, 256> kTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t v = i;
      for (int k = 0; k < 8; ++k) v = (v & 1) ? (v >> 1) ^ kPolynomial : v >> 1;
      table[i] = v;
    }
    return table;
  }();
  for (std::size_t i = 0; i < size; ++i) c = kTable[(c ^ data[i]) & 0xff] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
// Three streams of the processor's CRC32 instruction run side by side over three equal
// blocks, since one instruction waits three cycles for the one before it. Without
// inversions the register is linear in the bytes: the CRC of A B C from c is
// shift(a, |B| + |C|) ^ shift(b, |C|) ^ c', where a, b and c' are the three streams
// (a from c, the others from 0) and shift(r, n) = r x^(8n) mod P, the register after n
// zero bytes. The shift is a carry-less product with x^(8n - 33) mod P, brought back to
// 32 bits by the CRC32 instruction itself (it multiplies by x^32, and the reflected
// product of two 32-bit values stands one power of x below).
constexpr std::size_t kMaxStreamWords = 128;  // 1 KiB a stream, 3 KiB a round
constexpr std::size_t kMinStreamWords = 4;    // below 96 bytes, one stream

// x^(64 w - 33) mod P for w = 0 .. 2 kMaxStreamWords: the shifts by whole 8-byte words.
inline constexpr std::array<std::uint32_t, 2 * kMaxStreamWords + 1> kWordShifts = [] {
  std::array<std::uint32_t, 2 * kMaxStreamWords + 1> shifts{};
  std::uint32_t power = 0x80000000u;  // x^0
  for (std::size_t exponent = 0, w = 1; w < shifts.size(); ++exponent) {
    if (exponent == 64 * w - 33) shifts[w++] = power;
    power = (power & 1) ? (power >> 1) ^ kPolynomial : power >> 1;
  }
  return shifts;
}();

__attribute__((target("sse4.2,pclmul"))) inline std::uint32_t shift_words(std::uint32_t r,
                                                                          std::size_t words) {
  using V2 = long long __attribute__((vector_size(16)));
  const V2 product = __builtin_ia32_pclmulqdq128(V2{r, 0}, V2{kWordShifts[words], 0}, 0x00);
  return static_cast<std::uint32_t>(
      __builtin_ia32_crc32di(0, static_cast<std::uint64_t>(product[0])));
}

inline std::uint64_t word_at(const std::uint8_t* data) {
  std::uint64_t word;
  std::memcpy(&word, data, sizeof word);
  return word;
}

__attribute__((target("sse4.2,pclmul"))) inline std::uint32_t by_instruction(
    std::uint32_t c, const std::uint8_t* data, std::size_t size) {
  while (size >= 3 * 8 * kMinStreamWords) {
    std::size_t words = size / 24;
    if (words > kMaxStreamWords) words = kMaxStreamWords;
    const std::size_t block = 8 * words;
    std::uint64_t a = c, b = 0, d = 0;
    for (std::size_t i = 0; i < block; i += 8) {
      a = __builtin_ia32_crc32di(a, word_at(data + i));
      b = __builtin_ia32_crc32di(b, word_at(data + block + i));
      d = __builtin_ia32_crc32di(d, word_at(data + 2 * block + i));
    }
    c = shift_words(static_cast<std::uint32_t>(a), 2 * words) ^
        shift_words(static_cast<std::uint32_t>(b), words) ^ static_cast<std::uint32_t>(d);
    data += 3 * block;
    size -= 3 * block;
  }
  std::uint64_t c64 = c;
  for (; size >= 8; size -= 8, data += 8) c64 = __builtin_ia32_crc32di(c64, word_at(data));
  c = static_cast<std::uint32_t>(c64);
  if (size >= 4) {
    std::uint32_t word;
    std::memcpy(&word, data, sizeof word);
    c = __builtin_ia32_crc32si(c, word);
    size -= 4;
    data += 4;
  }
  for (; size > 0; --size, ++data) c = __builtin_ia32_crc32qi(c, *data);
  return c;
}

inline bool has_instruction() {
  static const bool has = __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul");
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
