// The keyed file on LMDB. The stored format is described in format.h.
//
// The position is kept as the bytes of an index entry, not as a cursor, and a call that
// finds its cursor moved seeks afresh with MDB_SET_RANGE; changes between calls cannot
// invalidate it. A read next (previous) must find an entry after (before) the position,
// else it answers "30": a damaged tree cannot make a walk go round for ever.
//
// Opening an existing file runs the open-lock-verify sequence of file_open.h: LMDB's meta
// pages are checked before LMDB maps the file, and so is every page of the trees LMDB
// will use unless the file was closed cleanly (durability.h) and ADR_VERIFY does not ask
// for the walk (LMDB trusts its pages; damage to one would crash the process or lose
// entries silently), then the "format" marks. Not an address file: "39", its bytes left
// as they were; damage: "30". The walk costs one read of the file's used pages.
//
// Crash semantics: each write, rewrite and delete commits its own transaction before it
// returns, with MDB_NOSYNC: committed pages are in the OS page cache, so killing the
// process loses nothing acknowledged; close syncs data and meta to disk. Commits change
// the mapped pages in place and the OS writes them back in any order, so an operating-
// system crash while the file is open for update can lose the changes since the last
// close and leave pages damaged, which the next open refuses with "30" (the clean mark,
// removed durably before the first change, makes that open walk). With ADR_SYNC=commit
// every commit is LMDB's synced one (pages, then the meta page that makes them current),
// and no crash damages the file or loses an answered change.
//
// Locking: locks of our own on the file's first bytes (file_open.h: readers beside one
// updater, a Create alone) keep other processes to their share; LMDB's reader table in
// the lock file beside the file lets readers' snapshots stand beside the updater's
// commits. A process-wide registry of (st_dev, st_ino) keeps a second file object of
// this process out, which locks on open file descriptions alone would let share a lock. Once locked,
// an open makes sure the name still leads to the file it locked (see Create).
//
// Create never empties the file in place: it makes the new file whole beside it, under
// the name plus ".new", locked, and renames it over the name with its first change (the
// end marker), after syncing it; a symbolic link is followed, so that it stays a link.
// The earlier file stays locked until then, so other processes meet "61" throughout, and
// a kill at any moment leaves the earlier file or a complete new one.

#include "storage/lmdb/lmdb_keyed_file.h"

#include <errno.h>
#include <fcntl.h>
#include <lmdb.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "records/digits.h"
#include "records/file_record.h"
#include "storage/lmdb/durability.h"
#include "storage/lmdb/file_open.h"
#include "storage/lmdb/format.h"

namespace adr {
namespace {

using namespace format;


// MDB_WRITEMAP: a commit changes the mapped file pages in place, with no write system
// call per page; the file is then as long as the map, so the map starts at the file's
// size (a new file: kMapStep) and grows by kMapStep or a sixteenth, whichever is more,
// whenever a write finds it full; a successful close cuts the file back to the pages in
// use. MDB_NOSYNC: a commit reaches the OS page cache, not the disk (close syncs).
// MDB_NORDAHEAD: a fault on a new page of the map reads (zeroes) that page alone.
// MDB_NOTLS: the read transaction is not tied to the thread that made it. A file opened
// for input is mapped read-only (LMDB leaves out MDB_WRITEMAP there).
constexpr std::size_t kMapStep = std::size_t{1} << 20;
constexpr unsigned kEnvFlags = MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOTLS | MDB_WRITEMAP | MDB_NORDAHEAD;

std::size_t NextMapSize(std::size_t size) {
  std::size_t step = size / 16 > kMapStep ? size / 16 : kMapStep;
  return (size + step + 4095) & ~std::size_t{4095};
}

// ---- Byte helpers -------------------------------------------------------------------

bool ValidKey(KeyNumber key) {
  int k = static_cast<int>(key);
  return k >= 1 && k <= kKeyCount;
}

MDB_val Val(const void* data, std::size_t size) { return MDB_val{size, const_cast<void*>(data)}; }
const Byte* Bytes(const MDB_val& v) { return static_cast<const Byte*>(v.mv_data); }
int Compare(const MDB_val& a, const MDB_val& b) {
  return compare_keys(Bytes(a), a.mv_size, Bytes(b), b.mv_size);
}

// Adds (k, v), a key not present yet, so that pages stay full where entries arrive in
// rising order. LMDB splits a full page in the middle unless it appends; every new record,
// and every loader-shaped key, lands last or just before the last entry (the end marker's),
// so such an entry is appended, after taking the last entry out and before appending it
// again behind. Anywhere else it is an ordinary insert. MDB_KEYEXIST when k is present.
int PutPacked(MDB_txn* txn, MDB_dbi dbi, MDB_val k, MDB_val v) {
  MDB_cursor* c = nullptr;
  int rc = mdb_cursor_open(txn, dbi, &c);
  if (rc != 0) return rc;
  MDB_val last_k, last_v, before_k, before_v;
  rc = mdb_cursor_get(c, &last_k, &last_v, MDB_LAST);
  if (rc == MDB_NOTFOUND || (rc == 0 && Compare(k, last_k) > 0)) {
    rc = mdb_cursor_put(c, &k, &v, MDB_APPEND);
  } else if (rc == 0 && Compare(k, last_k) == 0) {
    rc = MDB_KEYEXIST;
  } else if (rc == 0) {
    int before = mdb_cursor_get(c, &before_k, &before_v, MDB_PREV);
    if (before == MDB_NOTFOUND || (before == 0 && Compare(k, before_k) > 0)) {
      // The last entry's bytes live in the map until it is deleted: keep a copy.
      Byte key_copy[kMaxEntrySize], value_copy[kStoredSize];
      if (last_k.mv_size > sizeof key_copy || last_v.mv_size > sizeof value_copy) {
        rc = mdb_put(txn, dbi, &k, &v, MDB_NOOVERWRITE);
      } else {
        std::memcpy(key_copy, last_k.mv_data, last_k.mv_size);
        std::memcpy(value_copy, last_v.mv_data, last_v.mv_size);
        MDB_val lk = Val(key_copy, last_k.mv_size), lv = Val(value_copy, last_v.mv_size);
        rc = mdb_cursor_get(c, &last_k, &last_v, MDB_LAST);
        if (rc == 0) rc = mdb_cursor_del(c, 0);
        if (rc == 0) rc = mdb_cursor_put(c, &k, &v, MDB_APPEND);
        if (rc == 0) rc = mdb_cursor_put(c, &lk, &lv, MDB_APPEND);
      }
    } else if (before == 0 && Compare(k, before_k) == 0) {
      rc = MDB_KEYEXIST;
    } else {
      rc = before == 0 ? mdb_put(txn, dbi, &k, &v, MDB_NOOVERWRITE) : before;
    }
  }
  mdb_cursor_close(c);
  return rc;
}

// A position: the bytes of an index entry, or of a record number (key 1).
struct Entry {
  std::array<Byte, kMaxEntrySize> bytes{};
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

MDB_val EntryVal(const IndexEntry& e) { return Val(e.bytes.data(), e.size); }

bool Intact(const MDB_val& v, const Byte* number, int version) {
  return stored_intact(Bytes(v), v.mv_size, number, version);
}

// A stored record in the file's format version, copied out of the map.
struct Stored {
  std::array<Byte, kStoredSize> bytes{};
  std::size_t size = 0;
  int version = kFormatVersion;

