// The open keyed file on LMDB, shared by the units of the engine: its state and the
// small values it keeps (a position's entry bytes, a stored record copied out of the
// map). Private to storage/lmdb.
#ifndef ADR_STORAGE_LMDB_LMDB_IMPL_H_
#define ADR_STORAGE_LMDB_LMDB_IMPL_H_

#include <lmdb.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/lmdb/durability.h"
#include "storage/lmdb/file_open.h"
#include "storage/lmdb/format.h"
#include "storage/lmdb/holder_record.h"
#include "storage/lmdb/lmdb_keyed_file.h"
#include "storage/lmdb/map_size.h"
#include "storage/lmdb/packed_put.h"
#include "storage/lmdb/read_ahead.h"
#include "storage/lmdb/sequence_bound.h"
#include "storage/lmdb/writer_gate.h"
#include "storage/position.h"

namespace adr {
namespace lmdb {

inline MDB_val Val(const void* data, std::size_t size) {
  return MDB_val{size, const_cast<void*>(data)};
}
inline const Byte* Bytes(const MDB_val& v) { return static_cast<const Byte*>(v.mv_data); }
inline int Compare(const MDB_val& a, const MDB_val& b) {
  return format::compare_keys(Bytes(a), a.mv_size, Bytes(b), b.mv_size);
}
inline MDB_val EntryVal(const format::IndexEntry& e) { return Val(e.bytes.data(), e.size); }

// A position: the bytes of an index entry, or of a record number (key 1).
struct Entry {
  std::array<Byte, format::kMaxEntrySize> bytes{};
  std::size_t size = 0;

  void Assign(const MDB_val& v) {
    size = v.mv_size <= bytes.size() ? v.mv_size : bytes.size();
    std::memcpy(bytes.data(), v.mv_data, size);
  }
  bool Equals(const MDB_val& v) const {
    return v.mv_size == size && std::memcmp(v.mv_data, bytes.data(), size) == 0;
  }
  MDB_val val() const { return Val(bytes.data(), size); }
};

// A stored record in the file's format version, in its full view (format.h).
struct Stored {
  format::StoredBuffer bytes{};
  int version = format::kFormatVersion;

  const Byte* record() const { return bytes.data(); }
  std::uint64_t seq(int alt) const { return format::stored_seq(bytes.data(), alt, version); }
  void Build(const Byte* record, const DuplicateOrder& seqs, std::uint64_t stamp,
             int format_version) {
    version = format_version;
    format::encode_stored(record, seqs, stamp, version, bytes.data());
  }
  // The value the file holds.
  MDB_val val() const {
    const std::span<const Byte> value = format::stored_value(bytes.data(), version);
    return Val(value.data(), value.size());
  }
  // Copies in `full`, the full view of a stored record of `format_version` that was decoded.
  void Assign(const Byte* full, int format_version) {
    version = format_version;
    std::memcpy(bytes.data(), full, format::stored_size(version));
  }
};

// The change a write transaction makes: `body(txn, &status)` returns an LMDB code and may
// set a status of its own. Refers to a callable that outlives it (a lambda given as an
// argument), without copying it.
class TxnBody {
 public:
  template <class Fn>
  requires(!std::is_same_v<std::remove_cvref_t<Fn>, TxnBody>)
      TxnBody(Fn&& fn)  // NOLINT: made from a lambda at each call.
      : fn_(const_cast<void*>(static_cast<const void*>(&fn))),
        call_([](void* f, MDB_txn* txn, FileStatus* status) {
          return (*static_cast<std::remove_reference_t<Fn>*>(f))(txn, status);
        }) {}
  int operator()(MDB_txn* txn, FileStatus* status) const { return call_(fn_, txn, status); }

 private:
  void* fn_;
  int (*call_)(void*, MDB_txn*, FileStatus*);
};

}  // namespace lmdb

class LmdbKeyedFile::Impl final : public RegisteredHolder {
 public:
  explicit Impl(std::size_t background_unmap_from)
      : background_unmap_from_(background_unmap_from) {}
  ~Impl() {
    // A destructor has no one to report to; a failed close still lets go of the file.
    if (is_open() && !Close().ok()) Release();
  }

  // A forked child lets go of every file its parent had open (registry.h), before it runs
  // anything else: it never changes, syncs, cuts or closes those files in LMDB's sense,
  // and its copies of the descriptors and the map no longer hold the parent's lock. Frees
  // LMDB's objects, unmaps the file and closes the descriptors, writing nothing.
  void AbandonAfterFork() override;

  bool is_open() const { return env_ != nullptr; }

