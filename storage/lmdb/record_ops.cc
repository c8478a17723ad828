// The record operations of the keyed file on LMDB: the read by number, write, rewrite and
// delete, each change one transaction, and the checked fetch of a record that every read
// goes through.

#include <algorithm>
#include <string>

#include "records/big_endian.h"
#include "records/digits.h"
#include "records/file_record.h"
#include "records/visible.h"
#include "storage/lmdb/lmdb_impl.h"
#include "storage/lmdb/packed_put.h"
#include "storage/lmdb/reason.h"

namespace adr {
namespace {

using namespace format;
using lmdb::Bytes;
using lmdb::EntryVal;
using lmdb::Stored;
using lmdb::Val;

std::string NumberText(const Byte* number) { return visible(number, kNumberSize); }

// "30" for the stored record under `number` that fails `check`.
FileStatus Damaged(const Byte* number, StoredCheck check) {
  // Callers come here only with a check other than kGood; whatever is neither a wrong size nor a
  // wrong checksum is worded as a number mismatch.
  const char* what = check == StoredCheck::kWrongSize       ? "has the wrong size"
                     : check == StoredCheck::kWrongChecksum ? "fails its checksum"
                                                            : "holds another record number";
  return FileStatus::Damaged("stored record of number " + NumberText(number) + " " + what);
}

}  // namespace

// A browse by number walks the records themselves, while an alternate key has a tree of its own
// whose entries hold only a record number; FetchEntry tells the two apart in the same way.
MDB_dbi LmdbKeyedFile::Impl::Dbi(KeyNumber key) const {
  return key == KeyNumber::kNumber ? records_ : index_[alt_index(key)];
}

// Needs the decoded stored bytes, not a caller's record: the sequence numbers lie outside the
// kFileRecordSize bytes that callers are given.
void LmdbKeyedFile::Impl::KeepOrder(const Byte* stored) {
  for (int alt = 0; alt < kAltKeyCount; ++alt) last_order_[alt] = stored_seq(stored, alt, version_);
}

// The record is copied into `out`, since LMDB's pointers hold only until the next change in the
// transaction, and Rewrite and Remove go on using the old record while they delete and put
// entries.
FileStatus LmdbKeyedFile::Impl::Fetch(MDB_txn* txn, const Byte* number, Stored* out) const {
  MDB_val k = Val(number, kNumberSize), v;
  int rc = mdb_get(txn, records_, &k, &v);
  if (rc == MDB_NOTFOUND) return FileStatus::NotFound();
  if (rc != 0) return io_error("mdb_get", rc);
  const Byte* full = nullptr;
  const StoredCheck c =
      decode_stored(Bytes(v), v.mv_size, number, version_, &expanded_marker_, &full);
  if (c != StoredCheck::kGood) return Damaged(number, c);
  out->Assign(full, version_);
  return FileStatus::Ok();
}

// For the number key, `v` is the stored record itself; for an alternate key it is a record number
// that must be followed into the record tree. `out` is set to point at the decoded bytes without a
// copy of them, so the caller must use them before the transaction ends or another decode reuses
// expanded_marker_.
FileStatus LmdbKeyedFile::Impl::FetchEntry(MDB_txn* txn, KeyNumber key, const MDB_val& k,
                                           const MDB_val& v, const Byte** out,
                                           const MDB_val& found) const {
  if (key == KeyNumber::kNumber) {
    // Tested before the decode, which is given only a pointer to the number and could not tell
    // that the key is short.
    if (k.mv_size != kNumberSize)
      return FileStatus::Damaged(std::string("an entry of ") + std::string(key_name(key)) + " of " +
                                 std::to_string(k.mv_size) + " bytes");
    const StoredCheck c =
        decode_stored(Bytes(v), v.mv_size, Bytes(k), version_, &expanded_marker_, out);
    return c == StoredCheck::kGood ? FileStatus::Ok() : Damaged(Bytes(k), c);
  }
  // An index entry must lead to a record that has this key and this sequence number.
  if (v.mv_size != kNumberSize)
    return FileStatus::Damaged("an entry of " + std::string(key_name(key)) +
                               " leads to no record number");
  // A record that the caller has already found spares the lookup, but not the checks below; an
  // empty `found` has a null mv_data and is looked up here.
  MDB_val rk = v, rv = found;
  const int rc = rv.mv_data != nullptr ? 0 : mdb_get(txn, records_, &rk, &rv);
  // Not a plain "not found": a record and its index entries change in one transaction, so an entry
  // without its record means a damaged file.
  if (rc == MDB_NOTFOUND)
    return FileStatus::Damaged("an entry of " + std::string(key_name(key)) + " leads to record " +
                               NumberText(Bytes(v)) + ", which is missing");
  if (rc != 0) return io_error("mdb_get", rc);
  const Byte* stored = nullptr;
  const StoredCheck c =
      decode_stored(Bytes(rv), rv.mv_size, Bytes(v), version_, &expanded_marker_, &stored);
  if (c != StoredCheck::kGood) return Damaged(Bytes(v), c);
  // A record can pass its own checksum and still not belong to this entry, for instance when the
  // entry carries a key or a sequence number that the record no longer has.
  if (!entry_matches(key, Bytes(k), k.mv_size, stored, version_))
    return FileStatus::Damaged("an entry of " + std::string(key_name(key)) +
                               " does not match record " + NumberText(Bytes(v)));
  *out = stored;
  return FileStatus::Ok();
}

// The area is both search key and result: its first kNumberSize bytes name the record, and the
// whole record overwrites it on success. A read that finds nothing, or finds damage, leaves the
// area and the file position as they were.
FileStatus LmdbKeyedFile::Impl::Read(AdrFileRecord& area) {
  if (!is_open()) return FileStatus::ReadNotAllowed();
  MDB_cursor* cursor = nullptr;
  if (FileStatus s = ReadCursor(KeyNumber::kNumber, &cursor); !s.ok()) return s;
  // Only the number key's cursor moves here. If the position is on an alternate key, that key's
  // cursor still stands where it was and the flag may stay.
  if (pos_.key == KeyNumber::kNumber) cursor_on_pos_ = false;  // The cursor moves.
  MDB_val k = Val(area.data(), kNumberSize), v;
  int rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_KEY);
  if (rc == MDB_NOTFOUND) return FileStatus::NotFound();
  if (rc != 0) {
    EndRead();  // LMDB has given up on the transaction; the next read begins another.
    return io_error("mdb_cursor_get", rc);
  }
  const Byte* full = nullptr;
  const StoredCheck c =
      decode_stored(Bytes(v), v.mv_size, area.data(), version_, &expanded_marker_, &full);
  if (c != StoredCheck::kGood) return Damaged(area.data(), c);
  // Set only once the record has passed its check, so a failed read does not move the position.
  pos_.key = KeyNumber::kNumber;
  pos_.where = Where::kOn;
  pos_.entry.Assign(Val(area.data(), kNumberSize));
  cursor_on_pos_ = true;
  std::memcpy(area.data(), full, kFileRecordSize);
  KeepOrder(full);
  return FileStatus::Ok();
}