  const Byte* record() const { return bytes.data(); }
  std::uint64_t seq(int alt) const { return stored_seq(bytes.data(), alt, version); }
  void Build(const Byte* record, const std::uint64_t (&seqs)[kAltKeyCount], std::uint64_t stamp,
             int format_version) {
    version = format_version;
    size = encode_stored(record, seqs, stamp, version, bytes.data());
  }
  MDB_val val() const { return Val(bytes.data(), size); }
  // Copies `v` in and checks it is an undamaged record with number `number`.
  bool Load(const MDB_val& v, const Byte* number, int format_version) {
    if (!Intact(v, number, format_version)) return false;
    std::memcpy(bytes.data(), v.mv_data, v.mv_size);
    size = v.mv_size;
    version = format_version;
    return true;
  }
};

}  // namespace

// ---- The open file --------------------------------------------------------------------

class LmdbKeyedFile::Impl {
 public:
  ~Impl() {
    // A destructor has no one to report to; a failed close still lets go of the file.
    if (is_open() && !Close().ok()) Release();
  }

  // A forked child lets go of every file its parent had open (see Abandon), before it
  // runs anything else: it never changes, syncs, cuts or closes those files in LMDB's
  // sense, and its copies of the descriptors and the map no longer hold the parent's lock.
  static void AbandonAllAfterFork();
  static const int kForkHandler;  // Registered when the program or library is loaded.

  bool is_open() const { return env_ != nullptr; }

  // The door of every call from the file object: `(this->*method)(args...)`, with what
  // a call must hold for its length alone. A reader in the shared reader table holds its
  // snapshot for one call (CallScope), whichever method the call reaches.
  template <class Method, class... Args>
  FileStatus Enter(Method method, Args&&... args) {
    CallScope scope{this};
    return (this->*method)(std::forward<Args>(args)...);
  }

  // `writable_map` false: commits write their pages with write calls (a bulk load).
  FileStatus Open(const char* path, OpenMode mode, bool writable_map = true);
  FileStatus Close();
  FileStatus Read(AdrFileRecord& area);
  FileStatus Start(KeyNumber key, Relation relation, const AdrFileRecord& area, std::size_t length);
  FileStatus Step(bool forward, AdrFileRecord& area);
  FileStatus StepTo(AdrFileRecord& area);
  FileStatus Write(const AdrFileRecord& area);
  FileStatus Rewrite(const AdrFileRecord& area);
  FileStatus Remove(const AdrFileRecord& area);
  FileStatus LoadSorted(std::span<const LoadRecord> records, const LoadProgress& progress);
  // Release after a failed open or load; a Create also removes the new file it had begun.
  void Discard();
  const std::uint64_t (&last_order() const)[kAltKeyCount] { return last_order_; }

 private:
  enum class Where { kBefore, kOn, kAfterEnd };
  // Before an entry (an empty one: before the first), on an entry, or after the last,
  // in the order of `key`.
  struct Position {
    KeyNumber key = KeyNumber::kNumber;
    Where where = Where::kBefore;
    Entry entry;
  };

  // The updater (and a reader that no updater can join) keeps its read transaction from
  // one call to the next, with a cursor per key, so that a read next or previous steps on
  // from the cursor the last call left on the position instead of seeking it again; every
  // change ends the read transaction first. A reader in the shared reader table holds its
  // snapshot for one call only (CallScope, taken by Enter): it sees every change answered
  // before the call, and an idle reader pins no page the updater needs. Its position, kept
  // as entry bytes, is sought again in the next snapshot.
  bool BeginRead() {
    if (reading_) return true;
    if (begin_read(env_, &read_txn_) != 0) return false;
    reading_ = true;
    renewed_ = 0;
    return true;
  }
  struct CallScope {
    Impl* impl;
    ~CallScope() {
      if (impl->shared_reader_) impl->EndRead();
    }
  };
  void EndRead() {
    if (reading_) mdb_txn_reset(read_txn_);
    reading_ = false;
    cursor_on_pos_ = false;
  }
  // The cursor of `key` in the read transaction; nullptr when LMDB fails.
  MDB_cursor* Cursor(KeyNumber key) {
    const int i = static_cast<int>(key) - 1;
    if (!(renewed_ & (1u << i))) {
      if (mdb_cursor_renew(read_txn_, cursors_[i]) != 0) return nullptr;
      renewed_ |= 1u << i;
    }
    return cursors_[i];
  }

  // Whether entry `k`, found for a read next (previous), lies after (before) the position
  // as it must. A damaged page can break LMDB's order; refusing to step back keeps every
  // walk finite.
  bool MovesOn(bool forward, const MDB_val& k) const {
    if (pos_.where == Where::kAfterEnd || pos_.entry.size == 0) return true;
    int c = Compare(k, pos_.entry.val());
    return forward ? (c > 0 || (c == 0 && pos_.where == Where::kBefore)) : c < 0;
  }
  // Makes the file at least `size` bytes long with all its blocks allocated, before the
  // map grows to that size (for a new file, just after LMDB has made it). With MDB_WRITEMAP the file must be as long as the map; LMDB would lengthen
  // it with ftruncate, leaving holes that a full disk turns into SIGBUS at the first
  // write to them, and when that ftruncate fails (a file size limit) LMDB is left with no
  // map at all, so the next call faults. Allocated here, a full disk is a failed write
  // ("30") with the map as it was.
  bool Reserve(std::size_t size) const {
    return posix_fallocate(file_.fd, 0, static_cast<off_t>(size)) == 0;
  }
  FileStatus OpenExisting(MDB_txn* txn);
  FileStatus CreateNew(MDB_txn* txn);
  // The page check of an existing file at open: the meta pages always, the walk of every
  // page when the file was not closed cleanly or ADR_VERIFY asks for it (`*walked`).
  FileStatus CheckPages(std::uint64_t file_size, bool* walked) const;
  // The map and file of an update session: room for the first writes beyond the pages in
  // use, so that room left by a killed updater is taken again (a longer file is cut back
  // to it). Without room on the disk the file keeps its size; a change that then needs a
  // page answers "30".
  FileStatus SizeForUpdate(std::size_t file_size);
  // Writes the clean mark durably: the file is whole on disk as of this transaction.
  FileStatus MarkClean();
  // Flushes every change to disk; after a flush that failed, writes the pages in use
  // again first.
  FileStatus Flush();
  void Release(off_t truncate_to = -1);
  MDB_dbi Dbi(KeyNumber key) const {
    return key == KeyNumber::kNumber ? records_ : index_[alt_index(key)];
  }
  // Fetches the record numbered `number`; "23" when there is none, "30" when damaged.
  FileStatus Fetch(MDB_txn* txn, const Byte* number, Stored* out) const;
  // Finds the record that the entry (k, v) of `key`'s order stands for, checked, where
  // it lies in the map (valid until the transaction ends).
  FileStatus FetchEntry(MDB_txn* txn, KeyNumber key, const MDB_val& k, const MDB_val& v,
                        const Byte** out) const;
  // Runs `fn` in a write transaction and commits it if `fn` answers "00" (durably when
  // `durable`), retrying with a larger map when LMDB finds the map full. `fn(txn,
  // &status)` returns an LMDB code.
  template <class Fn>
  FileStatus Transact(Fn fn, bool durable);
  // A change of the file: the clean mark goes first, then `fn` as a transaction.
  template <class Fn>
  FileStatus Update(Fn fn);
  void KeepOrder(const Byte* stored) {
    for (int alt = 0; alt < kAltKeyCount; ++alt) last_order_[alt] = stored_seq(stored, alt, version_);
  }
  // Stores `next` as the next sequence number.
  int PutNextSequence(MDB_txn* txn, std::uint64_t next) const {
    Byte bytes[kSeqSize];
    put_big_endian64(next, bytes);
    MDB_val k = Val(kSequenceKey, sizeof kSequenceKey - 1), v = Val(bytes, kSeqSize);
    return mdb_put(txn, format_, &k, &v, 0);
  }
  // Appends `count` entries to `dbi` in batches of one transaction each, the entry i
  // given by kv(i, &key, &value); they must come in rising key order.
  template <class KeyValue>
  FileStatus AppendAll(MDB_dbi dbi, std::size_t count, KeyValue kv, const std::function<void(std::size_t)>& batch_done);