  // The door of every call from the file object that reaches the file:
  // `(this->*method)(args...)`, with what a call must hold for its length alone. A reader
  // or an updater in the shared reader table holds its snapshot for one call (CallScope),
  // whichever method the call reaches.
  //
  // A file whose map was lost (see remap) answers "30" to every call but Close, which lets
  // go of it without touching the map.
  template <class Method, class... Args>
  decltype(auto) Enter(Method method, Args&&... args) {
    CallScope scope{this};
    ++calls_;
    if constexpr (!std::is_same_v<Method, decltype(&Impl::Close)> &&
                  std::is_same_v<std::invoke_result_t<Method, Impl*, Args...>, FileStatus>) {
      if (map_.lost()) return MapLost();
    }
    return (this->*method)(std::forward<Args>(args)...);
  }

  // `writable_map` false: commits write their pages with write calls (a bulk load).
  FileStatus Open(const char* path, OpenMode mode, const OpenOptions& options,
                  bool writable_map = true);
  FileStatus Close();
  FileStatus Read(AdrFileRecord& area);
  FileStatus Start(KeyNumber key, Relation relation, const AdrFileRecord& area, std::size_t length);
  FileStatus Step(bool forward, AdrFileRecord& area);
  FileStatus StepTo(AdrFileRecord& area);
  FileStatus Write(const AdrFileRecord& area);
  // Where no write can follow, the numbering step is left to be made alone: the answer is
  // NumberAlone's, and LmdbKeyedFile::write_next makes the step (KeyedFile::number_alone).
  NumberedWrite WriteNext(AdrFileRecord& area, AdrFileRecord& last);
  static NumberedWrite NumberAlone(FileStatus write) { return {FileStatus(), {}, write}; }
  static bool LeftAlone(const NumberedWrite& done) { return done.start == FileStatus(); }
  FileStatus Rewrite(const AdrFileRecord& area, const AdrFileRecord* handed_over);
  FileStatus Remove(const AdrFileRecord& area, const AdrFileRecord* handed_over);
  FileStatus LoadSorted(std::span<const LoadRecord> records, const Progress& progress);
  // The listing of one moment (listing.cc): every entry `request` asks for, read in one
  // snapshot, the pages of the trees it reads checked in that snapshot first.
  ListingResult List(const ListingRequest& request, const ListingVisitor& visitor);
  // During a bulk load's Create: the entries of the file it replaces, which it holds
  // alone, read by `source` into `records` (rebuild.cc); "35" when there is none.
  FileStatus ReadReplaced(RebuildSource source, std::vector<LoadRecord>* records,
                          RebuildResult* result);
  // Release after a failed open or load; a Create also removes the new file it had begun.
  void Discard();
  const DuplicateOrder& last_order() const { return last_order_; }
  int format_version() const { return version_; }
  // A file just opened for a bulk load made in format `version` instead (copy.cc).
  FileStatus UseFormatVersion(int version);

 private:
  // Where the file stands in the order of `key`; an empty entry: before the first.
  struct Position {
    KeyNumber key = KeyNumber::kNumber;
    Where where = Where::kBefore;
    lmdb::Entry entry;
    bool damaged_ahead = false;  // the last browse read failed here: the next one seeks past
  };

