// The keyed file on LMDB. The stored format is described in format.h.
//
// The position is kept as the bytes of an index entry, not as a cursor, and a call that
// finds its cursor moved seeks afresh with MDB_SET_RANGE; changes between calls cannot
// invalidate it. A read next (previous) must find an entry after (before) the position,
// else it answers "30": a damaged tree cannot make a walk go round for ever.
//
// Opening an existing file runs the open-lock-verify sequence of file_open.h: LMDB's meta
// pages and every page of the trees LMDB will use are checked before LMDB maps the file
// (LMDB trusts its pages; damage to one would crash the process or lose entries silently),
// then the "format" marks. Not an address file: "39", its bytes left as they were; damage:
// "30". That costs one read of the file's used pages at each open.
//
// Crash semantics: each write, rewrite and delete commits its own transaction before it
// returns, with MDB_NOSYNC: committed pages are in the OS page cache, so killing the
// process loses nothing acknowledged; close syncs data and meta to disk. Commits change
// the mapped pages in place and the OS writes them back in any order, so an operating-
// system crash while the file is open for update can lose the changes since the last
// close and leave pages damaged, which the next open refuses with "30".
//
// Locking: flock() on a descriptor of our own (shared for input, exclusive otherwise)
// keeps other processes out; a process-wide registry of (st_dev, st_ino) keeps a second
// file object of this process out, which flock alone would let share a lock.

#include "storage/lmdb/lmdb_keyed_file.h"

#include <errno.h>
#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "records/digits.h"
#include "records/file_record.h"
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

bool Intact(const MDB_val& v, const Byte* number) {
  return stored_intact(Bytes(v), v.mv_size, number);
}

// A stored record, copied out of the map.
struct Stored {
  std::array<Byte, kStoredSize> bytes{};

  const Byte* record() const { return bytes.data(); }
  std::uint64_t seq(int alt) const { return stored_seq(bytes.data(), alt); }
  void Build(const Byte* record, const std::uint64_t (&seqs)[kAltKeyCount]) {
    encode_stored(record, seqs, bytes.data());
  }
  // Copies `v` in and checks it is an undamaged record with number `number`.
  bool Load(const MDB_val& v, const Byte* number) {
    if (!Intact(v, number)) return false;
    std::memcpy(bytes.data(), v.mv_data, kStoredSize);
    return true;
  }
};

// ---- Process-wide registry of open files ----------------------------------------------

using FileId = std::pair<dev_t, ino_t>;

std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}
std::set<FileId>& Registry() {
  static std::set<FileId>* files = new std::set<FileId>;  // Never destroyed: no exit order.
  return *files;
}
bool Register(FileId id) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  return Registry().insert(id).second;
}
void Unregister(FileId id) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().erase(id);
}

}  // namespace

// ---- The open file --------------------------------------------------------------------

class LmdbKeyedFile::Impl {
 public:
  ~Impl() {
    if (is_open()) {
      FileStatus ignored = Close();  // A destructor has no one to report to.
      (void)ignored;
    }
  }

  bool is_open() const { return env_ != nullptr; }