  // Process-wide registry of the files held open, (st_dev, st_ino) -> the object holding
  // them: a second object may not open a file the first holds, which flock alone would
  // let share a lock; and a forked child finds there what it must let go of.
  using FileId = std::pair<dev_t, ino_t>;
  static std::mutex& RegistryMutex() {
    static std::mutex mu;
    return mu;
  }
  static std::map<FileId, Impl*>& Registry() {
    static auto* files = new std::map<FileId, Impl*>;  // Never destroyed: no exit order.
    return *files;
  }
  bool Register(FileId id) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    return Registry().emplace(id, this).second;
  }
  void Unregister(FileId id) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    Registry().erase(id);
  }
  // Frees LMDB's objects, unmaps the file and closes the descriptors, writing nothing:
  // what a child does with the files it inherited. Afterwards the object is closed.
  void Abandon();

  MDB_env* env_ = nullptr;
  MDB_txn* read_txn_ = nullptr;
  MDB_cursor* cursors_[kKeyCount] = {};
  bool reading_ = false;       // read_txn_ is live (renewed, not reset)
  unsigned renewed_ = 0;       // bit k - 1: the cursor of key k is renewed in it
  bool cursor_on_pos_ = false;  // the cursor of pos_.key stands on pos_.entry
  MDB_dbi format_ = 0;
  MDB_dbi records_ = 0;
  MDB_dbi index_[kAltKeyCount] = {};
  // A file held: its descriptor, locked, and its place in the registry.
  struct Held {
    int fd = -1;
    FileId id{};
    bool registered = false;
  };
  // Opens `path` for `mode` into `held`, registers and locks it; once locked, makes sure
  // `path` still names it, else starts again on the file that took its place.
  FileStatus Hold(const char* path, OpenMode mode, Sharing sharing, Held* held, struct stat* st);
  void LetGo(Held* held);
  // Create: holds `path`'s link target, if there is one, and a new file beside it, made
  // whole there and renamed over it by Publish.
  FileStatus HoldReplacement(const char* path, struct stat* st);
  FileStatus Publish();

  Held file_;      // The file LMDB maps; during a Create, the new file.
  Held replaced_;  // During a Create until Publish: the file that is to be replaced.
  bool replacing_ = false;     // A Create whose new file is not in its place yet.
  bool load_ = false;          // Opened for a bulk load: no writable map, published at close.
  std::string target_, temp_;  // During a Create: the file's name, the new file's name.
  OpenMode mode_ = OpenMode::kInput;
  bool shared_reader_ = false;  // a reader in the shared reader table
  std::uint64_t next_seq_ = 0;
  int version_ = kFormatVersion;
  std::uint64_t last_order_[kAltKeyCount] = {};  // Of the record the last read returned.
  Position pos_;
  bool marked_clean_ = false;  // the file on disk carries a valid clean mark
  bool sync_commits_ = false;  // ADR_SYNC=commit for this session
  bool flush_failed_ = false;  // a flush failed; the next one writes the pages again
};

