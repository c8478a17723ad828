// Write transactions of the keyed file on LMDB, with their retry when the map is full.

#include <optional>
#include <string>

#include "storage/lmdb/durability.h"
#include "storage/lmdb/lmdb_impl.h"
#include "storage/lmdb/map_size.h"
#include "storage/lmdb/reason.h"

namespace adr {

FileStatus LmdbKeyedFile::Impl::Update(const char* what, lmdb::TxnBody body) {
  // Read in the transaction, never remembered: an updater elsewhere may have closed as the
  // last one, or walked the file at its open, and marked it since this process's last
  // change. The first transaction after the mark writes no page of the marked snapshot,
  // so a crash before its durable commit leaves that snapshot whole.
  bool durable = sync_commits_;
  if (FileStatus table = table_.BeforeChange(); !table.ok()) return table;
  return Transact(
      what,
      [&](MDB_txn* txn, FileStatus* status) {
        bool removed = false;
        if (int rc = mark_.RemoveIn(txn, &removed); rc != 0) return rc;
        durable = sync_commits_ || removed;
        return body(txn, status);
      },
      durable);
}

FileStatus LmdbKeyedFile::Impl::Transact(const char* what, lmdb::TxnBody body,
                                         const bool& durable) {
  EndRead();
  // The read-ahead points into the map, which a growth on the way may make anew even when
  // the change itself fails and the snapshot stays the newest.
  ahead_.Drop();
  // Among the updaters of the file, this one's turn before LMDB's writer lock.
  const WriterGate::Scope turn(gate_);
  for (;;) {
    MDB_txn* txn = nullptr;
    if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn); rc != 0) {
      if (rc != MDB_MAP_RESIZED) return io_error("mdb_txn_begin", rc);
      if (FileStatus adopted = map_.AdoptGrown(); !adopted.ok()) return adopted;
      continue;
    }
    // LMDB began from the reader table's values, which anyone who may open the file can
    // have altered since this process's last change: checked before any page is taken.
    if (FileStatus start = check_write_start(env_, txn); !start.ok()) {
      mdb_txn_abort(txn);
      return start;
    }
    const std::size_t id = mdb_txn_id(txn);
    // Before the change takes any page: no process uses one past the last in use.
    // The frontier is the gate's, shared by its updaters, where there is one.
    if (!load_) gate_.set_zeroed_to(map_.BeforeChange(txn, id, gate_.zeroed_to(map_.zeroed_to())));
    // What this object's last change left holds where no change came after it.
    sequence_.Begin(txn, id);
    mark_.Begin(txn, id);
    FileStatus status = FileStatus::Ok();
    int rc = body(txn, &status);
    const bool commit = rc == 0 && status.ok();
    if (commit) {
      // A bulk load's commit writes its pages with write calls, past the file's end.
      std::optional<FileGrowthScope> growth;
      if (load_) growth.emplace();
      rc = durable ? commit_durably(env_, txn) : mdb_txn_commit(txn);
    } else {
      mdb_txn_abort(txn);
    }
    sequence_.End(commit && rc == 0);
    mark_.End(commit && rc == 0);
    if (rc == MDB_MAP_FULL) {
      // Nothing was written; enlarge the map (and with it the file) and do it again.
      if (FileStatus grown = map_.Grow(); !grown.ok()) return grown;
      continue;
    }
    if (rc != 0) {
      return io_error(commit ? "mdb_txn_commit of " + std::string(what) : std::string(what), rc);
    }
    // A Create's new file takes the earlier one's place with its first change: the end
    // marker the module writes at once. A bulk load's only at close, complete.
    return replacing_ && !load_ && status.ok() ? Publish() : status;
  }
}

FileStatus LmdbKeyedFile::Impl::MarkClean() {
  constexpr bool kDurable = true;
  return Transact(
      "writing the clean mark",
      [&](MDB_txn* txn, FileStatus*) {
        const int rc = sequence_.StoreNext(txn);
        return rc != 0 ? rc : mark_.PutIn(txn);
      },
      kDurable);
}

}  // namespace adr