// Reports in two ways: a refusal (number out of range, duplicate) goes into *st with a return of
// 0, an LMDB failure is returned as its code. A caller must look at both.
int LmdbKeyedFile::Impl::PutNew(MDB_txn* txn, const AdrFileRecord& area, FileStatus* st,
                                MDB_cursor* records, const LastTwo* known) {
  if (!storable(area.data(), version_)) {
    *st = FileStatus::OutOfRange();
    return 0;
  }
  // One number serves as the stamp and as the order under all alternate keys, which puts the new
  // record behind its earlier duplicates in each. If Next gives 41, all four orders and the stamp
  // are 41, and Take at the end records 42 as the next.
  std::uint64_t seq = 0;
  if (!(*st = sequence_.Next(txn, &seq)).ok()) return 0;
  Stored stored;
  stored.Build(area.data(), {seq, seq, seq, seq}, seq, version_);
  MDB_val k = Val(area.data(), kNumberSize), v = stored.val();
  // `known` describes the end of the record tree as read in this same transaction through
  // `records`; without it the put has to find its place itself.
  int rc = known != nullptr     ? put_packed(records, k, v, map_.page_size(), *known)
           : records != nullptr ? put_packed(records, k, v, map_.page_size())
                                : put_packed(txn, records_, k, v, map_.page_size());
  // The record goes in before its index entries, so a duplicate number is met before any index has
  // been touched.
  if (rc == MDB_KEYEXIST) {
    *st = FileStatus::DuplicateKey();
    return 0;
  }
  for (int alt = 0; rc == 0 && alt < kAltKeyCount; ++alt) {
    IndexEntry e = index_entry(alt_key(alt), area.data(), seq);
    rc = put_packed(txn, index_[alt], EntryVal(e), Val(area.data(), kNumberSize), map_.page_size(),
                    &index_edge_[alt]);
  }
  if (rc == 0) rc = sequence_.Take(txn, seq + 1);
  return rc;
}

FileStatus LmdbKeyedFile::Impl::Write(const AdrFileRecord& area) {
  if (!is_open() || mode_ == OpenMode::kInput) return FileStatus::WriteNotAllowed();
  return Update("storing a new record",
                [&](MDB_txn* txn, FileStatus* st) { return PutNew(txn, area, st); });
}