FileStatus LmdbKeyedFile::Impl::Open(const char* path, OpenMode mode, bool writable_map) {
  if (is_open()) return FileStatus::AlreadyOpen();
  if (path == nullptr) return FileStatus::IoError();
  if (mode != OpenMode::kOutput && mode != OpenMode::kInput && mode != OpenMode::kInputOutput)
    return FileStatus::Denied();
  const bool output = mode == OpenMode::kOutput;
  const bool input = mode == OpenMode::kInput;

  // Readers and one updater share the file through LMDB's reader table, in the lock file
  // beside it; without it (read-only media, no write permission) an opener keeps the file
  // to the sharing the table is not needed for. A Create is alone with its new file.
  const bool table = !output && reader_table_usable(path);
  const Sharing sharing = output ? Sharing::kCreate
                          : input ? (table ? Sharing::kRead : Sharing::kReadAlone)
                                  : (table ? Sharing::kUpdate : Sharing::kUpdateAlone);
  struct stat st;
  load_ = output && !writable_map;
  FileStatus status = output ? HoldReplacement(path, &st) : Hold(path, mode, sharing, &file_, &st);
  if (!status.ok()) return status;
  bool walked = false;
  if (!output) status = CheckPages(static_cast<std::uint64_t>(st.st_size), &walked);
  if (!status.ok()) {
    Discard();
    return status;
  }

  int rc = mdb_env_create(&env_);
  if (rc != 0) {
    env_ = nullptr;
    Discard();
    return FileStatus::IoError();
  }
  rc = mdb_env_set_maxdbs(env_, 1 + 1 + kAltKeyCount);
  // An existing file keeps its size until a write needs more (and a file that turns out
  // not to be ours keeps its bytes).
  const std::size_t map_size = output ? kMapStep : static_cast<std::size_t>(st.st_size);
  if (rc == 0) rc = mdb_env_set_mapsize(env_, map_size);
  const char* mapped = output ? temp_.c_str() : path;
  const unsigned flags = (kEnvFlags & ~(writable_map ? 0 : MDB_WRITEMAP)) |
                         (table ? 0 : MDB_NOLOCK) | (input ? MDB_RDONLY : 0);
  if (rc == 0) rc = mdb_env_open(env_, mapped, flags, 0666);
  if (rc == 0 && output && !Reserve(map_size)) rc = EIO;
  if (rc != 0) {
    Discard();
    return rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH ? FileStatus::Foreign()
                                                           : FileStatus::IoError();
  }
  // LMDB opened the file again by name: make sure it found the one we locked.
  if (!same_file(env_, st)) {
    Discard();
    return FileStatus::IoError();
  }
  // LMDB has read the meta pages alone so far; the trees are walked, where they must be,
  // before it reads them, in a snapshot no updater beside us can change under the walk.
  if (walked && !(status = page_status(verify_snapshot(env_, file_.fd))).ok()) {
    Discard();
    return status;
  }
  // Reader slots of processes that died holding a snapshot would keep the updater from
  // reusing pages: cleared as the update session begins, and whenever the file must grow.
  int dead = 0;
  if (sharing == Sharing::kUpdate) mdb_reader_check(env_, &dead);
  shared_reader_ = sharing == Sharing::kRead;

  MDB_txn* txn = nullptr;
  // A reader adopts the larger map an updater beside it may have grown the file to.
  rc = input ? begin_read(env_, &txn) : mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != 0) {
    Discard();
    return FileStatus::IoError();
  }
  status = output ? CreateNew(txn) : OpenExisting(txn);
  if (!status.ok()) {
    mdb_txn_abort(txn);
  } else if (mdb_txn_commit(txn) != 0) {
    status = FileStatus::IoError();
  }
  sync_commits_ = sync_every_commit();
  flush_failed_ = false;
  marked_clean_ = !output && !walked;
  if (status.ok() && !input && sync_commits_ && mdb_env_set_flags(env_, MDB_NOSYNC, 0) != 0)
    status = FileStatus::IoError();
  // Now that the file is known to be ours, room for the first writes: they then need no
  // remap of a map that is full to the last page.
  if (status.ok() && mode == OpenMode::kInputOutput) status = SizeForUpdate(map_size);
  if (status.ok() && begin_read(env_, &read_txn_) != 0)
    status = FileStatus::IoError();
  for (int k = 1; status.ok() && k <= kKeyCount; ++k)
    if (mdb_cursor_open(read_txn_, Dbi(static_cast<KeyNumber>(k)), &cursors_[k - 1]) != 0)
      status = FileStatus::IoError();
  if (!status.ok()) {
    Discard();
    return status;
  }
  mdb_txn_reset(read_txn_);
  reading_ = false;
  cursor_on_pos_ = false;
  mode_ = mode;
  pos_ = Position();
  // A walk that passed is remembered for the next opens; without room for the mark they
  // walk again.
  if (mode == OpenMode::kInputOutput && walked) {
    FileStatus ignored = MarkClean();
    (void)ignored;
  }
  return FileStatus::Ok();
}

FileStatus LmdbKeyedFile::Impl::CheckPages(std::uint64_t file_size, bool* walked) const {
  PageCheckResult result = check_meta_pages(file_.fd, file_size);
  // An updater at work beside us has no clean mark, and is no crash: its own open walked
  // the file where it had to.
  *walked = result.good() && (verify_every_open() ||
                              (!updater_live(file_.fd) && !closed_cleanly(file_.fd)));
  return page_status(result);
}

FileStatus LmdbKeyedFile::Impl::SizeForUpdate(std::size_t file_size) {
  MDB_envinfo info;
  MDB_stat stat;
  if (mdb_env_info(env_, &info) != 0 || mdb_env_stat(env_, &stat) != 0) return FileStatus::IoError();
  const std::size_t size = NextMapSize((info.me_last_pgno + 1) * stat.ms_psize);
  if (size > file_size && !Reserve(size)) return FileStatus::Ok();
  return mdb_env_set_mapsize(env_, size) == 0 ? FileStatus::Ok() : FileStatus::IoError();
}

FileStatus LmdbKeyedFile::Impl::MarkClean() {
  FileStatus status =
      Transact([&](MDB_txn* txn, FileStatus*) { return put_clean_mark(txn, format_); }, true);
  marked_clean_ = status.ok();
  return status;
}

FileStatus LmdbKeyedFile::Impl::Flush() {
  if (flush_failed_ && !rewrite_pages_in_use(env_, file_.fd)) return FileStatus::IoError();
  flush_failed_ = mdb_env_sync(env_, 1) != 0;
  return flush_failed_ ? FileStatus::IoError() : FileStatus::Ok();
}

FileStatus LmdbKeyedFile::Impl::CreateNew(MDB_txn* txn) {
  Byte seq[kSeqSize];
  put_big_endian64(next_seq_ = 0, seq);
  version_ = kFormatVersion;
  const char version = version_mark(version_);
  int rc = mdb_dbi_open(txn, kFormatDb, MDB_CREATE, &format_);
  if (rc == 0) rc = mdb_dbi_open(txn, kRecordsDb, MDB_CREATE, &records_);
  for (int alt = 0; rc == 0 && alt < kAltKeyCount; ++alt)
    rc = mdb_dbi_open(txn, kIndexes[alt].db, MDB_CREATE, &index_[alt]);
  const std::pair<const char*, MDB_val> marks[] = {
      {kNameKey, Val(kFormatName, sizeof kFormatName - 1)},
      {kVersionKey, Val(&version, 1)},
      {kSequenceKey, Val(seq, sizeof seq)},
  };
  for (const auto& [name, value] : marks) {
    if (rc != 0) break;
    MDB_val k = Val(name, std::strlen(name));
    MDB_val v = value;
    rc = mdb_put(txn, format_, &k, &v, 0);
  }
  return rc == 0 ? FileStatus::Ok() : FileStatus::IoError();
}

FileStatus LmdbKeyedFile::Impl::OpenExisting(MDB_txn* txn) {
  // A database that is missing or of another kind means the file is not ours.
  auto open_db = [&](const char* name, MDB_dbi* dbi) {
    unsigned db_flags = 0;
    int rc = mdb_dbi_open(txn, name, 0, dbi);
    if (rc == 0) rc = mdb_dbi_flags(txn, *dbi, &db_flags);
    if (rc == MDB_NOTFOUND || rc == MDB_INCOMPATIBLE || (rc == 0 && db_flags != 0))
      return FileStatus::Foreign();
    return rc == 0 ? FileStatus::Ok() : FileStatus::IoError();
  };
  FileStatus status = open_db(kFormatDb, &format_);
  if (!status.ok()) return status;
  if (!(status = open_db(kRecordsDb, &records_)).ok()) return status;
  for (int alt = 0; alt < kAltKeyCount; ++alt)
    if (!(status = open_db(kIndexes[alt].db, &index_[alt])).ok()) return status;
  // Every database of the format is there: another version is another format, a mark
  // that is not whole is damage (a machine crash can leave a stale page in its place).
  switch (read_format_mark(txn, format_, &next_seq_, &version_)) {
    case FormatMark::kGood:
      return FileStatus::Ok();
    case FormatMark::kWrongVersion:
      return FileStatus::Foreign();
    case FormatMark::kWrongName:
    case FormatMark::kNoSequence:
      break;
  }
  return FileStatus::IoError();
}

