// The stored format of the address file on LMDB, shared by the file (lmdb_keyed_file.cc),
// its consistency check and every tool that reads the file's bytes. This header is the
// one description of the format; the codec below is the one reading and writing of it.
//
// The file is one LMDB environment (MDB_NOSUBDIR; LMDB's lock file beside it holds the
// reader table and no data, file_open.h) holding six named databases, all in LMDB's
// default byte-wise key order (memcmp, then length), which for keys of one length is
// unsigned-byte order:
//
//   "format"   "name"          -> "ADR-KEYED-FILE"
//              "version"       -> "3" (new files), "2" or "1"
//              "next-sequence" -> 8-byte big-endian counter, a bound no sequence number
//                                 in use reaches: the next new index entry or stored
//                                 copy of a change after another program's takes it;
//                                 it only grows. An updater stores it ahead of the
//                                 numbers it takes (by as many as its run of changes
//                                 has taken, up to 1,024) and, while no other change
//                                 comes between its own, takes them without storing it.
//              "closed-at"     -> 8-byte big-endian id of the LMDB transaction that wrote
//                                 it, present while the file is closed cleanly (durability.h)
//   "records"  record number (bytes 0..7, 8 bytes) -> stored record, in versions 2 and 3
//              384 bytes:
//                0..349    the record
//                350..373  for keys 2, 3, 4, 5 in turn, the 6-byte big-endian sequence
//                          number of the record's entry in that key's index
//                374..379  the stamp: the 6-byte big-endian sequence number taken when
//                          this copy was stored (a write or a rewrite)
//                380..383  CRC-32C of bytes 0..379, big-endian
//              in version 3 the end marker (the record numbered eight 0xFF bytes, its 350
//              bytes all 0xFF) stores only its bytes 350..383, 34 bytes: the 0xFF bytes
//              are implied, and the CRC covers them as in version 2, so that the 34
//              bytes with 350 bytes 0xFF before them are a stored record of 384 bytes;
//              in version 1 386 bytes: the sequence numbers in 8 bytes each at 350..381,
//              no stamp, the CRC of bytes 0..381 at 382..385.
//   "key2".."key5"  key bytes (10, 10, 10, 9) ++ 8-byte big-endian sequence number
//                   -> record number (8 bytes)
//
// The records database is the index of key 1. An index entry's sequence number is taken
// from the counter when the record is written, and again when a rewrite changes that key,
// so duplicates stand in the order their key values were given. A rewrite or delete finds
// its old index entries directly from the key bytes and the stored sequence number. A
// stored record whose CRC, length or number does not check is damaged and never returned.
//
// The stamp tells copies of one record apart by age: LMDB copies a page on write and
// leaves the old copy in a free page, so a scan of the file's bytes that meets several
// intact copies of a number keeps the one with the highest stamp. Six bytes hold 2^48
// sequence numbers (nine years of a million stores a second, at least half that where
// updaters take turns and leave numbers unused), and keep a stored record short enough for
// ten to a page. The end marker stands last in the records and every
// new record goes just before it (packed_put.cc). Stored in 384 bytes it takes a record's
// room, and each full page it shares splits with one record less than ten; in 34 bytes (a
// leaf node of 52) ten records and the end marker fit in a page (4,072 of its 4,080
// bytes), and the next record starts a page of its own. A file of version 1 or 2 keeps
// its version: it is read and written in its own stored format.
//
// Every reader of a stored value goes through decode_stored, which gives its full view of
// stored_size(version) bytes; every writer through encode_stored and stored_value.
#ifndef ADR_STORAGE_LMDB_FORMAT_H_
#define ADR_STORAGE_LMDB_FORMAT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "records/layout.h"
#include "storage/file_services.h"