  FileStatus Open(const char* path, OpenMode mode);
  FileStatus Close();
  FileStatus Read(AdrFileRecord& area);
  FileStatus Start(KeyNumber key, Relation relation, const AdrFileRecord& area, std::size_t length);
  FileStatus Step(bool forward, AdrFileRecord& area);
  FileStatus Write(const AdrFileRecord& area);
  FileStatus Rewrite(const AdrFileRecord& area);
  FileStatus Remove(const AdrFileRecord& area);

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
  // snapshot for one call only (CallScope): it sees every change answered before the call,
  // and an idle reader pins no page the updater needs. Its position, kept as entry bytes,
  // is sought again in the next snapshot.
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
    return posix_fallocate(fd_, 0, static_cast<off_t>(size)) == 0;
  }
  FileStatus OpenExisting(MDB_txn* txn);
  FileStatus CreateNew(MDB_txn* txn);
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
  // Runs `fn` in a write transaction and commits it if `fn` answers "00", retrying with a
  // larger map when LMDB finds the map full. `fn(txn, &status)` returns an LMDB code.
  template <class Fn>
  FileStatus Update(Fn fn);

  MDB_env* env_ = nullptr;
  MDB_txn* read_txn_ = nullptr;
  MDB_cursor* cursors_[kKeyCount] = {};
  bool reading_ = false;       // read_txn_ is live (renewed, not reset)
  unsigned renewed_ = 0;       // bit k - 1: the cursor of key k is renewed in it
  bool cursor_on_pos_ = false;  // the cursor of pos_.key stands on pos_.entry
  MDB_dbi format_ = 0;
  MDB_dbi records_ = 0;
  MDB_dbi index_[kAltKeyCount] = {};
  int fd_ = -1;
  FileId id_{};
  bool registered_ = false;
  OpenMode mode_ = OpenMode::kInput;
  bool shared_reader_ = false;  // a reader in the shared reader table
  std::uint64_t next_seq_ = 0;
  Position pos_;
};

FileStatus LmdbKeyedFile::Impl::Open(const char* path, OpenMode mode) {
  if (is_open()) return FileStatus::AlreadyOpen();
  if (path == nullptr) return FileStatus::IoError();
  if (mode != OpenMode::kOutput && mode != OpenMode::kInput && mode != OpenMode::kInputOutput)
    return FileStatus::Denied();
  const bool output = mode == OpenMode::kOutput;
  const bool input = mode == OpenMode::kInput;

  struct stat st;
  FileStatus status = open_descriptor(path, mode, &fd_, &st);
  if (!status.ok()) return status;
  id_ = FileId(st.st_dev, st.st_ino);
  if (!Register(id_)) {
    Release();
    return FileStatus::InUse();
  }
  registered_ = true;
  // Readers and one updater share the file through LMDB's reader table, in the lock file
  // beside it; without it (read-only media, no write permission) an opener keeps the file
  // to the sharing the table is not needed for.
  const bool table = !output && reader_table_usable(path);
  const Sharing sharing = output ? Sharing::kCreate
                          : input ? (table ? Sharing::kRead : Sharing::kReadAlone)
                                  : (table ? Sharing::kUpdate : Sharing::kUpdateAlone);
  if (!(status = lock_file(fd_, sharing)).ok()) {
    Release();
    return status;
  }

  // Only now that the file is ours alone may output mode empty it.
  if (output) {
    if (ftruncate(fd_, 0) != 0) {
      Release();
      return FileStatus::IoError();
    }
  } else if (!(status = page_status(check_meta_pages(fd_, static_cast<std::uint64_t>(st.st_size)))).ok()) {
    Release();
    return status;
  }

  int rc = mdb_env_create(&env_);
  if (rc != 0) {
    env_ = nullptr;
    Release();
    return FileStatus::IoError();
  }
  rc = mdb_env_set_maxdbs(env_, 1 + 1 + kAltKeyCount);
  // An existing file keeps its size until a write needs more (and a file that turns out
  // not to be ours keeps its bytes).
  const std::size_t map_size = output ? kMapStep : static_cast<std::size_t>(st.st_size);
  if (rc == 0) rc = mdb_env_set_mapsize(env_, map_size);
  if (rc == 0)
    rc = mdb_env_open(env_, path, kEnvFlags | (table ? 0 : MDB_NOLOCK) | (input ? MDB_RDONLY : 0), 0666);
  if (rc == 0 && output && !Reserve(map_size)) rc = EIO;
  if (rc != 0) {
    Release();
    return rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH ? FileStatus::Foreign()
                                                           : FileStatus::IoError();
  }
  // LMDB opened `path` again by name: make sure it found the file we locked.
  if (!same_file(env_, st)) {
    Release();
    return FileStatus::IoError();
  }
  // LMDB has read the meta pages alone so far; the trees are walked before it reads them.
  if (!output && !(status = page_status(verify_snapshot(env_, fd_))).ok()) {
    Release();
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
    Release();
    return FileStatus::IoError();
  }
  status = output ? CreateNew(txn) : OpenExisting(txn);
  if (!status.ok()) {
    mdb_txn_abort(txn);
  } else if (mdb_txn_commit(txn) != 0) {
    status = FileStatus::IoError();
  }
  // Now that the file is known to be ours, room for the first writes: they then need no
  // remap of a map that is full to the last page.
  if (status.ok() && mode == OpenMode::kInputOutput &&
      (!Reserve(NextMapSize(map_size)) || mdb_env_set_mapsize(env_, NextMapSize(map_size)) != 0))
    status = FileStatus::IoError();
  if (status.ok() && begin_read(env_, &read_txn_) != 0)
    status = FileStatus::IoError();
  for (int k = 1; status.ok() && k <= kKeyCount; ++k)
    if (mdb_cursor_open(read_txn_, Dbi(static_cast<KeyNumber>(k)), &cursors_[k - 1]) != 0)
      status = FileStatus::IoError();
  if (!status.ok()) {
    Release();
    return status;
  }
  mdb_txn_reset(read_txn_);
  reading_ = false;
  cursor_on_pos_ = false;
  mode_ = mode;
  pos_ = Position();
  return FileStatus::Ok();
}