// Undoes whatever part of an open has been done; with `truncate_to`, cuts the file to
// that length once LMDB has let go of it. Closing our descriptor drops the lock,
// after LMDB has let go of the file.
void LmdbKeyedFile::Impl::Release(off_t truncate_to) {
  for (MDB_cursor*& c : cursors_) {
    if (c != nullptr) mdb_cursor_close(c);
    c = nullptr;
  }
  if (read_txn_ != nullptr) mdb_txn_abort(read_txn_);
  read_txn_ = nullptr;
  reading_ = false;
  cursor_on_pos_ = false;
  if (env_ != nullptr) mdb_env_close(env_);
  env_ = nullptr;
  // The map's unused tail: no page past the last one in use is ever read. Left in place
  // if this fails; it is harmless there.
  if (truncate_to > 0 && file_.fd >= 0 && ftruncate(file_.fd, truncate_to) != 0) truncate_to = -1;
  LetGo(&file_);
  LetGo(&replaced_);
  replacing_ = false;
}

void LmdbKeyedFile::Impl::Discard() {
  // The new file is still ours alone (locked, under a name no open looks for).
  if (replacing_) unlink(temp_.c_str());
  Release();
}

FileStatus LmdbKeyedFile::Impl::Hold(const char* path, OpenMode mode, Sharing sharing, Held* held,
                                     struct stat* st) {
  constexpr int kAttempts = 8;  // Each one lost to a Create elsewhere, which then holds it.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    FileStatus status = open_descriptor(path, mode, &held->fd, st);
    if (!status.ok()) return status;
    held->id = FileId(st->st_dev, st->st_ino);
    held->registered = Register(held->id);
    status = held->registered ? lock_file(held->fd, sharing) : FileStatus::InUse();
    if (status.ok() && still_named(path, *st)) return status;
    LetGo(held);
    if (!status.ok()) return status;
  }
  return FileStatus::InUse();
}

void LmdbKeyedFile::Impl::LetGo(Held* held) {
  if (held->registered) Unregister(held->id);
  if (held->fd >= 0) ::close(held->fd);
  *held = Held();
}

// The new file is `target_` + ".new", locked before the file it replaces, as every Create
// does, so two Creates meet at the first lock. A kill leaves the earlier file whole
// until the rename, and at most this one file beside it, which the next Create reuses.
FileStatus LmdbKeyedFile::Impl::HoldReplacement(const char* path, struct stat* st) {
  target_ = link_target(path);
  temp_ = target_ + ".new";
  FileStatus status = Hold(temp_.c_str(), OpenMode::kOutput, Sharing::kCreate, &file_, st);
  if (!status.ok()) return status;
  replacing_ = true;
  struct stat earlier;
  status = Hold(target_.c_str(), OpenMode::kInputOutput, Sharing::kCreate, &replaced_, &earlier);
  if (status == FileStatus::Missing()) {
    status = FileStatus::Ok();  // Nothing to replace.
  } else if (status == FileStatus::Foreign()) {
    status = FileStatus::Denied();  // A folder or a device where the file should be.
  } else if (status.ok()) {
    keep_owner_and_mode(file_.fd, earlier);
  }
  // Only now that both are ours alone may the new file be emptied.
  if (status.ok() && (ftruncate(file_.fd, 0) != 0 || fstat(file_.fd, st) != 0))
    status = FileStatus::IoError();
  if (!status.ok()) Discard();
  return status;
}

// Made whole on disk before it takes the name, so that the name never stands for a file
// half written, not even after a power loss; then the earlier file is let go.
FileStatus LmdbKeyedFile::Impl::Publish() {
  if (mdb_env_sync(env_, 1) != 0 || rename(temp_.c_str(), target_.c_str()) != 0)
    return FileStatus::IoError();
  const std::size_t slash = target_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)!fsync(dir);  // The rename on disk too; the file is whole either way.
    ::close(dir);
  }
  LetGo(&replaced_);
  replacing_ = false;
  return FileStatus::Ok();
}

void LmdbKeyedFile::Impl::Abandon() {
  // Closing cursors and transactions frees memory, and closing the environment unmaps the
  // file and closes LMDB's descriptors; none of it writes to the file. In the reader table
  // LMDB clears only the slots of this process's own id, which the child has none of,
  // and the parent's lock on the lock file keeps it from resetting the table. The read
  // transaction is dropped, not ended: ending it would free the reader slot it shares
  // with the parent's, in the table both see. No write transaction is ever open between
  // calls.
  for (MDB_cursor*& c : cursors_) {
    if (c != nullptr) mdb_cursor_close(c);
    c = nullptr;
  }
  // The child's copy of its memory is kept, never used again, and stays reachable so that
  // leak checkers do not count it.
  static auto* dropped = new std::vector<MDB_txn*>;
  if (read_txn_ != nullptr) dropped->push_back(read_txn_);
  read_txn_ = nullptr;
  Release();
}

void LmdbKeyedFile::Impl::AbandonAllAfterFork() {
  // The child has one thread, this one; the lock of the C entry keeps every request out
  // while the parent forks, so no other thread was changing the registry.
  std::set<Impl*> inherited;
  for (const auto& [id, file] : Registry()) inherited.insert(file);
  for (Impl* file : inherited) file->Abandon();
}

FileStatus LmdbKeyedFile::Impl::Close() {
  if (!is_open()) return FileStatus::NotOpen();
  EndRead();
  // An input environment has nothing to flush (and LMDB refuses to sync a read-only one).
  off_t in_use = -1;
  // A Create whose end marker never came publishes its new file now; a failure leaves the
  // file open and whole, as a failed flush does.
  if (replacing_) {
    FileStatus published = Publish();
    if (!published.ok()) return published;
  }
  if (mode_ != OpenMode::kInput) {
    // A failed flush leaves the file open and whole: a later close may still succeed.
    FileStatus status = Flush();
    if (!status.ok()) return status;
    // Everything is on disk; without room for the mark the next open walks the file.
    if (!marked_clean_) {
      FileStatus ignored = MarkClean();
      (void)ignored;
    }
    MDB_envinfo info;
    MDB_stat stat;
    if (mdb_env_info(env_, &info) == 0 && mdb_env_stat(env_, &stat) == 0)
      in_use = static_cast<off_t>((info.me_last_pgno + 1) * stat.ms_psize);
  }
  Release(in_use);
  return FileStatus::Ok();
}

FileStatus LmdbKeyedFile::Impl::Fetch(MDB_txn* txn, const Byte* number, Stored* out) const {
  MDB_val k = Val(number, kNumberSize), v;
  int rc = mdb_get(txn, records_, &k, &v);
  if (rc == MDB_NOTFOUND) return FileStatus::NotFound();
  if (rc != 0 || !out->Load(v, number, version_)) return FileStatus::IoError();
  return FileStatus::Ok();
}