// The number is chosen inside the transaction that stores the record. LMDB lets in one writer at a
// time, so two programs cannot pick the same number. The result holds three statuses: of the
// start, of the read of the last record and of the write.
NumberedWrite LmdbKeyedFile::Impl::WriteNext(AdrFileRecord& area, AdrFileRecord& last) {
  if (map_.lost()) return {MapLost(), {}, {}};
  if (!is_open() || mode_ == OpenMode::kInput) return NumberAlone(FileStatus::WriteNotAllowed());
  // In the write transaction: the end marker, the record before it (none: "10"), and the
  // entry under the number after that one's.
  bool looked = false;  // the transaction began and the reads were made in it
  bool alone = false;   // no end marker, or a damaged record before it: the reads tell
  bool found_last = false;
  Stored previous;
  AdrFileRecord numbered = area;
  const FileStatus written = Update("storing a new record", [&](MDB_txn* txn, FileStatus* st) {
    MDB_cursor* cursor = nullptr;
    if (int rc = mdb_cursor_open(txn, records_, &cursor); rc != 0) return rc;
    looked = true;
    LastTwo known;
    bool marker_last = false;
    const LastRecord before_marker = FindLastRecord(cursor, &known, &marker_last, &previous);
    alone = before_marker == LastRecord::kUnknown;
    found_last = before_marker == LastRecord::kFound;
    int rc = 0;
    if (alone) {
      *st = FileStatus::NotFound();  // Nothing is stored; the reads are made again alone.
    } else if (!next_record_number(found_last ? previous.record() : nullptr, numbered.data())) {
      *st = FileStatus::OutOfRange();
    } else {
      // The two entries are handed on only if the end marker really is the last one; otherwise the
      // put searches through the cursor.
      rc = PutNew(txn, numbered, st, cursor, marker_last ? &known : nullptr);
    }
    // Closed while the transaction is still open: LMDB frees a write transaction's cursors when it
    // ends, and a close after that would touch freed memory.
    mdb_cursor_close(cursor);
    return alone || !st->ok() ? 0 : rc;
  });
  // Neither the read nor the write took place, so the failure stands as the status of the start.
  if (!looked) return {written, {}, {}};
  if (alone) return NumberAlone(FileStatus::Ok());
  NumberedWrite done{FileStatus::Ok(), found_last ? FileStatus::Ok() : FileStatus::AtEnd(),
                     written};
  // The position the read leaves: on the record before the end marker, or before the first.
  pos_ = Position();
  // The reads went through the write transaction's cursor, so the reader's cursor does not stand
  // on this position and has to seek it.
  cursor_on_pos_ = false;
  if (found_last) {
    pos_.where = Where::kOn;
    pos_.entry.Assign(Val(previous.record(), kNumberSize));
    std::memcpy(last.data(), previous.record(), kFileRecordSize);
    KeepOrder(previous.bytes.data());
  }
  // The caller sees the new number only if the record was stored; after a failure `area` is
  // unchanged, though the position and `last` still show the read.
  if (written.ok()) area = numbered;
  return done;
}

// Steps to the end marker and then one back. With two records and the marker, the step back lands
// on the second record: kFound. With the marker alone it meets MDB_NOTFOUND: kNone. No marker, or
// a damaged record before it, gives kUnknown, and WriteNext then stores nothing itself.
LmdbKeyedFile::Impl::LastRecord LmdbKeyedFile::Impl::FindLastRecord(MDB_cursor* cursor,
                                                                    LastTwo* known,
                                                                    bool* marker_last,
                                                                    Stored* previous) {
  Byte marker[kNumberSize];
  std::memset(marker, kHighValue, sizeof marker);
  // The end marker is the last record, found down the right edge without a search.
  int rc = mdb_cursor_get(cursor, &known->last_k, &known->last_v, MDB_LAST);
  *marker_last = rc == 0 && known->last_k.mv_size == kNumberSize &&
                 std::memcmp(known->last_k.mv_data, marker, kNumberSize) == 0;
  // Copies, so that known->last_k and last_v stay on the last entry while `k` and `v` move on.
  MDB_val k = known->last_k, v = known->last_v;
  // Something sorts after the marker, such as a longer key that begins with the same bytes, so the
  // marker is sought by its exact key.
  if (rc == 0 && !*marker_last) {
    k = Val(marker, kNumberSize);
    rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_KEY);
  }
  if (rc != 0) return LastRecord::kUnknown;  // No end marker.
  // The code is kept even when it is MDB_NOTFOUND, so the put can tell that no entry stands before
  // the marker.
  rc = known->before = mdb_cursor_get(cursor, &k, &v, MDB_PREV);
  known->before_k = k;
  if (rc == MDB_NOTFOUND) return LastRecord::kNone;
  const Byte* full = nullptr;
  if (rc != 0 || k.mv_size != kNumberSize ||
      decode_stored(Bytes(v), v.mv_size, Bytes(k), version_, &expanded_marker_, &full) !=
          StoredCheck::kGood)
    return LastRecord::kUnknown;
  previous->Assign(full, version_);
  return LastRecord::kFound;
}

