// The sequence numbers that order duplicates: the next number a change takes, and the
// bound stored in the "format" database ("next-sequence", format.h) that no number in use
// reaches.
//
// A run of this object's changes with no other between them takes the numbers below the
// bound it stored without storing it again; the first change after another's starts at
// the bound stored, so the numbers still rise in the order of the changes. Each bound is
// as far ahead as the run has taken numbers, up to a block: a run cut short by another
// updater leaves at most as many unused as it took, so updaters that take turns use the
// numbers up no faster than twice. The clean mark's change stores the next number itself
// (StoreNext), so that a file changed by one updater at a time takes every number in turn.
#ifndef ADR_STORAGE_LMDB_SEQUENCE_BOUND_H_
#define ADR_STORAGE_LMDB_SEQUENCE_BOUND_H_

#include <lmdb.h>

#include <cstdint>

#include "records/file_status.h"
#include "storage/lmdb/own_change.h"

namespace adr {

class SequenceBound {
 public:
  // The file's "format" database and its format version, at open.
  void Open(MDB_dbi format_db, int version) {
    format_ = format_db;
    version_ = version;
    run_.Forget();
  }
  // Around each write transaction `txn` with id `id` (own_change.h).
  void Begin(MDB_txn* txn, std::size_t id) { run_.Begin(txn, id); }
  void End(bool committed) { run_.End(committed); }

  // The next sequence number `txn` takes: this object's own next where `txn` follows its
  // last change, else the bound the file holds (another updater may have taken some since
  // this object's last change). "30" when its mark is damaged, and when the numbers are
  // used up.
  FileStatus Next(MDB_txn* txn, std::uint64_t* next) const;
  // Takes the numbers below `next`: where the bound stored does not cover `next` yet,
  // stores one ahead of it by as many as this run of changes has taken, up to 1,024. An
  // LMDB code.
  int Take(MDB_txn* txn, std::uint64_t next);
  // Stores the next number this object takes in place of the bound ahead of it, where
  // `txn` follows its own last change. An LMDB code.
  int StoreNext(MDB_txn* txn);

 private:
  struct Run {
    std::uint64_t next = 0;      // the next number this object takes; 0: none known
    std::uint64_t reserved = 0;  // the bound it stored
    std::uint64_t first = 0;     // the first number this run of its changes took
  };
  int Store(MDB_txn* txn, std::uint64_t bound) const;

  MDB_dbi format_ = 0;
  int version_ = 0;
  CarriedOver<Run> run_;
};

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_SEQUENCE_BOUND_H_
