#include "storage/lmdb/format.h"

#include <cstring>

#include "records/crc32c.h"
#include "records/digits.h"

namespace adr::format {

int compare_keys(const Byte* a, std::size_t a_size, const Byte* b, std::size_t b_size) {
  std::size_t n = a_size < b_size ? a_size : b_size;
  int c = n == 0 ? 0 : std::memcmp(a, b, n);
  if (c != 0) return c;
  return a_size < b_size ? -1 : a_size > b_size ? 1 : 0;
}

namespace {
std::uint32_t stored_crc(const Byte* stored) {
  std::uint32_t crc = 0;
  for (int i = 0; i < 4; ++i) crc = (crc << 8) | stored[kCrcOffset + i];
  return crc;
}
}  // namespace

StoredCheck check_stored(const Byte* stored, std::size_t size, const Byte* number) {
  if (size != kStoredSize) return StoredCheck::kWrongSize;
  if (stored_crc(stored) != crc32c(stored, kCrcOffset)) return StoredCheck::kWrongChecksum;
  if (std::memcmp(stored, number, kNumberSize) != 0) return StoredCheck::kWrongNumber;
  return StoredCheck::kGood;
}

void encode_stored(const Byte* record, const std::uint64_t (&seqs)[kAltKeyCount], Byte* out) {
  std::memcpy(out, record, kFileRecordSize);
  for (int alt = 0; alt < kAltKeyCount; ++alt)
    put_big_endian64(seqs[alt], out + kSeqOffset + alt * kSeqSize);
  std::uint32_t crc = crc32c(out, kCrcOffset);
  for (int i = 0; i < 4; ++i) out[kCrcOffset + i] = static_cast<Byte>(crc >> (24 - 8 * i));
}

std::uint64_t stored_seq(const Byte* stored, int alt) {
  return get_big_endian64(stored + kSeqOffset + alt * kSeqSize);
}

IndexEntry index_entry(KeyNumber key, const Byte* record, std::uint64_t seq) {
  Field f = key_field(key);
  IndexEntry e;
  std::memcpy(e.bytes.data(), record + f.offset, f.length);
  put_big_endian64(seq, e.bytes.data() + f.length);
  e.size = f.length + kSeqSize;
  return e;
}

bool entry_matches(KeyNumber key, const Byte* entry, std::size_t entry_size, const Byte* stored) {
  Field f = key_field(key);
  return entry_size == f.length + kSeqSize &&
         std::memcmp(stored + f.offset, entry, f.length) == 0 &&
         stored_seq(stored, alt_index(key)) == get_big_endian64(entry + f.length);
}

}  // namespace adr::format
