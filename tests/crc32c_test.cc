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
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.crc, crc32c(reinterpret_cast<const std::uint8_t*>(c.data.data()), c.data.size()))
        << '"' << c.data << '"';
}

TEST(Crc32cTest, EveryLengthAndAlignmentAgreesWithTheTable) {
  std::vector<std::uint8_t> bytes(400);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (std::size_t at = 0; at < 8; ++at)
    for (std::size_t size = 0; at + size <= bytes.size(); ++size)
      ASSERT_EQ(crc32c_internal::by_table(0xFFFFFFFFu, bytes.data() + at, size) ^ 0xFFFFFFFFu,
                crc32c(bytes.data() + at, size))
          << "at " << at << " size " << size;
}

}  // namespace
}  // namespace adr
