#include "storage/lmdb/read_ahead.h"

#include <algorithm>
#include <cstring>

#include "storage/lmdb/format.h"

namespace adr {
namespace {

// Asks for the bytes of `v` in the cache, ahead of the read that checks and copies them:
// the map's pages of a large file are met in memory, not in the cache, and one read's
// work hides the wait for the next one's bytes. A hint only: it never faults.
void Prefetch(const MDB_val& v) {
  const char* bytes = static_cast<const char*>(v.mv_data);
  for (std::size_t at = 0; at < v.mv_size; at += 64) __builtin_prefetch(bytes + at);
}

bool SameBytes(const MDB_val& a, const MDB_val& b) {
  return a.mv_size == b.mv_size && std::memcmp(a.mv_data, b.mv_data, a.mv_size) == 0;
}

}  // namespace

int ReadAhead::EntriesFor(bool forward, std::uint64_t call) {
  const bool in_row = last_call_ + 1 == call && last_forward_ == forward;
  in_row_ = in_row ? in_row_ + 1 : 1;
  last_call_ = call;
  last_forward_ = forward;
  return in_row_ < 2 ? 0 : std::min(kEntries, 1 << std::min(in_row_ - 2, 4));
}

bool ReadAhead::Take(bool forward, KeyNumber key, const MDB_val& position, const SnapshotMap& now,
                     MDB_val* k, MDB_val* v, MDB_val* record) {
  // The snapshot and the map first: only in them do the entries' bytes stand where they were read.
  const MDB_val& from = taken_ == 0 ? from_ : keys_[taken_ - 1];
  if (taken_ == count_ || now.txn_id == 0 || !(now == where_) || forward_ != forward ||
      key_ != key || !SameBytes(position, from)) {
    count_ = 0;
    return false;
  }
  *k = keys_[taken_];
  *v = values_[taken_];
  *record = records_[taken_];
  if (++taken_ < count_) {
    Prefetch(values_[taken_]);
    Prefetch(records_[taken_]);
  }
  return true;
}

void ReadAhead::Fill(MDB_cursor* cursor, KeyNumber key, bool forward, const MDB_val& at,
                     int entries, const SnapshotMap& where, MDB_cursor* records) {
  taken_ = count_ = 0;
  if (entries == 0 || where.txn_id == 0) return;
  where_ = where;
  key_ = key;
  forward_ = forward;
  from_ = at;
  // A step that fails ends the read-ahead: the read that reaches it seeks and meets it.
  while (count_ < entries && mdb_cursor_get(cursor, &keys_[count_], &values_[count_],
                                            forward ? MDB_NEXT : MDB_PREV) == 0)
    records_[count_++] = MDB_val{};
  if (key != KeyNumber::kNumber) FindRecords(records);
}

// Where the entries lead to records in number order, the way the browse goes (as where a
// key grows with the entries written), a step of the record cursor finds the next one
// without a descent of the record tree. Once a step misses, the rest are sought: a step
// in vain may touch a page that nothing else reads. A record not found here is looked up
// when its entry is read.
void ReadAhead::FindRecords(MDB_cursor* cursor) {
  bool placed = false, stepping = true;
  for (int i = 0; i < count_; ++i) {
    records_[i] = MDB_val{};
    const MDB_val& number = values_[i];
    if (cursor == nullptr || number.mv_size != format::kNumberSize) continue;
    MDB_val k, v;
    if (placed && stepping) {
      stepping = mdb_cursor_get(cursor, &k, &v, forward_ ? MDB_NEXT : MDB_PREV) == 0 &&
                 SameBytes(k, number);
      if (stepping) {
        records_[i] = v;
        continue;
      }
    }
    k = number;
    placed = mdb_cursor_get(cursor, &k, &v, MDB_SET_KEY) == 0;
    if (placed) records_[i] = v;
  }
}

}  // namespace adr