FileStatus LmdbKeyedFile::Impl::FetchEntry(MDB_txn* txn, KeyNumber key, const MDB_val& k,
                                       const MDB_val& v, const Byte** out) const {
  if (key == KeyNumber::kNumber) {
    if (k.mv_size != kNumberSize || !Intact(v, static_cast<const Byte*>(k.mv_data), version_))
      return FileStatus::IoError();
    *out = static_cast<const Byte*>(v.mv_data);
    return FileStatus::Ok();
  }
  // An index entry must lead to a record that has this key and this sequence number.
  if (v.mv_size != kNumberSize) return FileStatus::IoError();
  MDB_val rk = v, rv;
  if (mdb_get(txn, records_, &rk, &rv) != 0 ||
      !Intact(rv, static_cast<const Byte*>(v.mv_data), version_))
    return FileStatus::IoError();
  const Byte* stored = Bytes(rv);
  if (!entry_matches(key, Bytes(k), k.mv_size, stored, version_)) return FileStatus::IoError();
  *out = stored;
  return FileStatus::Ok();
}

FileStatus LmdbKeyedFile::Impl::Read(AdrFileRecord& area) {
  if (!is_open()) return FileStatus::ReadNotAllowed();
  MDB_cursor* cursor = nullptr;
  if (!BeginRead() || (cursor = Cursor(KeyNumber::kNumber)) == nullptr) return FileStatus::IoError();
  if (pos_.key == KeyNumber::kNumber) cursor_on_pos_ = false;  // The cursor moves.
  MDB_val k = Val(area.data(), kNumberSize), v;
  int rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_KEY);
  if (rc == MDB_NOTFOUND) return FileStatus::NotFound();
  if (rc != 0 || !Intact(v, area.data(), version_)) return FileStatus::IoError();
  pos_.key = KeyNumber::kNumber;
  pos_.where = Where::kOn;
  pos_.entry.Assign(Val(area.data(), kNumberSize));
  cursor_on_pos_ = true;
  std::memcpy(area.data(), v.mv_data, kFileRecordSize);
  KeepOrder(Bytes(v));
  return FileStatus::Ok();
}

FileStatus LmdbKeyedFile::Impl::Start(KeyNumber key, Relation relation, const AdrFileRecord& area,
                                      std::size_t length) {
  if (!is_open()) return FileStatus::ReadNotAllowed();
  if (!ValidKey(key) || static_cast<int>(relation) < static_cast<int>(Relation::kEqual) ||
      static_cast<int>(relation) > static_cast<int>(Relation::kLast))
    return FileStatus::NotFound();
  Field f = key_field(key);
  const std::size_t n = length == 0 || length > f.length ? f.length : length;
  Byte probe[kMaxKeyLength];
  std::memcpy(probe, area.data() + f.offset, n);
  // Greater than p is not less than p + 1, and not greater than p is less than p + 1, over
  // the probe's length; p + 1 does not exist when p is all 0xFF.
  bool bounded = true;
  if (relation == Relation::kGreater || relation == Relation::kNotGreater) {
    std::size_t i = n;
    while (i > 0 && probe[i - 1] == 0xFF) probe[--i] = 0;
    bounded = i > 0;
    if (bounded) ++probe[i - 1];
  }
  if (relation == Relation::kGreater && !bounded) return FileStatus::NotFound();
  const bool backward =
      relation == Relation::kLess || relation == Relation::kNotGreater || relation == Relation::kLast;
  MDB_cursor* cursor = nullptr;
  if (!BeginRead() || (cursor = Cursor(key)) == nullptr) return FileStatus::IoError();
  if (key == pos_.key) cursor_on_pos_ = false;  // The cursor moves.
  MDB_val k = Val(probe, n), v;
  int rc;
  if (relation == Relation::kFirst) {
    rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
  } else if (relation == Relation::kLast || (relation == Relation::kNotGreater && !bounded)) {
    rc = mdb_cursor_get(cursor, &k, &v, MDB_LAST);
  } else {
    rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
    // The last entry below the bound: the one before the first entry not below it, or the
    // last of all when every entry is below it.
    if (backward && rc == 0) {
      rc = mdb_cursor_get(cursor, &k, &v, MDB_PREV);
    } else if (backward && rc == MDB_NOTFOUND) {
      rc = mdb_cursor_get(cursor, &k, &v, MDB_LAST);
    }
  }
  if (rc == MDB_NOTFOUND) return FileStatus::NotFound();
  if (rc != 0 || k.mv_size < n) return FileStatus::IoError();
  // A damaged tree can send a seek to the wrong side of its target.
  const bool bounded_seek = relation != Relation::kFirst && relation != Relation::kLast && bounded;
  const int c = std::memcmp(k.mv_data, probe, n);
  if (bounded_seek && (backward ? c >= 0 : c < 0)) return FileStatus::IoError();
  if (relation == Relation::kEqual && c != 0) return FileStatus::NotFound();
  pos_.key = key;
  pos_.where = Where::kBefore;
  pos_.entry.Assign(k);
  cursor_on_pos_ = true;
  return FileStatus::Ok();
}

FileStatus LmdbKeyedFile::Impl::Step(bool forward, AdrFileRecord& area) {
  if (!is_open()) return FileStatus::ReadNotAllowed();
  if (forward && pos_.where == Where::kAfterEnd) return FileStatus::AtEnd();
  if (!forward && pos_.where == Where::kBefore && pos_.entry.size == 0) return FileStatus::AtEnd();
  MDB_cursor* cursor = nullptr;
  if (!BeginRead() || (cursor = Cursor(pos_.key)) == nullptr) return FileStatus::IoError();
  // Where the cursor still stands on the position, it steps from there; else the
  // position is sought again from its bytes.
  const bool on = cursor_on_pos_;
  cursor_on_pos_ = false;
  MDB_val k = pos_.entry.val(), v;
  int rc;
  if (forward) {
    if (pos_.entry.size == 0) {
      rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
    } else if (on) {
      rc = mdb_cursor_get(cursor, &k, &v, pos_.where == Where::kOn ? MDB_NEXT : MDB_GET_CURRENT);
    } else {
      rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
      if (rc == 0 && pos_.where == Where::kOn && pos_.entry.Equals(k))
        rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
    }
  } else if (pos_.where == Where::kAfterEnd) {
    rc = mdb_cursor_get(cursor, &k, &v, MDB_LAST);
  } else if (on) {
    rc = mdb_cursor_get(cursor, &k, &v, MDB_PREV);
  } else {
    // The entry before E, whether the file stands on E or just before it.
    rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
    if (rc == 0) {
      rc = mdb_cursor_get(cursor, &k, &v, MDB_PREV);
    } else if (rc == MDB_NOTFOUND) {
      rc = mdb_cursor_get(cursor, &k, &v, MDB_LAST);
    }
  }
  FileStatus status = FileStatus::Ok();
  const Byte* found = nullptr;
  if (rc == MDB_NOTFOUND) {
    status = FileStatus::AtEnd();
    pos_.where = forward ? Where::kAfterEnd : Where::kBefore;
    pos_.entry.size = 0;
  } else if (rc != 0 || !MovesOn(forward, k)) {
    status = FileStatus::IoError();
  } else {
    // On the entry, whether its record checks or not: a damaged one is stepped past by
    // the next read.
    status = FetchEntry(read_txn_, pos_.key, k, v, &found);
    pos_.where = Where::kOn;
    pos_.entry.Assign(k);
    cursor_on_pos_ = true;
    if (status.ok()) {
      std::memcpy(area.data(), found, kFileRecordSize);
      KeepOrder(found);
    }
  }
  return status;
}

