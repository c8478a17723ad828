// The checksum of stored records: the known CRC-32C values, and the processor's
// instruction agreeing with the table at every length and alignment.
#include "storage/lmdb/crc32c.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace adr {
namespace {

TEST(Crc32cTest, KnownValues) {
  const struct {
    std::string data;
    std::uint32_t crc;
  } cases[] = {
      {"", 0x00000000u},
      {"a", 0xC1D04330u},
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xFF'), 0x62A8AB43u},
      // Long enough for the interleaved streams: a stored record of 380 bytes, and
      // more than one round of three blocks.
      {std::string(380, '\xFF'), 0xB1D0509Eu},
      {std::string(8000, 'a'), 0x8C3D9959u},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.crc, crc32c(reinterpret_cast<const std::uint8_t*>(c.data.data()), c.data.size()))
        << c.data.size() << " bytes from \"" << c.data.substr(0, 9) << '"';
}

#if defined(__x86_64__)
// Every length through one, two and three rounds of the streams (and the words and bytes
// after them), at every alignment, from a register of all ones and from another one.
TEST(Crc32cTest, TheInstructionAgreesWithTheTableAtEveryLengthAndAlignment) {
  if (!crc32c_internal::has_instruction()) GTEST_SKIP() << "no SSE4.2 and PCLMUL";
  std::vector<std::uint8_t> bytes(3 * 3 * 8 * crc32c_internal::kMaxStreamWords + 200);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 131 + 7 + (i >> 8));
  for (std::uint32_t start : {0xFFFFFFFFu, 0x1234ABCDu})
    for (std::size_t at = 0; at < 8; ++at)
      for (std::size_t size = 0; at + size <= bytes.size(); ++size)
        ASSERT_EQ(crc32c_internal::by_table(start, bytes.data() + at, size),
                  crc32c_internal::by_instruction(start, bytes.data() + at, size))
            << "at " << at << " size " << size << " from " << start;
}
#endif

}  // namespace
}  // namespace adr
