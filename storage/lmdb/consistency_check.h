// A consistency check of an address file, made on the file's own databases rather than
// through the keyed-file services, so that it sees what those services would trip over.
#ifndef ADR_STORAGE_LMDB_CONSISTENCY_CHECK_H_
#define ADR_STORAGE_LMDB_CONSISTENCY_CHECK_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace adr {

struct KeyedFileCheck {
  // False when the file could not be opened as an address file at all (missing, no
  // access, in use by a process that has it open for update, not an LMDB file of this
  // data format); the problems say why.
  bool opened = false;
  // False when its records could not be walked (damaged pages, a database or the format
  // mark missing); the problems say why.
  bool readable = false;
  std::uint64_t records = 0;            // Stored records, the end marker included.
  std::uint64_t index_entries[4] = {};  // Entries of the indexes of keys 2 to 5.
  std::uint64_t problem_count = 0;
  std::vector<std::string> problems;  // The first kMaxReported, one line each.
  static constexpr std::size_t kMaxReported = 100;

  bool ok() const { return readable && problem_count == 0; }
};

// Called now and then during a check with the items examined so far and their total.
using CheckProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Opens the file at `path` read-only under a shared lock (other readers may go on; a
// process holding it for update makes it unreadable here) and verifies:
// - every page LMDB would trust (the page check of page_check.h), before LMDB reads any;
// - the format mark (name "ADR-KEYED-FILE", version "1" or "2", an 8-byte next sequence
//   number)
//   and the six databases, nothing else beside them;
// - every stored record: its size, its checksum, the number it holds equal to the one it
//   is stored under;
// - every record found under each of its keys: the index entry of its key bytes and
//   sequence number exists and leads back to it;
// - every index entry leading to a record that has that key and that sequence number;
// - duplicate order: no sequence number used twice in one index, and all of them below
//   the next sequence number, so that later writes stand after them;
// - the end marker present, all 350 bytes 0xFF.
// The file is never changed. O(n log n) in the number of records.
KeyedFileCheck check_keyed_file(const char* path, const CheckProgress& progress = {});

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_CONSISTENCY_CHECK_H_
