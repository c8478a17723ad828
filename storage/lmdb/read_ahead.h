// A shared reader's read-ahead: the entries its browse read stepped over beyond the entry
// it returned, in the direction it read, as they lie in the map of one snapshot. Until a
// change is committed the snapshot stays the same and its pages stay as they are: a read
// next (previous) from that entry takes the next of them without seeking the position again.
// A browse reads ahead once it is one: none on the first read after a start or any other
// call (a start and one read next, as a lookup by key is, would pay for entries it never
// takes), then 1, 2, 4 and 8 entries, and 16 from the sixth read in a row on.
#ifndef ADR_STORAGE_LMDB_READ_AHEAD_H_
#define ADR_STORAGE_LMDB_READ_AHEAD_H_

#include <lmdb.h>

#include <cstddef>
#include <cstdint>

#include "records/layout.h"

namespace adr {

// Where the entries' bytes stand: the id of a snapshot (0: not sure to name one) and the
// map it was read in (map_generation()).
struct SnapshotMap {
  std::size_t txn_id = 0;
  std::uint64_t map = 0;
  bool operator==(const SnapshotMap&) const = default;
};

class ReadAhead {
 public:
  static constexpr int kEntries = 16;

  // How many entries the browse read of call number `call` in direction `forward` reads
  // ahead, from how many browse reads in that direction came in a row up to it.
  int EntriesFor(bool forward, std::uint64_t call);
  // Takes up to `entries` entries of `key` from `cursor`, standing on entry `at`, onwards in
  // `where`; the cursor is left elsewhere. With `records`, a cursor of the records in the
  // same snapshot, an alternate key's entries find the stored records they lead to.
  void Fill(MDB_cursor* cursor, KeyNumber key, bool forward, const MDB_val& at, int entries,
            const SnapshotMap& where, MDB_cursor* records);
  // The entry (k, v) after (before) `position`, an entry of `key` the file stands on, when
  // the read-ahead holds it: read in `now`, going `forward`, continuing from `position`.
  // `record`: the stored record the entry leads to, where found (else empty). Any other
  // call drops what the read-ahead holds.
  bool Take(bool forward, KeyNumber key, const MDB_val& position, const SnapshotMap& now,
            MDB_val* k, MDB_val* v, MDB_val* record);
  // Forgets the entries (the map may be made anew).
  void Drop() { count_ = 0; }

 private:
  void FindRecords(MDB_cursor* records);

  // The browse reads so far: the call of the last one, its direction, and how many came
  // in a row up to it.
  std::uint64_t last_call_ = 0;
  bool last_forward_ = true;
  int in_row_ = 0;

  SnapshotMap where_;
  KeyNumber key_ = KeyNumber::kNumber;
  bool forward_ = true;
  int taken_ = 0, count_ = 0;
  MDB_val from_{};
  MDB_val keys_[kEntries] = {}, values_[kEntries] = {};
  MDB_val records_[kEntries] = {};  // the stored record, where found (of an alternate key)
};

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_READ_AHEAD_H_