  // ---- Positions and cursors (cursors.cc) ----
  // A file object alone with the file (a reader or updater without the table, which no
  // updater can join, and a Create) keeps its read transaction from one call to the next,
  // with a cursor per key, so that a read next or previous steps on from the cursor the
  // last call left on the position instead of seeking it again; every change ends the read
  // transaction first. A reader or an updater in the shared reader table holds its
  // snapshot for one call only (CallScope, taken by Enter): it sees every change answered
  // before the call, by any process, and an idle one pins no page the updaters need. Its
  // position, kept as entry bytes, is sought again in the next snapshot.
  struct CallScope {
    Impl* impl;
    ~CallScope() {
      if (impl->snapshot_per_call_) impl->EndRead();
    }
  };
  void EndRead();
  // The read transaction, which begins (in a newer snapshot) where none is live.
  FileStatus ReadSnapshot();
  // The cursor of `key` in the read transaction (ReadSnapshot).
  FileStatus ReadCursor(KeyNumber key, MDB_cursor** out);
  // Whether entry `k`, found for a read next (previous), lies after (before) the position
  // as it must. A damaged page can break LMDB's order; refusing to step back keeps every
  // walk finite.
  bool MovesOn(bool forward, const MDB_val& k) const;
  // After a browse read that failed at the position: the nearest entry past it (after it
  // going forward, before it going backward) that a seek reaches, seeking ever further
  // (over the position, then the entries that share all of its bytes but the last, then
  // all but the last two, and so on), so that a damaged page costs the entries it holds and not
  // those beyond it. MDB_NOTFOUND when no seek finds one. The cursor, in a transaction
  // begun again where a seek met a damaged page, is `*cursor`.
  int SeekPastDamage(bool forward, MDB_cursor** cursor, MDB_val* k, MDB_val* v);
  // Moves `cursor`, of the key of reference in the read transaction, to the entry after
  // (before) the position: on from where it stands when `on`, else by a seek from the
  // position's bytes. An LMDB code.
  int StepCursor(bool forward, bool on, MDB_cursor* cursor, MDB_val* k, MDB_val* v);
  // The entry (k, v) after (before) the position from the read-ahead (read_ahead.h).
  bool TakeReadAhead(bool forward, MDB_val* k, MDB_val* v, MDB_val* record);
  // The id of the read transaction's snapshot where it is sure to name it, else 0.
  // `*map` names the map the file is mapped in now (map_generation()): the read-ahead's
  // entries point into it.
  std::size_t NewestSnapshot(std::uint64_t* map) const;
  // Steps `cursor`, standing on the position's entry `at`, over up to `entries` entries
  // beyond it into the read-ahead; the cursor is left elsewhere.
  void ReadAheadFrom(MDB_cursor* cursor, bool forward, const MDB_val& at, int entries);

  // ---- The listing (listing.cc) ----
  // Begins the listing's snapshot and checks the pages of the trees `request` reads in it.
  FileStatus TakeListingSnapshot(const ListingRequest& request);

  // ---- Open and close (lmdb_keyed_file.cc) ----
  // The open's steps, in order, for mode_: the file held and locked for its sharing (for a
  // Create, the new file beside it) and its pages checked, `*walked` when they were walked
  // (CheckPages); LMDB's map of it (open_environment); the walk of the snapshot LMDB will
  // read first, where the pages were walked; the format marks read (or, for a Create,
  // written); the session's read transaction and cursors.
  FileStatus HoldFile(const char* path, bool verify_every_open, struct stat* st, bool* walked);
  FileStatus MapFile(bool writable_map, struct stat* st);
  FileStatus VerifyMapped(const struct stat& st, bool walked);
  FileStatus ReadMarks();
  FileStatus BeginSession(bool sync_every_commit);
  FileStatus OpenExisting(MDB_txn* txn);
  FileStatus CreateNew(MDB_txn* txn);
  // The page check of an existing file at open: the meta pages always, the walk of every
  // page (`*walked`) when the file was not closed cleanly, or was changed since (its close
  // stamp does not match it), or `verify_every_open` asks for it.
  FileStatus CheckPages(std::uint64_t file_size, bool verify_every_open, bool* walked) const;
  // Flushes every change to disk; after a flush that failed, writes the pages in use
  // again first.
  FileStatus Flush();
  // With `stamp`, a clean close: once cut, the file's close stamp is written (durability.h).
  void Release(off_t truncate_to = -1, bool stamp = false);
  // A reader's close of a map of background_unmap_from_ bytes or more leaves its pages to
  // the unmapping thread (background_unmap.h).
  void UnmapInBackground();
  // The answer of every call after the map was lost, and the Close then: the changes
  // committed so far are in the page cache; they are flushed through the descriptor.
  static FileStatus MapLost();
  FileStatus CloseWithoutMap();

  // ---- The record operations (record_ops.cc) ----
  MDB_dbi Dbi(KeyNumber key) const;
  // Fetches the record numbered `number`; "23" when there is none, "30" when damaged.
  FileStatus Fetch(MDB_txn* txn, const Byte* number, lmdb::Stored* out) const;
  // Fetch of the record a rewrite or delete replaces: "9C" when it is not `handed_over`.
  FileStatus FetchToChange(MDB_txn* txn, const AdrFileRecord& area,
                           const AdrFileRecord* handed_over, lmdb::Stored* out) const;
  // The body of a Write's transaction: stores `area` under its number, with the next
  // sequence number; through `records`, a cursor of the records, where one is open, and
  // with `known`, the last two records as they stand, where they were read already.
  int PutNew(MDB_txn* txn, const AdrFileRecord& area, FileStatus* st, MDB_cursor* records = nullptr,
             const LastTwo* known = nullptr);
  // In a Write's transaction, through `cursor` of the records: the end marker, and the
  // record before it into `previous` (kFound), none (kNone), or neither the marker nor a
  // whole record before it (kUnknown: the numbering step's own reads tell). `known`: the
  // last two records as they stand, for PutNew; `marker_last`: the marker is the last record.
  enum class LastRecord { kFound, kNone, kUnknown };
  LastRecord FindLastRecord(MDB_cursor* cursor, LastTwo* known, bool* marker_last,
                            lmdb::Stored* previous);
  // Finds the record that the entry (k, v) of `key`'s order stands for, checked, where
  // it lies in the map (valid until the transaction ends). `found`, when not empty, is the
  // stored record of an alternate key's entry, looked up already in this snapshot.
  FileStatus FetchEntry(MDB_txn* txn, KeyNumber key, const MDB_val& k, const MDB_val& v,
                        const Byte** out, const MDB_val& found = {}) const;
  void KeepOrder(const Byte* stored);

