/*
 * Turns a record into the bytes the records database holds and back, and judges whether such bytes
 * are intact. On the way in, encode_stored builds the full view and stored_value picks the part
 * the file keeps; on the way out, decode_stored rebuilds the full view and checks it. The scan of
 * raw bytes uses that same check to tell real records from chance matches, and entry_matches ties
 * an index entry to its record. No state is kept between calls.
 */
#include "storage/lmdb/format.h"

#include <cstring>

#include "records/big_endian.h"
#include "records/digits.h"
#include "records/file_record.h"
#include "storage/lmdb/crc32c.h"

namespace adr::format {

int compare_keys(const Byte* a, std::size_t a_size, const Byte* b, std::size_t b_size) {
  std::size_t n = a_size < b_size ? a_size : b_size;
  // memcmp is skipped for an empty key, whose pointer may be null. "AB" against "ABC" ties over
  // two bytes, so the lengths decide and give -1.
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

namespace {
// Checks `size` bytes at `stored`, a full view of format `version` under `number`.
StoredCheck check_full(const Byte* stored, std::size_t size, const Byte* number, int version) {
  // Size comes first, so that the subtraction below cannot wrap and the CRC reads stay inside the
  // value.
  if (size != stored_size(version)) return StoredCheck::kWrongSize;
  const std::size_t crc_offset = size - kCrcSize;
  if (stored_crc(stored + crc_offset) != crc32c(stored, crc_offset))
    return StoredCheck::kWrongChecksum;
  // Reached only with a good CRC, so kWrongNumber means an intact record filed under another
  // number, not damaged bytes.
  if (std::memcmp(stored, number, kNumberSize) != 0) return StoredCheck::kWrongNumber;
  return StoredCheck::kGood;
}
}  // namespace

bool compact_marker(const Byte* number, int version) {
  return version >= kCompactMarkerVersion && is_end_marker_number(number);
}

std::size_t stored_value_size(const Byte* number, int version) {
  return compact_marker(number, version) ? kCompactMarkerSize : stored_size(version);
}

StoredCheck decode_stored(const Byte* value, std::size_t size, const Byte* number, int version,
                          StoredBuffer* expanded, const Byte** full) {
  if (size != stored_value_size(number, version)) return StoredCheck::kWrongSize;
  if (compact_marker(number, version)) {
    // The 350 implied bytes and the 34 held make up the 384 that the CRC was taken over.
    std::memset(expanded->data(), kHighValue, kFileRecordSize);
    std::memcpy(expanded->data() + kFileRecordSize, value, kCompactMarkerSize);
    value = expanded->data();
    size = stored_size(version);
  }
  const StoredCheck check = check_full(value, size, number, version);
  // `*full` is left alone on failure; for a compact marker it leads into `*expanded`, which must
  // then outlive it.
  if (check == StoredCheck::kGood) *full = value;
  return check;
}

namespace {
// `width` bytes, most significant first.
void put_big_endian(std::uint64_t v, std::size_t width, Byte* out) {
  // Fills from the last byte back: 258 in 6 bytes gives 00 00 00 00 01 02. Higher bits that do not
  // fit are dropped without notice, hence sequence_limit.
  for (std::size_t i = width; i-- > 0; v >>= 8) out[i] = static_cast<Byte>(v);
}
std::uint64_t get_big_endian(const Byte* in, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v = (v << 8) | in[i];
  return v;
}
}  // namespace

std::size_t encode_stored(const Byte* record, const DuplicateOrder& seqs, std::uint64_t stamp,
                          int version, Byte* out) {
  const std::size_t width = stored_seq_size(version);
  std::memcpy(out, record, kFileRecordSize);
  for (int alt = 0; alt < kAltKeyCount; ++alt)
    put_big_endian(seqs[alt], width, out + kSeqOffset + alt * width);
  if (version >= 2) put_big_endian(stamp, width, out + stamp_offset(version));
  const std::size_t crc_offset = stored_size(version) - kCrcSize;
  // Taken last, since it covers the numbers and stamp written above: bytes 0 to 379 in version 2,
  // 0 to 381 in version 1.
  std::uint32_t crc = crc32c(out, crc_offset);
  for (std::size_t i = 0; i < kCrcSize; ++i)
    out[crc_offset + i] = static_cast<Byte>(crc >> (24 - 8 * i));
  return stored_size(version);
}

std::span<const Byte> stored_value(const Byte* full, int version) {
  if (compact_marker(full, version)) return {full + kFileRecordSize, kCompactMarkerSize};
  return {full, stored_size(version)};
}

bool storable(const Byte* record, int version) {
  // Any other record under that number would fail its CRC when read back, since decode_stored puts
  // 0xFF where its own bytes were.
  return !compact_marker(record, version) || is_end_marker(record);
}

std::uint64_t stored_stamp(const Byte* stored) {
  return get_big_endian(stored + stamp_offset(2), stored_seq_size(2));
}

std::uint64_t stored_seq(const Byte* stored, int alt, int version) {
  const std::size_t width = stored_seq_size(version);
  // For `alt` 2 in version 2 this reads 6 bytes at 350 + 2 * 6 = 362.
  return get_big_endian(stored + kSeqOffset + alt * width, width);
}

namespace {
// The values a scan looks for, one of each size: a version 3 record other than the end
// marker is stored as in version 2.
struct ScannedForm {
  int version;
  std::size_t size;
};
constexpr ScannedForm kScannedForms[] = {
    {1, stored_size(1)},
    {2, stored_size(2)},
    {kCompactMarkerVersion, kCompactMarkerSize},
};
constexpr std::size_t kNodeHeader = 8;
static_assert(kLongestScannedNode == kNodeHeader + kNumberSize + stored_size(1));
}  // namespace

void scan_stored(const Byte* bytes, std::size_t size, std::size_t limit,
                 const std::function<bool(const ScannedRecord&)>& met) {
  StoredBuffer expanded;
  for (const ScannedForm& form : kScannedForms) {
    // A 384-byte value (0x180) is looked for as 80 01 00 00 00 00 08 00.
    const Byte header[kNodeHeader] = {static_cast<Byte>(form.size & 0xFF),
                                      static_cast<Byte>(form.size >> 8),
                                      0,
                                      0,
                                      0,
                                      0,
                                      static_cast<Byte>(kNumberSize),
                                      0};
    const std::size_t node = kNodeHeader + kNumberSize + form.size;
    for (std::size_t at = 0; at < limit && at + node <= size; ++at) {
      const Byte* p = static_cast<const Byte*>(std::memchr(bytes + at, header[0], limit - at));
      if (p == nullptr) break;
      // The loop steps on by one byte from here even after a hit, so a chance match inside other
      // data cannot hide a node that overlaps it.
      at = static_cast<std::size_t>(p - bytes);
      if (at + node > size || std::memcmp(p, header, kNodeHeader) != 0) continue;
      ScannedRecord r{at + kNodeHeader + kNumberSize, form.size, form.version, p + kNodeHeader,
                      nullptr};
      // This also turns down a 34-byte value under any number but the end marker's, as kWrongSize.
      if (decode_stored(bytes + r.value_at, form.size, r.number, form.version, &expanded,
                        &r.full) != StoredCheck::kGood)
        continue;
      if (!met(r)) return;
    }
  }
}

IndexEntry index_entry(KeyNumber key, const Byte* record, std::uint64_t seq) {
  Field f = key_field(key);
  IndexEntry e;
  std::memcpy(e.bytes.data(), record + f.offset, f.length);
  // Eight bytes whatever the version, most significant first, so byte order puts equal keys in
  // number order; a 10-byte key makes an 18-byte entry.
  put_big_endian64(seq, e.bytes.data() + f.length);
  e.size = f.length + kSeqSize;
  return e;
}

bool entry_matches(KeyNumber key, const Byte* entry, std::size_t entry_size, const Byte* stored,
                   int version) {
  Field f = key_field(key);
  // The size test guards the reads after it. Sequence numbers are compared as values, since the
  // record may hold 6 bytes where the entry has 8. `key` must be one of 2 to 5.
  return entry_size == f.length + kSeqSize &&
         std::memcmp(stored + f.offset, entry, f.length) == 0 &&
         stored_seq(stored, alt_index(key), version) == get_big_endian64(entry + f.length);
}

}  // namespace adr::format