// The record's stored sequence numbers give its index entry: one seek in place of a walk
// over the duplicates before it.
FileStatus LmdbKeyedFile::Impl::StepTo(AdrFileRecord& area) {
  if (!is_open()) return FileStatus::ReadNotAllowed();
  if (pos_.where == Where::kAfterEnd) return FileStatus::NotFound();
  MDB_cursor* cursor = nullptr;
  if (!BeginRead() || (cursor = Cursor(pos_.key)) == nullptr) return FileStatus::IoError();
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
  const Byte* found = nullptr;
  if (mdb_cursor_get(cursor, &k, &v, MDB_SET_KEY) != 0 ||
      !FetchEntry(read_txn_, pos_.key, k, v, &found).ok() ||
      std::memcmp(found, area.data(), kNumberSize) != 0)
    return FileStatus::NotFound();
  pos_.where = Where::kOn;
  pos_.entry.Assign(k);
  cursor_on_pos_ = true;
  std::memcpy(area.data(), found, kFileRecordSize);
  return FileStatus::Ok();
}

template <class Fn>
FileStatus LmdbKeyedFile::Impl::Update(Fn fn) {
  // The mark goes, on disk, before any change can reach the file.
  if (marked_clean_) {
    FileStatus status =
        Transact([&](MDB_txn* txn, FileStatus*) { return delete_clean_mark(txn, format_); }, true);
    if (!status.ok()) return status;
    marked_clean_ = false;
  }
  return Transact(fn, sync_commits_);
}

template <class Fn>
FileStatus LmdbKeyedFile::Impl::Transact(Fn fn, bool durable) {
  EndRead();
  for (;;) {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) return FileStatus::IoError();
    FileStatus status = FileStatus::Ok();
    int rc = fn(txn, &status);
    if (rc == 0 && status.ok()) {
      rc = durable ? commit_durably(env_, txn) : mdb_txn_commit(txn);
    } else {
      mdb_txn_abort(txn);
    }
    if (rc == MDB_MAP_FULL) {
      // Nothing was written; enlarge the map (and with it the file) and do it again. Dead
      // readers' snapshots first let go of the pages they held.
      int dead = 0;
      mdb_reader_check(env_, &dead);
      MDB_envinfo info;
      if (mdb_env_info(env_, &info) != 0 || !Reserve(NextMapSize(info.me_mapsize)) ||
          mdb_env_set_mapsize(env_, NextMapSize(info.me_mapsize)) != 0)
        return FileStatus::IoError();
      continue;
    }
    if (rc != 0) return FileStatus::IoError();
    // A Create's new file takes the earlier one's place with its first change: the end
    // marker the module writes at once. A bulk load's only at close, complete.
    return replacing_ && !load_ && status.ok() ? Publish() : status;
  }
}

FileStatus LmdbKeyedFile::Impl::Write(const AdrFileRecord& area) {
  if (!is_open() || mode_ == OpenMode::kInput) return FileStatus::WriteNotAllowed();
  const std::uint64_t seq = next_seq_;
  if (seq >= sequence_limit(version_)) return FileStatus::IoError();
  FileStatus status = Update([&](MDB_txn* txn, FileStatus* st) {
    Stored stored;
    stored.Build(area.data(), {seq, seq, seq, seq}, seq, version_);
    MDB_val k = Val(area.data(), kNumberSize), v = stored.val();
    int rc = PutPacked(txn, records_, k, v);
    if (rc == MDB_KEYEXIST) {
      *st = FileStatus::DuplicateKey();
      return 0;
    }
    for (int alt = 0; rc == 0 && alt < kAltKeyCount; ++alt) {
      IndexEntry e = index_entry(alt_key(alt), area.data(), seq);
      rc = PutPacked(txn, index_[alt], EntryVal(e), Val(area.data(), kNumberSize));
    }
    if (rc == 0) rc = PutNextSequence(txn, seq + 1);
    return rc;
  });
  if (status.ok()) next_seq_ = seq + 1;
  return status;
}

FileStatus LmdbKeyedFile::Impl::Rewrite(const AdrFileRecord& area) {
  if (!is_open() || mode_ != OpenMode::kInputOutput) return FileStatus::UpdateNotAllowed();
  if (is_end_marker_number(area.data())) return FileStatus::OutOfRange();
  // Every stored copy takes a sequence number, its stamp; a changed key takes the same.
  const std::uint64_t seq = next_seq_;
  if (seq >= sequence_limit(version_)) return FileStatus::IoError();
  FileStatus status = Update([&](MDB_txn* txn, FileStatus* st) {
    Stored old;
    if (!(*st = Fetch(txn, area.data(), &old)).ok()) return 0;
    std::uint64_t seqs[kAltKeyCount];
    int rc = 0;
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
      if (rc == 0) rc = PutPacked(txn, index_[alt], EntryVal(e), Val(area.data(), kNumberSize));
    }
    if (rc != 0) return rc;
    Stored stored;
    stored.Build(area.data(), seqs, seq, version_);
    MDB_val k = Val(area.data(), kNumberSize), v = stored.val();
    rc = mdb_put(txn, records_, &k, &v, 0);
    if (rc == 0) rc = PutNextSequence(txn, seq + 1);
    return rc;
  });
  if (status.ok()) next_seq_ = seq + 1;
  return status;
}