  // ---- Transactions (transactions.cc) ----
  // Runs `body` in a write transaction and commits it if it answers "00" (durably when
  // `durable` is true once the body has run), retrying with a larger map when LMDB finds
  // the map full, and in a map made as long as the file when another process's commits
  // reach past it. `what` names the change in the reason of a failure.
  FileStatus Transact(const char* what, lmdb::TxnBody body, const bool& durable);
  // A change of the file: `body` as a transaction that also removes the clean mark where
  // the file still carries one (any updater's first change since the mark), and then
  // commits durably, so that the mark is gone on disk before a page it vouched for changes.
  FileStatus Update(const char* what, lmdb::TxnBody body);
  // Writes the clean mark durably: the file is whole on disk as of this transaction.
  FileStatus MarkClean();

  // ---- The bulk load (bulk_load.cc) ----
  // Appends `count` entries to `dbi` in batches of one transaction each, the entry i
  // given by kv(i, &key, &value); they must come in rising key order.
  template <class KeyValue>
  FileStatus AppendAll(MDB_dbi dbi, std::size_t count, KeyValue kv,
                       const std::function<void(std::size_t)>& batch_done);

  // ---- Create's replacement of the file (replacement.cc) ----
  // Create: holds `path`'s link target, if there is one, and a new file beside it, made
  // whole there and renamed over it by Publish.
  FileStatus HoldReplacement(const char* path, struct stat* st);
  FileStatus Publish();

  MDB_env* env_ = nullptr;
  FileMap map_;  // LMDB's map of the file, and with it the file's size
  MDB_txn* read_txn_ = nullptr;
  MDB_cursor* cursors_[kKeyCount] = {};
  bool reading_ = false;        // read_txn_ is live (renewed, not reset)
  unsigned renewed_ = 0;        // bit k - 1: the cursor of key k is renewed in it
  bool cursor_on_pos_ = false;  // the cursor of pos_.key stands on pos_.entry
  MDB_dbi format_ = 0;
  MDB_dbi records_ = 0;
  MDB_dbi index_[kAltKeyCount] = {};

  HeldFile file_;              // The file LMDB maps; during a Create, the new file.
  TableFile table_;            // The reader table, where the file is shared through one.
  HeldFile replaced_;          // During a Create until Publish: the file that is to be replaced.
  bool replacing_ = false;     // A Create whose new file is not in its place yet.
  bool load_ = false;          // Opened for a bulk load: no writable map, published at close.
  std::string target_, temp_;  // During a Create: the file's name, the new file's name.
  std::string real_;           // The real path LMDB maps; empty during a Create.
  OpenMode mode_ = OpenMode::kInput;
  Sharing sharing_ = Sharing::kRead;
  bool snapshot_per_call_ = false;  // in the shared reader table: a snapshot per call
  HolderRecord holders_;            // this object's slot in the record of who holds the file
  WriterGate gate_;                 // an updater beside others: its turns at LMDB's writer lock
  int version_ = format::kFormatVersion;
  RightEdge index_edge_[kAltKeyCount] = {};  // put_packed's hints, one an index
  // A compact end marker's full view, as the last read of it expanded it: FetchEntry's
  // answer points here when it is the end marker.
  mutable format::StoredBuffer expanded_marker_{};
  DuplicateOrder last_order_ = {};  // Of the record the last read returned.
  Position pos_;
  // The next sequence number and the clean mark as this object's changes keep them.
  SequenceBound sequence_;
  CleanMark mark_;
  std::uint64_t calls_ = 0;    // calls through Enter so far
  ReadAhead ahead_;            // of a shared reader's browse reads
  bool sync_commits_ = false;  // OpenOptions::sync_every_commit for this session
  bool flush_failed_ = false;  // a flush failed; the next one writes the pages again
  const std::size_t background_unmap_from_;
};

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_LMDB_IMPL_H_