namespace adr::format {

constexpr char kFormatName[] = "ADR-KEYED-FILE";
// The version new files are made in; every version from kOldestVersion on is opened and
// written.
constexpr int kFormatVersion = 3;
constexpr int kOldestVersion = 1;
// The "version" mark of a version: its one digit.
constexpr char version_mark(int version) { return static_cast<char>('0' + version); }

// Databases and the keys of the format database.
constexpr char kFormatDb[] = "format";
constexpr char kRecordsDb[] = "records";
constexpr char kNameKey[] = "name";
constexpr char kVersionKey[] = "version";
constexpr char kSequenceKey[] = "next-sequence";
constexpr char kClosedAtKey[] = "closed-at";
constexpr int kDatabaseCount = 6;

// The alternate keys (2 to 5) in the order of their sequence numbers in a stored record.
struct IndexInfo {
  const char* db;
  KeyNumber key;
};
constexpr std::array<IndexInfo, kAltKeyCount> kIndexes = {{
    {"key2", KeyNumber::kKey02},
    {"key3", KeyNumber::kKey01},
    {"key4", KeyNumber::kKey03},
    {"key5", KeyNumber::kFieldF},
}};
// Index 0..3 of keys 2..5 among the alternate keys, and back.
constexpr int alt_index(KeyNumber key) { return static_cast<int>(key) - 2; }
constexpr KeyNumber alt_key(int alt) { return static_cast<KeyNumber>(alt + 2); }

constexpr std::size_t kNumberSize = rec::kNumber.length;
// A sequence number in the index entries and the format mark.
constexpr std::size_t kSeqSize = 8;
constexpr std::size_t kMaxEntrySize = kMaxKeyLength + kSeqSize;
// The stored record: its sequence numbers (and stamp) and their width in each version.
constexpr std::size_t kSeqOffset = kFileRecordSize;
constexpr std::size_t stored_seq_size(int version) { return version >= 2 ? 6 : 8; }
constexpr std::size_t kCrcSize = 4;
constexpr std::size_t stamp_offset(int version) {
  return kSeqOffset + kAltKeyCount * stored_seq_size(version);
}
// The full view of a stored record of `version`: what decode_stored gives.
constexpr std::size_t stored_size(int version) {
  return stamp_offset(version) + (version >= 2 ? stored_seq_size(version) : 0) + kCrcSize;
}
// The largest stored record of any version.
constexpr std::size_t kStoredSize = stored_size(1);
static_assert(stored_size(2) == 384 && stored_size(3) == 384 && stored_size(2) <= kStoredSize);
// From version 3 the end marker's value: its full view without the record.
constexpr int kCompactMarkerVersion = 3;
constexpr std::size_t kCompactMarkerSize = stored_size(kCompactMarkerVersion) - kFileRecordSize;
static_assert(kCompactMarkerSize == 34);
// Whether the value under `number` is a compact end marker's in format `version`.
bool compact_marker(const Byte* number, int version);
// The size of the value the file holds under `number` in format `version`.
std::size_t stored_value_size(const Byte* number, int version);

// The sequence numbers a stored record of `version` can hold: below this.
constexpr std::uint64_t sequence_limit(int version) {
  return version >= 2 ? kSequenceLimit : ~std::uint64_t{0};
}

// LMDB's default key order: bytes as unsigned, then the shorter first.
int compare_keys(const Byte* a, std::size_t a_size, const Byte* b, std::size_t b_size);

// What is wrong with a stored record, if anything.
enum class StoredCheck { kGood, kWrongSize, kWrongChecksum, kWrongNumber };
// The full view of a compact end marker, where decode_stored expands it.
using StoredBuffer = std::array<Byte, kStoredSize>;
// Checks the `size` bytes at `value` that the file holds under the record number `number`
// in format `version`, and where they are good points `*full` at their full view: the
// value itself, or a compact end marker's expansion in `*expanded`.
StoredCheck decode_stored(const Byte* value, std::size_t size, const Byte* number, int version,
                          StoredBuffer* expanded, const Byte** full);
// Writes the full view of `record`'s stored record in format `version` with the sequence
// numbers of its index entries and, from version 2, `stamp`; returns its size. REQUIRES:
// the numbers below sequence_limit(version).
std::size_t encode_stored(const Byte* record, const DuplicateOrder& seqs, std::uint64_t stamp,
                          int version, Byte* out);
// The bytes of the full view `full` (encode_stored's) that the file holds.
std::span<const Byte> stored_value(const Byte* full, int version);
// Whether `record` can be stored in format `version`: from version 3 its value under the
// end marker's number implies the end marker's 350 bytes 0xFF.
bool storable(const Byte* record, int version);
// An intact stored record met in a scan of the file's bytes, in the LMDB leaf node that
// holds it: data size (4 bytes), flags (2), key size (2), all little-endian, then the key,
// its record number, then the value.
struct ScannedRecord {
  std::size_t value_at;  // Where the value starts in the bytes scanned.
  std::size_t value_size;
  int version;  // The oldest version it is stored in; 3: a compact end marker.
  const Byte* number;
  const Byte* full;  // The full view, valid until the next record is met.
};
// Calls `met` for every intact stored record, of any version, whose node starts in the
// first `limit` of the `size` bytes at `bytes` and ends within them, until `met` answers
// false.
void scan_stored(const Byte* bytes, std::size_t size, std::size_t limit,
                 const std::function<bool(const ScannedRecord&)>& met);
// The bytes of the longest node scan_stored meets.
constexpr std::size_t kLongestScannedNode = 8 + kNumberSize + kStoredSize;

// The sequence number of alternate key `alt` in a stored record of `version`.
std::uint64_t stored_seq(const Byte* stored, int alt, int version);
// The stamp of a stored record of version 2 or later.
std::uint64_t stored_stamp(const Byte* stored);

// An index entry of alternate key `key`: its bytes in `record` and the sequence number.
struct IndexEntry {
  std::array<Byte, kMaxEntrySize> bytes{};
  std::size_t size = 0;
};
IndexEntry index_entry(KeyNumber key, const Byte* record, std::uint64_t seq);
// Whether an index entry of `key` leads rightly to `stored`, of `version`: the stored
// record has the entry's key bytes and its sequence number.
bool entry_matches(KeyNumber key, const Byte* entry, std::size_t entry_size, const Byte* stored,
                   int version);

}  // namespace adr::format

#endif  // ADR_STORAGE_LMDB_FORMAT_H_