FileStatus LmdbKeyedFile::Impl::Remove(const AdrFileRecord& area) {
  if (!is_open() || mode_ != OpenMode::kInputOutput) return FileStatus::UpdateNotAllowed();
  if (is_end_marker_number(area.data())) return FileStatus::OutOfRange();
  return Update([&](MDB_txn* txn, FileStatus* st) {
    Stored old;
    if (!(*st = Fetch(txn, area.data(), &old)).ok()) return 0;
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

// ---- Bulk load --------------------------------------------------------------------------

namespace {
// Entries appended per transaction: few commits, and a transaction's dirty pages stay
// well within what LMDB tracks for one.
constexpr std::size_t kLoadBatch = 20000;
// Bytes of file a loaded record needs, its index entries included, with full pages:
// about 410 in the records' pages and 4 × 36 in the indexes'.
constexpr std::size_t kLoadBytesPerRecord = 600;

// One index entry of a bulk load: its bytes (at most 18) as three big-endian numbers, so
// that their order as numbers is the entry's byte order, and the record it leads to.
struct LoadEntry {
  std::uint64_t high, middle;
  std::uint16_t low;
  std::uint32_t record;

  LoadEntry(const IndexEntry& e, std::uint32_t r) : record(r) {
    Byte bytes[kMaxEntrySize] = {};
    std::memcpy(bytes, e.bytes.data(), e.size);
    high = get_big_endian64(bytes);
    middle = get_big_endian64(bytes + 8);
    low = static_cast<std::uint16_t>(bytes[16] << 8 | bytes[17]);
  }
  bool operator<(const LoadEntry& o) const {
    return high != o.high ? high < o.high : middle != o.middle ? middle < o.middle : low < o.low;
  }
};
static_assert(kMaxEntrySize == 18);
}  // namespace

template <class KeyValue>
FileStatus LmdbKeyedFile::Impl::AppendAll(MDB_dbi dbi, std::size_t count, KeyValue kv,
                                          const std::function<void(std::size_t)>& batch_done) {
  for (std::size_t first = 0; first < count; first += kLoadBatch) {
    const std::size_t end = count - first < kLoadBatch ? count : first + kLoadBatch;
    FileStatus status = Update([&](MDB_txn* txn, FileStatus* st) {
      MDB_cursor* c = nullptr;
      int rc = mdb_cursor_open(txn, dbi, &c);
      for (std::size_t i = first; rc == 0 && i < end; ++i) {
        MDB_val k, v;
        kv(i, &k, &v);
        rc = mdb_cursor_put(c, &k, &v, MDB_APPEND);
      }
      if (c != nullptr) mdb_cursor_close(c);
      if (rc == MDB_KEYEXIST) {  // Out of order, or twice.
        *st = FileStatus::DuplicateKey();
        rc = 0;
      }
      return rc;
    });
    if (!status.ok()) return status;
    // The batch on its way to the disk while the next one is built: the flush at close
    // then finds little left to write. A hint; a failure shows at that flush.
    sync_file_range(file_.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    batch_done(end - first);
  }
  return FileStatus::Ok();
}

FileStatus LmdbKeyedFile::Impl::LoadSorted(std::span<const LoadRecord> records,
                                           const LoadProgress& progress) {
  if (!is_open() || mode_ != OpenMode::kOutput) return FileStatus::WriteNotAllowed();
  if (records.size() > UINT32_MAX) return FileStatus::IoError();
  EndRead();
  std::uint64_t next = next_seq_;
  for (const LoadRecord& r : records)
    for (std::uint64_t seq : r.seqs) next = seq >= next ? seq + 1 : next;
  if (next > sequence_limit(version_)) return FileStatus::OutOfRange();
  // The whole file at once, rather than growing the map by steps during the load.
  MDB_envinfo info;
  const std::size_t want = NextMapSize(records.size() * kLoadBytesPerRecord);
  if (mdb_env_info(env_, &info) != 0 ||
      (want > info.me_mapsize && (!Reserve(want) || mdb_env_set_mapsize(env_, want) != 0)))
    return FileStatus::IoError();

  const std::uint64_t total = records.size() * (1 + kAltKeyCount);
  std::uint64_t done = 0;
  auto batch_done = [&](std::size_t appended) {
    done += appended;
    if (progress) progress(done, total);
  };
  Stored stored;
  FileStatus status = AppendAll(
      records_, records.size(),
      [&](std::size_t i, MDB_val* k, MDB_val* v) {
        const LoadRecord& r = records[i];
        std::uint64_t stamp = 0;
        for (std::uint64_t seq : r.seqs) stamp = seq > stamp ? seq : stamp;
        stored.Build(r.record.data(), r.seqs, stamp, version_);
        *k = Val(r.record.data(), kNumberSize);
        *v = stored.val();
      },
      batch_done);
  std::vector<LoadEntry> entries;
  entries.reserve(records.size());
  for (int alt = 0; status.ok() && alt < kAltKeyCount; ++alt) {
    const KeyNumber key = alt_key(alt);
    entries.clear();
    for (std::size_t i = 0; i < records.size(); ++i)
      entries.emplace_back(index_entry(key, records[i].record.data(), records[i].seqs[alt]),
                           static_cast<std::uint32_t>(i));
    if (!std::is_sorted(entries.begin(), entries.end())) std::sort(entries.begin(), entries.end());
    IndexEntry e;
    status = AppendAll(
        index_[alt], entries.size(),
        [&](std::size_t i, MDB_val* k, MDB_val* v) {
          const LoadRecord& r = records[entries[i].record];
          e = index_entry(key, r.record.data(), r.seqs[alt]);
          *k = EntryVal(e);
          *v = Val(r.record.data(), kNumberSize);
        },
        batch_done);
  }
  if (status.ok())
    status = Update([&](MDB_txn* txn, FileStatus*) { return PutNextSequence(txn, next); });
  if (status.ok()) next_seq_ = next;
  return status;
}

// ---- LmdbKeyedFile ----------------------------------------------------------------------

const int LmdbKeyedFile::Impl::kForkHandler =
    pthread_atfork(nullptr, nullptr, &LmdbKeyedFile::Impl::AbandonAllAfterFork);

LmdbKeyedFile::LmdbKeyedFile() : impl_(std::make_unique<Impl>()) {}
LmdbKeyedFile::~LmdbKeyedFile() = default;

FileStatus LmdbKeyedFile::open(const char* path, OpenMode mode) {
  return impl_->Enter(&Impl::Open, path, mode, true);
}
FileStatus LmdbKeyedFile::open_for_load(const char* path) {
  return impl_->Enter(&Impl::Open, path, OpenMode::kOutput, false);
}
void LmdbKeyedFile::discard() { impl_->Discard(); }
FileStatus LmdbKeyedFile::close() { return impl_->Enter(&Impl::Close); }
bool LmdbKeyedFile::is_open() const { return impl_->is_open(); }
FileStatus LmdbKeyedFile::read(AdrFileRecord& area) { return impl_->Enter(&Impl::Read, area); }
FileStatus LmdbKeyedFile::start(KeyNumber key, Relation relation, const AdrFileRecord& area,
                                std::size_t length) {
  return impl_->Enter(&Impl::Start, key, relation, area, length);
}
FileStatus LmdbKeyedFile::read_next(AdrFileRecord& area) {
  return impl_->Enter(&Impl::Step, true, area);
}
FileStatus LmdbKeyedFile::read_previous(AdrFileRecord& area) {
  return impl_->Enter(&Impl::Step, false, area);
}
FileStatus LmdbKeyedFile::read_next_to(AdrFileRecord& area) {
  return impl_->Enter(&Impl::StepTo, area);
}
FileStatus LmdbKeyedFile::write(const AdrFileRecord& area) {
  return impl_->Enter(&Impl::Write, area);
}
FileStatus LmdbKeyedFile::rewrite(const AdrFileRecord& area) {
  return impl_->Enter(&Impl::Rewrite, area);
}
FileStatus LmdbKeyedFile::remove(const AdrFileRecord& area) {
  return impl_->Enter(&Impl::Remove, area);
}
void LmdbKeyedFile::last_order(std::uint64_t (&seqs)[4]) const {
  std::copy(std::begin(impl_->last_order()), std::end(impl_->last_order()), seqs);
}
FileStatus LmdbKeyedFile::load_sorted(std::span<const LoadRecord> records,
                                      const LoadProgress& progress) {
  return impl_->Enter(&Impl::LoadSorted, records, progress);
}

std::unique_ptr<KeyedFile> make_lmdb_keyed_file() { return std::make_unique<LmdbKeyedFile>(); }

}  // namespace adr