FileStatus LmdbKeyedFile::Impl::CreateNew(MDB_txn* txn) {
  Byte seq[kSeqSize];
  put_big_endian64(next_seq_ = 0, seq);
  int rc = mdb_dbi_open(txn, kFormatDb, MDB_CREATE, &format_);
  if (rc == 0) rc = mdb_dbi_open(txn, kRecordsDb, MDB_CREATE, &records_);
  for (int alt = 0; rc == 0 && alt < kAltKeyCount; ++alt)
    rc = mdb_dbi_open(txn, kIndexes[alt].db, MDB_CREATE, &index_[alt]);
  const std::pair<const char*, MDB_val> marks[] = {
      {kNameKey, Val(kFormatName, sizeof kFormatName - 1)},
      {kVersionKey, Val(kFormatVersion, sizeof kFormatVersion - 1)},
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
  if (read_format_mark(txn, format_, &next_seq_) != FormatMark::kGood) return FileStatus::Foreign();
  if (!(status = open_db(kRecordsDb, &records_)).ok()) return status;
  for (int alt = 0; alt < kAltKeyCount; ++alt)
    if (!(status = open_db(kIndexes[alt].db, &index_[alt])).ok()) return status;
  return FileStatus::Ok();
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
  if (truncate_to > 0 && fd_ >= 0 && ftruncate(fd_, truncate_to) != 0) truncate_to = -1;
  if (registered_) Unregister(id_);
  registered_ = false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FileStatus LmdbKeyedFile::Impl::Close() {
  if (!is_open()) return FileStatus::NotOpen();
  EndRead();
  // An input environment has nothing to flush (and LMDB refuses to sync a read-only one).
  int rc = 0;
  off_t in_use = -1;
  if (mode_ != OpenMode::kInput) {
    rc = mdb_env_sync(env_, 1);
    MDB_envinfo info;
    MDB_stat stat;
    if (rc == 0 && mdb_env_info(env_, &info) == 0 && mdb_env_stat(env_, &stat) == 0)
      in_use = static_cast<off_t>((info.me_last_pgno + 1) * stat.ms_psize);
  }
  Release(in_use);
  return rc == 0 ? FileStatus::Ok() : FileStatus::IoError();
}

FileStatus LmdbKeyedFile::Impl::Fetch(MDB_txn* txn, const Byte* number, Stored* out) const {
  MDB_val k = Val(number, kNumberSize), v;
  int rc = mdb_get(txn, records_, &k, &v);
  if (rc == MDB_NOTFOUND) return FileStatus::NotFound();
  if (rc != 0 || !out->Load(v, number)) return FileStatus::IoError();
  return FileStatus::Ok();
}

FileStatus LmdbKeyedFile::Impl::FetchEntry(MDB_txn* txn, KeyNumber key, const MDB_val& k,
                                       const MDB_val& v, const Byte** out) const {
  if (key == KeyNumber::kNumber) {
    if (k.mv_size != kNumberSize || !Intact(v, static_cast<const Byte*>(k.mv_data)))
      return FileStatus::IoError();
    *out = static_cast<const Byte*>(v.mv_data);
    return FileStatus::Ok();
  }
  // An index entry must lead to a record that has this key and this sequence number.
  if (v.mv_size != kNumberSize) return FileStatus::IoError();
  MDB_val rk = v, rv;
  if (mdb_get(txn, records_, &rk, &rv) != 0 || !Intact(rv, static_cast<const Byte*>(v.mv_data)))
    return FileStatus::IoError();
  const Byte* stored = Bytes(rv);
  if (!entry_matches(key, Bytes(k), k.mv_size, stored)) return FileStatus::IoError();
  *out = stored;
  return FileStatus::Ok();
}

FileStatus LmdbKeyedFile::Impl::Read(AdrFileRecord& area) {
  if (!is_open()) return FileStatus::ReadNotAllowed();
  CallScope scope{this};
  MDB_cursor* cursor = nullptr;
  if (!BeginRead() || (cursor = Cursor(KeyNumber::kNumber)) == nullptr) return FileStatus::IoError();
  if (pos_.key == KeyNumber::kNumber) cursor_on_pos_ = false;  // The cursor moves.
  MDB_val k = Val(area.data(), kNumberSize), v;
  int rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_KEY);
  if (rc == MDB_NOTFOUND) return FileStatus::NotFound();
  if (rc != 0 || !Intact(v, area.data())) return FileStatus::IoError();
  pos_.key = KeyNumber::kNumber;
  pos_.where = Where::kOn;
  pos_.entry.Assign(Val(area.data(), kNumberSize));
  cursor_on_pos_ = true;
  std::memcpy(area.data(), v.mv_data, kFileRecordSize);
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
  CallScope scope{this};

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
  CallScope scope{this};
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
    if (status.ok()) std::memcpy(area.data(), found, kFileRecordSize);
  }
  return status;
}

