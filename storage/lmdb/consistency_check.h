// A consistency check of an address file, made on the file's own databases rather than
// through the keyed-file services, so that it sees what those services would trip over.
#ifndef ADR_STORAGE_LMDB_CONSISTENCY_CHECK_H_
#define ADR_STORAGE_LMDB_CONSISTENCY_CHECK_H_

#include "storage/file_services.h"

namespace adr {

// Opens the file at `path` read-only under a shared lock, beside readers and updaters as
// any reader (where this process has the file open itself, as a reader alone, which
// updaters keep out), checks one snapshot and verifies:
// - every page LMDB would trust (the page check of page_check.h), before LMDB reads any;
// - the format mark (name "ADR-KEYED-FILE", version "1", "2" or "3", an 8-byte next
//   sequence number) and the six databases, nothing else beside them;
// - every stored record: its size, its checksum, the number it holds equal to the one it
//   is stored under;
// - every record found under each of its keys: the index entry of its key bytes and
//   sequence number exists and leads back to it;
// - every index entry leading to a record that has that key and that sequence number;
// - duplicate order: no sequence number used twice in one index, and all of them below
//   the next sequence number, so that later writes stand after them;
// - the end marker present, all 350 bytes 0xFF.
// The file is never changed. O(n log n) in the number of records.
KeyedFileCheck check_keyed_file(const char* path, const Progress& progress = {});

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_CONSISTENCY_CHECK_H_
