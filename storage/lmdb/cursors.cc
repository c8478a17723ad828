// Positions and cursors of the keyed file on LMDB: the starts, the reads next and
// previous, and the catch-up to a record after the position.
//
// The position is kept as the bytes of an index entry, not as a cursor, and a call that
// finds its cursor moved seeks afresh with MDB_SET_RANGE; changes between calls cannot
// invalidate it. A shared reader, whose cursor never outlives a call, takes the entries
// beyond the position from the read-ahead of the last read instead, while the snapshot
// is still the one it was read in. A read next (previous) must find an entry after (before) the
// position, else it answers "30": a damaged tree cannot make a walk go round for ever.

#include <algorithm>
#include <string>

#include "storage/lmdb/lmdb_impl.h"
#include "storage/lmdb/map_size.h"
#include "storage/lmdb/reason.h"

namespace adr {
namespace {

using namespace format;
using lmdb::Compare;
using lmdb::EntryVal;
using lmdb::Stored;
using lmdb::Val;

}  // namespace

void LmdbKeyedFile::Impl::EndRead() {
  if (reading_) mdb_txn_reset(read_txn_);
  reading_ = false;
  cursor_on_pos_ = false;
}

FileStatus LmdbKeyedFile::Impl::ReadSnapshot() {
  if (!reading_) {
    if (int rc = begin_read(env_, &read_txn_, map_.lost_flag()); rc != 0)
      return io_error("mdb_txn_renew", rc);
    reading_ = true;
    renewed_ = 0;
  }
  return FileStatus::Ok();
}

FileStatus LmdbKeyedFile::Impl::ReadCursor(KeyNumber key, MDB_cursor** out) {
  if (FileStatus s = ReadSnapshot(); !s.ok()) return s;
  const int i = static_cast<int>(key) - 1;
  if (!(renewed_ & (1u << i))) {
    if (int rc = mdb_cursor_renew(read_txn_, cursors_[i]); rc != 0)
      return io_error("mdb_cursor_renew", rc);
    renewed_ |= 1u << i;
  }
  *out = cursors_[i];
  return FileStatus::Ok();
}

bool LmdbKeyedFile::Impl::MovesOn(bool forward, const MDB_val& k) const {
  if (pos_.where == Where::kAfterEnd || pos_.entry.size == 0) return true;
  int c = Compare(k, pos_.entry.val());
  return forward ? (c > 0 || (c == 0 && pos_.where == Where::kBefore)) : c < 0;
}

int LmdbKeyedFile::Impl::SeekPastDamage(bool forward, MDB_cursor** cursor, MDB_val* k, MDB_val* v) {
  // A read that failed on a damaged page leaves its transaction unusable: begun again.
  auto fresh = [&] {
    EndRead();
    return ReadCursor(pos_.key, cursor).ok();
  };
  std::array<Byte, kMaxEntrySize> probe = pos_.entry.bytes;
  // Forward: the position's first n bytes with the last raised, above every entry that
  // begins with them. Backward: its first n bytes, at or below every such entry.
  for (std::size_t n = pos_.entry.size; n > 0; --n) {
    if (forward && probe[n - 1] == 0xFF) continue;
    if (forward) ++probe[n - 1];
    *k = Val(probe.data(), n);
    int rc = mdb_cursor_get(*cursor, k, v, MDB_SET_RANGE);
    if (forward) --probe[n - 1];
    // Backward, the entry found is the nearest below the position when it lies below it;
    // else the one before it is.
    if (!forward && rc == 0 && !MovesOn(false, *k)) rc = mdb_cursor_get(*cursor, k, v, MDB_PREV);
    if (!forward && rc == MDB_NOTFOUND) rc = mdb_cursor_get(*cursor, k, v, MDB_LAST);
    if (rc == MDB_NOTFOUND) return rc;
    if (rc != 0 && !fresh()) return rc;
    if (rc != 0 || !MovesOn(forward, *k)) continue;
    // The seek may have passed entries it could have reached: back over them, to the
    // nearest one past the position of the run that reads.
    lmdb::Entry nearest;
    nearest.Assign(*k);
    MDB_val nk, nv;
    while ((rc = mdb_cursor_get(*cursor, &nk, &nv, forward ? MDB_PREV : MDB_NEXT)) == 0 &&
           MovesOn(forward, nk))
      nearest.Assign(nk);
    if (rc != 0 && rc != MDB_NOTFOUND && !fresh()) return rc;
    *k = nearest.val();
    return mdb_cursor_get(*cursor, k, v, MDB_SET_RANGE);
  }
  return MDB_NOTFOUND;
}

// LMDB's id of a read transaction does not always name its snapshot: one begun while two
// changes were committed may read the newer under the older id. Where the id is still the
// newest after the transaction began, no change came in between: the id names it.
std::size_t LmdbKeyedFile::Impl::NewestSnapshot(std::uint64_t* map) const {
  MDB_envinfo info;
  const std::size_t id = mdb_txn_id(read_txn_);
  if (mdb_env_info(env_, &info) != 0) return 0;
  *map = map_generation();
  return info.me_last_txnid == id ? id : 0;
}

bool LmdbKeyedFile::Impl::TakeReadAhead(bool forward, MDB_val* k, MDB_val* v, MDB_val* record) {
  SnapshotMap now;
  now.txn_id = NewestSnapshot(&now.map);
  if (pos_.where != Where::kOn) {
    ahead_.Drop();
    return false;
  }
  return ahead_.Take(forward, pos_.key, pos_.entry.val(), now, k, v, record);
}

void LmdbKeyedFile::Impl::ReadAheadFrom(MDB_cursor* cursor, bool forward, const MDB_val& at,
                                        int entries) {
  SnapshotMap where;
  if (entries != 0) where.txn_id = NewestSnapshot(&where.map);
  MDB_cursor* records = nullptr;
  if (entries != 0 && where.txn_id != 0 && pos_.key != KeyNumber::kNumber &&
      !ReadCursor(KeyNumber::kNumber, &records).ok())
    records = nullptr;
  ahead_.Fill(cursor, pos_.key, forward, at, entries, where, records);
  if (entries != 0 && where.txn_id != 0) cursor_on_pos_ = false;
}

FileStatus LmdbKeyedFile::Impl::Start(KeyNumber key, Relation relation, const AdrFileRecord& area,
                                      std::size_t length) {
  if (!is_open()) return FileStatus::ReadNotAllowed();
  if (!valid_key(key)) return FileStatus::NotFound();
  Field f = key_field(key);
  const std::size_t n = length == 0 || length > f.length ? f.length : length;
  Probe probe;
  probe.size = n;
  std::memcpy(probe.bytes.data(), area.data() + f.offset, n);
  const std::optional<StartSeek> seek = start_seek(relation, probe);
  if (!seek) return FileStatus::NotFound();
  MDB_cursor* cursor = nullptr;
  if (FileStatus s = ReadCursor(key, &cursor); !s.ok()) return s;
  if (key == pos_.key) cursor_on_pos_ = false;  // The cursor moves.
  MDB_val k = Val(probe.bytes.data(), probe.size), v;
  int rc;
  switch (*seek) {
    case StartSeek::kFirst:
      rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
      break;
    case StartSeek::kLast:
      rc = mdb_cursor_get(cursor, &k, &v, MDB_LAST);
      break;
    case StartSeek::kFrom:
      rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
      break;
    case StartSeek::kBefore:
      // The one before the first entry not below the probe, or the last of all when
      // every entry is below it.
      rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
      if (rc == 0 || rc == MDB_NOTFOUND)
        rc = mdb_cursor_get(cursor, &k, &v, rc == 0 ? MDB_PREV : MDB_LAST);
      break;
  }
  if (rc == MDB_NOTFOUND) return FileStatus::NotFound();
  if (rc != 0) {
    EndRead();  // LMDB has given up on the transaction.
    return io_error("mdb_cursor_get", rc);
  }
  if (k.mv_size < n)
    return FileStatus::Damaged("an entry of " + std::string(key_name(key)) +
                               " shorter than its key");
  // A damaged tree can send a seek to the wrong side of its probe.
  const int c = std::memcmp(k.mv_data, probe.bytes.data(), probe.size);
  if ((*seek == StartSeek::kFrom && c < 0) || (*seek == StartSeek::kBefore && c >= 0))
    return FileStatus::Damaged("a seek in " + std::string(key_name(key)) +
                               " landed on the wrong side of its probe");
  if (relation == Relation::kEqual && c != 0) return FileStatus::NotFound();
  pos_.key = key;
  pos_.where = Where::kBefore;
  pos_.damaged_ahead = false;
  pos_.entry.Assign(k);
  cursor_on_pos_ = true;
  return FileStatus::Ok();
}

FileStatus LmdbKeyedFile::Impl::Step(bool forward, AdrFileRecord& area) {
  if (!is_open()) return FileStatus::ReadNotAllowed();
  if (forward && pos_.where == Where::kAfterEnd) return FileStatus::AtEnd();
  if (!forward && pos_.where == Where::kBefore && pos_.entry.size == 0) return FileStatus::AtEnd();
  const int ahead_entries = ahead_.EntriesFor(forward, calls_);
  if (FileStatus s = ReadSnapshot(); !s.ok()) return s;
  // Where the cursor still stands on the position, it steps from there; else the entry
  // comes from the read-ahead, or the position is sought again from its bytes.
  const bool on = cursor_on_pos_;
  const bool past_damage =
      pos_.damaged_ahead && pos_.entry.size != 0 && pos_.where != Where::kAfterEnd;
  MDB_val k = pos_.entry.val(), v, record{};
  const bool ahead = !on && !past_damage && TakeReadAhead(forward, &k, &v, &record);
  MDB_cursor* cursor = nullptr;
  if (FileStatus s = ahead ? FileStatus::Ok() : ReadCursor(pos_.key, &cursor); !s.ok()) return s;
  cursor_on_pos_ = false;
  pos_.damaged_ahead = false;
  const int rc = ahead         ? 0
                 : past_damage ? SeekPastDamage(forward, &cursor, &k, &v)
                               : StepCursor(forward, on, cursor, &k, &v);
  FileStatus status = FileStatus::Ok();
  const Byte* found = nullptr;
  if (rc == MDB_NOTFOUND) {
    status = FileStatus::AtEnd();
    pos_.where = forward ? Where::kAfterEnd : Where::kBefore;
    pos_.entry.size = 0;
  } else if (rc != 0) {
    status = io_error("mdb_cursor_get", rc);
    pos_.damaged_ahead = true;
    EndRead();  // LMDB has given up on the transaction.
  } else if (!MovesOn(forward, k)) {
    status = FileStatus::Damaged("the entries of " + std::string(key_name(pos_.key)) +
                                 " are out of order: the " + (forward ? "next" : "previous") +
                                 " one does not move on");
    pos_.damaged_ahead = true;
  } else {
    // On the entry, whether its record checks or not: a damaged one is stepped past by
    // the next read.
    status = FetchEntry(read_txn_, pos_.key, k, v, &found, record);
    pos_.where = Where::kOn;
    pos_.entry.Assign(k);
    cursor_on_pos_ = !ahead;
    if (status.ok()) {
      std::memcpy(area.data(), found, kFileRecordSize);
      KeepOrder(found);
      // A shared reader's next call is in a snapshot of its own: what it can reuse of
      // this one are the entries beyond, should no change come between.
      if (snapshot_per_call_ && !ahead) ReadAheadFrom(cursor, forward, k, ahead_entries);
    } else {
      pos_.damaged_ahead = true;
    }
  }
  return status;
}

int LmdbKeyedFile::Impl::StepCursor(bool forward, bool on, MDB_cursor* cursor, MDB_val* k,
                                    MDB_val* v) {
  if (forward) {
    if (pos_.entry.size == 0) return mdb_cursor_get(cursor, k, v, MDB_FIRST);
    if (on)
      return mdb_cursor_get(cursor, k, v, pos_.where == Where::kOn ? MDB_NEXT : MDB_GET_CURRENT);
    int rc = mdb_cursor_get(cursor, k, v, MDB_SET_RANGE);
    if (rc == 0 && pos_.where == Where::kOn && pos_.entry.Equals(*k))
      rc = mdb_cursor_get(cursor, k, v, MDB_NEXT);
    return rc;
  }
  if (pos_.where == Where::kAfterEnd) return mdb_cursor_get(cursor, k, v, MDB_LAST);
  if (on) return mdb_cursor_get(cursor, k, v, MDB_PREV);
  // The entry before E, whether the file stands on E or just before it.
  int rc = mdb_cursor_get(cursor, k, v, MDB_SET_RANGE);
  if (rc == 0) return mdb_cursor_get(cursor, k, v, MDB_PREV);
  return rc == MDB_NOTFOUND ? mdb_cursor_get(cursor, k, v, MDB_LAST) : rc;
}

// The record's stored sequence numbers give its index entry: one seek in place of a walk
// over the duplicates before it.
FileStatus LmdbKeyedFile::Impl::StepTo(AdrFileRecord& area) {
  if (!is_open()) return FileStatus::ReadNotAllowed();
  if (pos_.where == Where::kAfterEnd) return FileStatus::NotFound();
  MDB_cursor* cursor = nullptr;
  if (FileStatus s = ReadCursor(pos_.key, &cursor); !s.ok()) return s;
  Stored stored;
  if (!Fetch(read_txn_, area.data(), &stored).ok()) return FileStatus::NotFound();
  IndexEntry entry;
  if (pos_.key == KeyNumber::kNumber) {
    std::memcpy(entry.bytes.data(), area.data(), entry.size = kNumberSize);
  } else {
    entry = index_entry(pos_.key, stored.record(), stored.seq(alt_index(pos_.key)));
  }
  MDB_val k = EntryVal(entry), v;
  if (!MovesOn(true, k)) return FileStatus::NotFound();
  cursor_on_pos_ = false;  // The cursor moves.
  if (mdb_cursor_get(cursor, &k, &v, MDB_SET_KEY) != 0) return FileStatus::NotFound();
  // The record was fetched and checked above: the entry must lead to it.
  if (pos_.key != KeyNumber::kNumber &&
      (v.mv_size != kNumberSize || std::memcmp(v.mv_data, area.data(), kNumberSize) != 0 ||
       !entry_matches(pos_.key, lmdb::Bytes(k), k.mv_size, stored.record(), stored.version)))
    return FileStatus::NotFound();
  pos_.where = Where::kOn;
  pos_.entry.Assign(k);
  cursor_on_pos_ = true;
  std::memcpy(area.data(), stored.record(), kFileRecordSize);
  return FileStatus::Ok();
}

}  // namespace adr