template <class Fn>
FileStatus LmdbKeyedFile::Impl::Update(Fn fn) {
  EndRead();
  for (;;) {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) return FileStatus::IoError();
    FileStatus status = FileStatus::Ok();
    int rc = fn(txn, &status);
    if (rc == 0 && status.ok()) {
      rc = mdb_txn_commit(txn);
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
    return rc == 0 ? status : FileStatus::IoError();
  }
}

FileStatus LmdbKeyedFile::Impl::Write(const AdrFileRecord& area) {
  if (!is_open() || mode_ == OpenMode::kInput) return FileStatus::WriteNotAllowed();
  const std::uint64_t seq = next_seq_;
  FileStatus status = Update([&](MDB_txn* txn, FileStatus* st) {
    Stored stored;
    stored.Build(area.data(), {seq, seq, seq, seq});
    MDB_val k = Val(area.data(), kNumberSize), v = Val(stored.bytes.data(), kStoredSize);
    int rc = PutPacked(txn, records_, k, v);
    if (rc == MDB_KEYEXIST) {
      *st = FileStatus::DuplicateKey();
      return 0;
    }
    for (int alt = 0; rc == 0 && alt < kAltKeyCount; ++alt) {
      IndexEntry e = index_entry(alt_key(alt), area.data(), seq);
      rc = PutPacked(txn, index_[alt], EntryVal(e), Val(area.data(), kNumberSize));
    }
    Byte next[kSeqSize];
    put_big_endian64(seq + 1, next);
    MDB_val sk = Val(kSequenceKey, sizeof kSequenceKey - 1), sv = Val(next, kSeqSize);
    if (rc == 0) rc = mdb_put(txn, format_, &sk, &sv, 0);
    return rc;
  });
  if (status.ok()) next_seq_ = seq + 1;
  return status;
}

