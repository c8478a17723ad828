/*
 * Matches the key definition block of a caller's FCD against the address file's own key table and
 * returns the keys in the caller's order, or nothing at the first mismatch.
 */
#include "cobol_fh/address_file_fcd.h"

#include <cstddef>

namespace adr::fh {
namespace {

// The key of the address file at `field`, when there is one.
std::optional<KeyNumber> key_at(Field field) {
  // Key numbers count from 1 and table rows from 0, so row 0 gives key 1.
  for (int i = 0; i < kKeyCount; ++i)
    if (kKeyTable[i].offset == field.offset && kKeyTable[i].length == field.length)
      return static_cast<KeyNumber>(i + 1);
  return std::nullopt;
}

}  // namespace

std::optional<KeyOrder> address_file_keys(const Fcd3& fcd) {
  if (fcd.organization != kIndexed || fcd.record_mode != kFixedRecords ||
      get_big_endian32(fcd.min_record_length) != kFileRecordSize ||
      get_big_endian32(fcd.max_record_length) != kFileRecordSize || fcd.key_block == nullptr)
    return std::nullopt;
  const Byte* block = fcd.key_block;
  const std::size_t block_length = get_big_endian16(block + kdb::kLength);
  // Five keys need 14 + 5 * 16 = 94 bytes; in a shorter block the loop would read entries past the
  // declared end.
  if (get_big_endian16(block + kdb::kKeyCount) != kKeyCount ||
      block_length < kdb::kFirstKey + kKeyCount * kdb::kKeySize)
    return std::nullopt;

  KeyOrder order{};
  bool seen[kKeyCount] = {};
  for (int i = 0; i < kKeyCount; ++i) {
    const Byte* entry = block + kdb::kFirstKey + i * kdb::kKeySize;
    const std::size_t component = get_big_endian16(entry + kdb::kComponentOffset);
    // The component's offset comes from the block itself, so its 10 bytes must end inside the
    // block before they are read.
    if (get_big_endian16(entry + kdb::kComponentCount) != 1 ||
        component + kdb::kComponentSize > block_length)
      return std::nullopt;
    const Byte* part = block + component;
    const std::optional<KeyNumber> key = key_at(
        {get_big_endian32(part + kdb::kPosition), get_big_endian32(part + kdb::kComponentLength)});
    if (!key) return std::nullopt;
    const bool record_key = *key == KeyNumber::kNumber;
    const bool duplicates = (entry[kdb::kFlags] & kdb::kDuplicates) != 0;
    const int k = static_cast<int>(*key) - 1;
    // Entry 0 must be the record key without duplicates, the later ones alternates with them;
    // since none may repeat, a full pass covers every key once.
    if (record_key != (i == 0) || duplicates == record_key || seen[k]) return std::nullopt;
    seen[k] = true;
    order[i] = *key;
  }
  return order;
}

}  // namespace adr::fh