// Runs in the write transaction, so nothing can change the record between this comparison and the
// change. Only the record's own bytes are compared, not its stamp: a record changed and then
// changed back counts as unchanged. A null `handed_over` skips the comparison.
FileStatus LmdbKeyedFile::Impl::FetchToChange(MDB_txn* txn, const AdrFileRecord& area,
                                              const AdrFileRecord* handed_over, Stored* out) const {
  FileStatus status = Fetch(txn, area.data(), out);
  if (status.ok() && handed_over != nullptr &&
      std::memcmp(out->record(), handed_over->data(), kFileRecordSize) != 0)
    return FileStatus::Changed();
  return status;
}

FileStatus LmdbKeyedFile::Impl::Rewrite(const AdrFileRecord& area,
                                        const AdrFileRecord* handed_over) {
  if (!is_open() || mode_ != OpenMode::kInputOutput) return FileStatus::UpdateNotAllowed();
  // The end marker must stay as it is: WriteNext finds the last record by stepping back from it.
  if (is_end_marker_number(area.data())) return FileStatus::OutOfRange();
  return Update("rewriting a record", [&](MDB_txn* txn, FileStatus* st) {
    Stored old;
    if (!(*st = FetchToChange(txn, area, handed_over, &old)).ok()) return 0;
    // Every stored copy takes a sequence number, its stamp; a changed key takes the same.
    std::uint64_t seq = 0;
    if (!(*st = sequence_.Next(txn, &seq)).ok()) return 0;
    DuplicateOrder seqs;
    int rc = 0;
    // Only changed keys touch their index. With old orders 7, 7, 7, 7 and a new number 41, a
    // change of the second key alone deletes its entry with 7, adds one with 41 and stores the
    // orders 7, 41, 7, 7 with the stamp 41. The record keeps its place among duplicates under the
    // other three.
    for (int alt = 0; rc == 0 && alt < kAltKeyCount; ++alt) {
      Field f = key_field(alt_key(alt));
      seqs[alt] = old.seq(alt);
      if (std::memcmp(old.record() + f.offset, area.data() + f.offset, f.length) == 0) continue;
      // A changed key: its entry moves to the end of its new duplicates.
      const IndexEntry gone = index_entry(alt_key(alt), old.record(), old.seq(alt));
      MDB_val gk = EntryVal(gone);  // Points into `gone`, which must outlive the delete.
      rc = mdb_del(txn, index_[alt], &gk, nullptr);
      seqs[alt] = seq;
      IndexEntry e = index_entry(alt_key(alt), area.data(), seq);
      if (rc == 0)
        rc = put_packed(txn, index_[alt], EntryVal(e), Val(area.data(), kNumberSize),
                        map_.page_size(), &index_edge_[alt]);
    }
    if (rc != 0) return rc;
    Stored stored;
    stored.Build(area.data(), seqs, seq, version_);
    MDB_val k = Val(area.data(), kNumberSize), v = stored.val();
    // Flags of 0 let the put overwrite the record already under this number, where PutNew refuses
    // a duplicate.
    rc = mdb_put(txn, records_, &k, &v, 0);
    if (rc == 0) rc = sequence_.Take(txn, seq + 1);
    return rc;
  });
}

// Only the number is taken from `area`; the keys and orders of the entries to delete come from the
// stored record, since the caller's copy may differ. No sequence number is taken, as no new copy
// is stored.
FileStatus LmdbKeyedFile::Impl::Remove(const AdrFileRecord& area,
                                       const AdrFileRecord* handed_over) {
  if (!is_open() || mode_ != OpenMode::kInputOutput) return FileStatus::UpdateNotAllowed();
  if (is_end_marker_number(area.data())) return FileStatus::OutOfRange();
  return Update("deleting a record", [&](MDB_txn* txn, FileStatus* st) {
    Stored old;
    if (!(*st = FetchToChange(txn, area, handed_over, &old)).ok()) return 0;
    int rc = 0;
    for (int alt = 0; rc == 0 && alt < kAltKeyCount; ++alt) {
      const IndexEntry gone = index_entry(alt_key(alt), old.record(), old.seq(alt));
      MDB_val gk = EntryVal(gone);  // Points into `gone`, which must outlive the delete.
      rc = mdb_del(txn, index_[alt], &gk, nullptr);
    }
    MDB_val k = Val(area.data(), kNumberSize);
    if (rc == 0) rc = mdb_del(txn, records_, &k, nullptr);
    return rc;
  });
}

}  // namespace adr