FileStatus LmdbKeyedFile::Impl::Rewrite(const AdrFileRecord& area) {
  if (!is_open() || mode_ != OpenMode::kInputOutput) return FileStatus::UpdateNotAllowed();
  if (is_end_marker_number(area.data())) return FileStatus::OutOfRange();
  const std::uint64_t seq = next_seq_;
  bool took_seq = false;
  FileStatus status = Update([&](MDB_txn* txn, FileStatus* st) {
    Stored old;
    took_seq = false;
    if (!(*st = Fetch(txn, area.data(), &old)).ok()) return 0;
    std::uint64_t seqs[kAltKeyCount];
    int rc = 0;
    for (int alt = 0; rc == 0 && alt < kAltKeyCount; ++alt) {
      Field f = key_field(alt_key(alt));
      seqs[alt] = old.seq(alt);
      if (std::memcmp(old.record() + f.offset, area.data() + f.offset, f.length) == 0) continue;
      // A changed key: its entry moves to the end of its new duplicates.
      MDB_val gk = EntryVal(index_entry(alt_key(alt), old.record(), old.seq(alt)));
      rc = mdb_del(txn, index_[alt], &gk, nullptr);
      seqs[alt] = seq;
      took_seq = true;
      IndexEntry e = index_entry(alt_key(alt), area.data(), seq);
      if (rc == 0) rc = PutPacked(txn, index_[alt], EntryVal(e), Val(area.data(), kNumberSize));
    }
    if (rc != 0) return rc;
    Stored stored;
    stored.Build(area.data(), seqs);
    MDB_val k = Val(area.data(), kNumberSize), v = Val(stored.bytes.data(), kStoredSize);
    rc = mdb_put(txn, records_, &k, &v, 0);
    if (rc == 0 && took_seq) {
      Byte next[kSeqSize];
      put_big_endian64(seq + 1, next);
      MDB_val sk = Val(kSequenceKey, sizeof kSequenceKey - 1), sv = Val(next, kSeqSize);
      rc = mdb_put(txn, format_, &sk, &sv, 0);
    }
    return rc;
  });
  if (status.ok() && took_seq) next_seq_ = seq + 1;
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
      MDB_val gk = EntryVal(index_entry(alt_key(alt), old.record(), old.seq(alt)));
      rc = mdb_del(txn, index_[alt], &gk, nullptr);
    }
    MDB_val k = Val(area.data(), kNumberSize);
    if (rc == 0) rc = mdb_del(txn, records_, &k, nullptr);
    return rc;
  });
}

// ---- LmdbKeyedFile ----------------------------------------------------------------------

LmdbKeyedFile::LmdbKeyedFile() : impl_(std::make_unique<Impl>()) {}
LmdbKeyedFile::~LmdbKeyedFile() = default;

FileStatus LmdbKeyedFile::open(const char* path, OpenMode mode) { return impl_->Open(path, mode); }
FileStatus LmdbKeyedFile::close() { return impl_->Close(); }
bool LmdbKeyedFile::is_open() const { return impl_->is_open(); }
FileStatus LmdbKeyedFile::read(AdrFileRecord& area) { return impl_->Read(area); }
FileStatus LmdbKeyedFile::start(KeyNumber key, Relation relation, const AdrFileRecord& area,
                                std::size_t length) {
  return impl_->Start(key, relation, area, length);
}
FileStatus LmdbKeyedFile::read_next(AdrFileRecord& area) { return impl_->Step(true, area); }
FileStatus LmdbKeyedFile::read_previous(AdrFileRecord& area) { return impl_->Step(false, area); }
FileStatus LmdbKeyedFile::write(const AdrFileRecord& area) { return impl_->Write(area); }
FileStatus LmdbKeyedFile::rewrite(const AdrFileRecord& area) { return impl_->Rewrite(area); }
FileStatus LmdbKeyedFile::remove(const AdrFileRecord& area) { return impl_->Remove(area); }

std::unique_ptr<KeyedFile> make_lmdb_keyed_file() { return std::make_unique<LmdbKeyedFile>(); }

}  // namespace adr
