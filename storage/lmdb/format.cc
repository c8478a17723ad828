#include "storage/lmdb/format.h"

#include <cstring>

#include "storage/lmdb/crc32c.h"
#include "records/big_endian.h"
#include "records/digits.h"

namespace adr::format {

int compare_keys(const Byte* a, std::size_t a_size, const Byte* b, std::size_t b_size) {
  std::size_t n = a_size < b_size ? a_size : b_size;
  int c = n == 0 ? 0 : std::memcmp(a, b, n);
  if (c != 0) return c;
  return a_size < b_size ? -1 : a_size > b_size ? 1 : 0;
}

namespace {
// The CRC covers everything before it, the last kCrcSize bytes of the stored record.
std::uint32_t stored_crc(const Byte* crc_bytes) {
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < kCrcSize; ++i) crc = (crc << 8) | crc_bytes[i];
  return crc;
}
}  // namespace

StoredCheck check_stored(const Byte* stored, std::size_t size, const Byte* number, int version) {
  if (size != stored_size(version)) return StoredCheck::kWrongSize;
  const std::size_t crc_offset = size - kCrcSize;
  if (stored_crc(stored + crc_offset) != crc32c(stored, crc_offset))
    return StoredCheck::kWrongChecksum;
  if (std::memcmp(stored, number, kNumberSize) != 0) return StoredCheck::kWrongNumber;
  return StoredCheck::kGood;
}

namespace {
// `width` bytes, most significant first.
void put_big_endian(std::uint64_t v, std::size_t width, Byte* out) {
  for (std::size_t i = width; i-- > 0; v >>= 8) out[i] = static_cast<Byte>(v);
}
std::uint64_t get_big_endian(const Byte* in, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | in[i];
  return v;
}
}  // namespace

std::size_t encode_stored(const Byte* record, const DuplicateOrder& seqs,
                          std::uint64_t stamp, int version, Byte* out) {
  const std::size_t width = stored_seq_size(version);
  std::memcpy(out, record, kFileRecordSize);
  for (int alt = 0; alt < kAltKeyCount; ++alt)
    put_big_endian(seqs[alt], width, out + kSeqOffset + alt * width);
  if (version >= 2) put_big_endian(stamp, width, out + stamp_offset(version));
  const std::size_t crc_offset = stored_size(version) - kCrcSize;
  std::uint32_t crc = crc32c(out, crc_offset);
  for (std::size_t i = 0; i < kCrcSize; ++i)
    out[crc_offset + i] = static_cast<Byte>(crc >> (24 - 8 * i));
  return stored_size(version);
}

std::uint64_t stored_stamp(const Byte* stored) {
  return get_big_endian(stored + stamp_offset(2), stored_seq_size(2));
}

std::uint64_t stored_seq(const Byte* stored, int alt, int version) {
  const std::size_t width = stored_seq_size(version);
  return get_big_endian(stored + kSeqOffset + alt * width, width);
}

IndexEntry index_entry(KeyNumber key, const Byte* record, std::uint64_t seq) {
  Field f = key_field(key);
  IndexEntry e;
  std::memcpy(e.bytes.data(), record + f.offset, f.length);
  put_big_endian64(seq, e.bytes.data() + f.length);
  e.size = f.length + kSeqSize;
  return e;
}

bool entry_matches(KeyNumber key, const Byte* entry, std::size_t entry_size, const Byte* stored,
                   int version) {
  Field f = key_field(key);
  return entry_size == f.length + kSeqSize &&
         std::memcmp(stored + f.offset, entry, f.length) == 0 &&
         stored_seq(stored, alt_index(key), version) == get_big_endian64(entry + f.length);
}

}  // namespace adr::format
