// The keyed file on LMDB. The stored format is described in format.h.
//
// Opening an existing file runs the open-lock-verify sequence of file_open.h: LMDB's meta
// pages are checked before LMDB maps the file, and so is every page of the trees LMDB
// will use unless the file was closed cleanly and not changed since (the clean mark and
// the close stamp, durability.h) and the options do not ask for the walk (LMDB trusts its
// pages; damage to one would crash the process or lose entries silently), then the
// "format" marks. Not an address file: "39", its bytes left
// as they were; damage: "30". The walk costs one read of the file's used pages.
//
// Crash semantics: each write, rewrite and delete commits its own transaction before it
// returns, with MDB_NOSYNC: committed pages are in the OS page cache, so killing the
// process loses nothing acknowledged (a process killed inside a change leaves it undone,
// and LMDB's robust writer lock passes to the next updater); close syncs data and meta to
// disk. Commits change the mapped pages in place and the OS writes them back in any order,
// so an operating-system crash while the file is open for update can lose the changes
// since the last close and leave pages damaged, which the next open refuses with "30"
// (the clean mark, removed durably by the first change after it, makes that open walk).
// With OpenOptions::sync_every_commit every commit is LMDB's synced one (pages, then the meta page
// that makes them current), and no crash damages the file or loses an answered change.
//
// Locking: locks of our own on the file's first bytes (file_open.h: readers beside any
// number of updaters, a Create alone) keep other processes to their share; LMDB's lock
// file beside the file's real path holds the writer lock that makes each change of every
// process one step after another, and the reader table that lets snapshots stand beside
// the commits. Nothing an updater keeps in memory stands for the file's state between
// calls (the next sequence number and the clean mark are read in each change, a snapshot
// is taken per call); only the last updater's close marks the file clean and cuts it. A
// process-wide registry of (st_dev, st_ino) keeps a second file object of this process
// out, which locks on open file descriptions alone would let share a lock (registry.cc).
// Once locked, an open makes sure the name still leads to the file it locked (see
// Create's replacement, replacement.cc).
//
// The engine's units: positions and cursors (cursors.cc), the record operations
// (record_ops.cc), write transactions and their retry (transactions.cc), map sizing
// (map_size.cc), the page-packing put (packed_put.cc), the process registry and the fork
// rule (registry.cc), Create's replacement of the file (replacement.cc) and the bulk load
// (bulk_load.cc); here the open and the close, and the door every call enters by.

#include "storage/lmdb/lmdb_keyed_file.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/big_endian.h"
#include "records/digits.h"
#include "storage/lmdb/background_unmap.h"
#include "storage/lmdb/durability.h"
#include "storage/lmdb/lmdb_impl.h"
#include "storage/lmdb/map_size.h"
#include "storage/lmdb/packed_put.h"
#include "storage/lmdb/reason.h"

namespace adr {
namespace {

using namespace format;
using lmdb::Val;

// MDB_WRITEMAP: a commit changes the mapped file pages in place, with no write system
// call per page (map_size.h). MDB_NOSYNC: a commit reaches the OS page cache, not the
// disk (close syncs). MDB_NORDAHEAD: a fault on a new page of the map reads (zeroes) that
// page alone. MDB_NOTLS: the read transaction is not tied to the thread that made it. A
// file opened for input is mapped read-only (LMDB leaves out MDB_WRITEMAP there).
constexpr unsigned kEnvFlags = MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOTLS | MDB_WRITEMAP | MDB_NORDAHEAD;

// Runs `undo` when the scope ends, unless the work it undoes was kept.
template <class Fn>
class Undo {
 public:
  explicit Undo(Fn undo) : undo_(std::move(undo)) {}
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  ~Undo() {
    if (armed_) undo_();
  }
  void Keep() { armed_ = false; }

 private:
  Fn undo_;
  bool armed_ = true;
};

// Whether the file at `fd` is as `st`, taken when it was opened, shows it: nothing wrote it since.
bool Unchanged(int fd, const struct stat& st) {
  struct stat now;
  return fstat(fd, &now) == 0 && now.st_size == st.st_size &&
         now.st_ctim.tv_sec == st.st_ctim.tv_sec && now.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
}

FileStatus ReadersFull() {
  return FileStatus::InUse("the reader table is full: too many processes have the file open");
}

}  // namespace

FileStatus LmdbKeyedFile::Impl::Open(const char* path, OpenMode mode, const OpenOptions& options,
                                     bool writable_map) {
  if (is_open()) return FileStatus::AlreadyOpen();
  if (path == nullptr) return FileStatus::IoError("no file name given");
  if (mode != OpenMode::kOutput && mode != OpenMode::kInput && mode != OpenMode::kInputOutput)
    return FileStatus::Denied("an open mode other than input, output and input-output");
  // Whatever part of the open is done, a failure undoes; a Create also removes the new
  // file it had begun.
  Undo undo([this] { Discard(); });
  mode_ = mode;
  load_ = mode == OpenMode::kOutput && !writable_map;
  struct stat st;
  bool walked = false;
  FileStatus status = HoldFile(path, options.verify_every_open, &st, &walked);
  if (status.ok()) status = MapFile(writable_map, &st);
  if (status.ok()) status = VerifyMapped(st, walked);
  if (status.ok()) status = ReadMarks();
  if (status.ok()) status = BeginSession(options.sync_every_commit);
  if (!status.ok()) return status;
  undo.Keep();
  holders_.Join(real_.empty() ? real_path(target_.c_str()) : real_, st,
                mode == OpenMode::kInput    ? "reader"
                : mode == OpenMode::kOutput ? "Create"
                                            : "updater");
  // A walk that passed is remembered for the next opens; without room for the mark they
  // walk again.
  if (mode == OpenMode::kInputOutput && walked) {
    FileStatus ignored = MarkClean();
    (void)ignored;
  }
  return FileStatus::Ok();
}

FileStatus LmdbKeyedFile::Impl::HoldFile(const char* path, bool verify_every_open, struct stat* st,
                                         bool* walked) {
  // Readers and updaters share the file through LMDB's lock file beside the file's real
  // path; without it (read-only media, no write permission, a file with more than one
  // name) an opener keeps the file to the sharing the table is not needed for. A Create
  // is alone with its new file.
  if (mode_ == OpenMode::kOutput) {
    real_.clear();
    sharing_ = Sharing::kCreate;
    snapshot_per_call_ = false;
    return HoldReplacement(path, st);
  }
  real_ = real_path(path);
  const bool table = reader_table_usable(real_.c_str());
  sharing_ = mode_ == OpenMode::kInput ? (table ? Sharing::kRead : Sharing::kReadAlone)
                                       : (table ? Sharing::kUpdate : Sharing::kUpdateAlone);
  snapshot_per_call_ = table;
  FileStatus status = file_.Hold(path, mode_, sharing_, this, st);
  if (!status.ok()) return status;
  return CheckPages(static_cast<std::uint64_t>(st->st_size), verify_every_open, walked);
}

FileStatus LmdbKeyedFile::Impl::MapFile(bool writable_map, struct stat* st) {
  const bool output = mode_ == OpenMode::kOutput;
  // LMDB makes the file as long as a writable map, so an updater's is made under the
  // resize lock at the file's size then (map_size.h), which another updater may have
  // grown since `st`. An existing file keeps its size until a write needs more (and a
  // file that turns out not to be ours keeps its bytes).
  std::optional<ResizeLock> resize;
  if (mode_ == OpenMode::kInputOutput) {
    resize.emplace(file_.fd());
    if (fstat(file_.fd(), st) != 0) return io_error("fstat", errno);
  }
  const std::size_t map_size = output ? kMapStep : static_cast<std::size_t>(st->st_size);
  const bool table = sharing_ == Sharing::kRead || sharing_ == Sharing::kUpdate;
  const unsigned flags = (kEnvFlags & ~(writable_map ? 0 : MDB_WRITEMAP)) |
                         (table ? 0 : MDB_NOLOCK) | (mode_ == OpenMode::kInput ? MDB_RDONLY : 0);
  FileStatus status = open_environment(output ? temp_.c_str() : real_.c_str(), file_.fd(), *st,
                                       map_size, flags, &table_, &env_);
  if (!status.ok()) return status;
  map_.Open(env_, file_.fd());
  resize.reset();
  if (int rc = output ? reserve_file(file_.fd(), map_size) : 0; rc != 0)
    return io_error("posix_fallocate", rc);
  return FileStatus::Ok();
}

FileStatus LmdbKeyedFile::Impl::VerifyMapped(const struct stat& st, bool walked) {
  // LMDB has read the meta pages alone so far; the trees are walked, where they must be,
  // before it reads them, in a snapshot no updater beside us can change under the walk.
  if (walked) {
    if (FileStatus status = page_status(verify_snapshot(env_, file_.fd())); !status.ok())
      return status;
  }
  // A reader that walked a clean file no one changed meanwhile stamps it for the next opens.
  if (walked && mode_ == OpenMode::kInput && Unchanged(file_.fd(), st) &&
      !updater_live(file_.fd()) && closed_cleanly(file_.fd()))
    write_close_stamp(real_, file_.fd());
  // Reader slots of processes that died holding a snapshot would keep the updaters from
  // reusing pages: cleared as the update session begins, and whenever the file must grow.
  int dead = 0;
  if (sharing_ == Sharing::kUpdate) {
    mdb_reader_check(env_, &dead);
    // Without the gate the changes go straight to LMDB's writer lock, as before it.
    gate_.Join(real_, st);
  }
  return FileStatus::Ok();
}

FileStatus LmdbKeyedFile::Impl::ReadMarks() {
  // The marks are read in a snapshot, which adopts the larger map another updater may have
  // grown the file to; a Create writes its own.
  const bool output = mode_ == OpenMode::kOutput;
  MDB_txn* txn = nullptr;
  if (int rc =
          output ? mdb_txn_begin(env_, nullptr, 0, &txn) : begin_read(env_, &txn, map_.lost_flag());
      rc != 0)
    return rc == MDB_READERS_FULL ? ReadersFull() : io_error("mdb_txn_begin", rc);
  FileStatus status = output ? CreateNew(txn) : OpenExisting(txn);
  if (!status.ok()) {
    mdb_txn_abort(txn);
    return status;
  }
  if (int rc = mdb_txn_commit(txn); rc != 0) return io_error("mdb_txn_commit", rc);
  sequence_.Open(format_, version_);
  mark_.Open(format_);
  return FileStatus::Ok();
}

FileStatus LmdbKeyedFile::Impl::BeginSession(bool sync_every_commit) {
  sync_commits_ = sync_every_commit;
  flush_failed_ = false;
  if (mode_ != OpenMode::kInput && sync_commits_) {
    if (int rc = mdb_env_set_flags(env_, MDB_NOSYNC, 0); rc != 0)
      return io_error("mdb_env_set_flags", rc);
  }
  // Now that the file is known to be ours, room for the first writes: they then need no
  // remap of a map that is full to the last page.
  if (mode_ == OpenMode::kInputOutput) {
    if (FileStatus status = map_.SizeForUpdate(); !status.ok()) return status;
  }
  // The slot this read transaction takes is the file object's until it closes; a reader
  // leaves the table's last slot to an updater.
  if (int rc = begin_read(env_, &read_txn_, map_.lost_flag()); rc != 0)
    return rc == MDB_READERS_FULL ? ReadersFull() : io_error("mdb_txn_begin", rc);
  if (sharing_ == Sharing::kRead && reader_table_full(env_)) return ReadersFull();
  for (int k = 1; k <= kKeyCount; ++k) {
    const int rc = mdb_cursor_open(read_txn_, Dbi(static_cast<KeyNumber>(k)), &cursors_[k - 1]);
    if (rc != 0) return io_error("mdb_cursor_open", rc);
  }
  mdb_txn_reset(read_txn_);
  reading_ = false;
  cursor_on_pos_ = false;
  pos_ = Position();
  ahead_.Drop();  // Its entries pointed into the map of the last open.
  return FileStatus::Ok();
}

FileStatus LmdbKeyedFile::Impl::CheckPages(std::uint64_t file_size, bool verify_every_open,
                                           bool* walked) const {
  PageCheckResult result = check_meta_pages(file_.fd(), file_size);
  // An updater at work beside us has no clean mark, and is no crash: its own open walked
  // the file where it had to.
  *walked =
      result.good() && (verify_every_open ||
                        (!updater_live(file_.fd()) &&
                         !(closed_cleanly(file_.fd()) && close_stamp_matches(real_, file_.fd()))));
  return page_status(result);
}

FileStatus LmdbKeyedFile::Impl::Flush() {
  errno = 0;
  if (flush_failed_ && !rewrite_pages_in_use(env_, file_.fd())) {
    return errno != 0 ? io_error("rewriting the pages in use after a failed flush", errno)
                      : FileStatus::Damaged("the file is shorter than its pages in use");
  }
  const int rc = mdb_env_sync(env_, 1);
  flush_failed_ = rc != 0;
  return flush_failed_ ? io_error("mdb_env_sync", rc) : FileStatus::Ok();
}

FileStatus LmdbKeyedFile::Impl::CreateNew(MDB_txn* txn) {
  Byte seq[kSeqSize];
  put_big_endian64(0, seq);
  version_ = kFormatVersion;
  const char version = version_mark(version_);
  int rc = mdb_dbi_open(txn, kFormatDb, MDB_CREATE, &format_);
  if (rc == 0) rc = mdb_dbi_open(txn, kRecordsDb, MDB_CREATE, &records_);
  for (int alt = 0; rc == 0 && alt < kAltKeyCount; ++alt)
    rc = mdb_dbi_open(txn, kIndexes[alt].db, MDB_CREATE, &index_[alt]);
  if (rc != 0) return io_error("mdb_dbi_open", rc);
  const std::pair<const char*, MDB_val> marks[] = {
      {kNameKey, Val(kFormatName, sizeof kFormatName - 1)},
      {kVersionKey, Val(&version, 1)},
      {kSequenceKey, Val(seq, sizeof seq)},
  };
  for (const auto& [name, value] : marks) {
    MDB_val k = Val(name, std::strlen(name));
    MDB_val v = value;
    if ((rc = mdb_put(txn, format_, &k, &v, 0)) != 0)
      return io_error("mdb_put of a format mark", rc);
  }
  return FileStatus::Ok();
}

FileStatus LmdbKeyedFile::Impl::OpenExisting(MDB_txn* txn) {
  // A database that is missing or of another kind means the file is not ours.
  auto open_db = [&](const char* name, MDB_dbi* dbi) {
    unsigned db_flags = 0;
    int rc = mdb_dbi_open(txn, name, 0, dbi);
    if (rc == 0) rc = mdb_dbi_flags(txn, *dbi, &db_flags);
    if (rc == MDB_NOTFOUND) return FileStatus::Foreign(std::string("no database \"") + name + "\"");
    if (rc == MDB_INCOMPATIBLE || (rc == 0 && db_flags != 0))
      return FileStatus::Foreign(std::string("the database \"") + name + "\" is of another kind");
    return rc == 0 ? FileStatus::Ok() : io_error("mdb_dbi_open", rc);
  };
  FileStatus status = open_db(kFormatDb, &format_);
  if (!status.ok()) return status;
  if (!(status = open_db(kRecordsDb, &records_)).ok()) return status;
  for (int alt = 0; alt < kAltKeyCount; ++alt)
    if (!(status = open_db(kIndexes[alt].db, &index_[alt])).ok()) return status;
  // Every database of the format is there: another version is another format, a mark
  // that is not whole is damage (a machine crash can leave a stale page in its place).
  std::uint64_t next_sequence = 0;  // Read again in each change: other updaters take them too.
  switch (read_format_mark(txn, format_, &next_sequence, &version_)) {
    case FormatMark::kGood:
      return FileStatus::Ok();
    case FormatMark::kWrongVersion:
      return FileStatus::Foreign("format version mark missing or of another version");
    case FormatMark::kWrongName:
      return FileStatus::Damaged("format name mark missing or damaged");
    case FormatMark::kNoSequence:
      break;
  }
  return FileStatus::Damaged("next sequence number mark missing or damaged");
}

// Undoes whatever part of an open has been done; with `truncate_to`, cuts the file to
// that length once LMDB has let go of it. Closing our descriptor drops the lock,
// after LMDB has let go of the file.
void LmdbKeyedFile::Impl::Release(off_t truncate_to, bool stamp) {
  holders_.Leave();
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
  gate_.Leave();
  table_.Close();  // After LMDB has let go of it.
  for (RightEdge& edge : index_edge_) edge = RightEdge{};
  map_.Close();
  // The map's unused tail: no page past the last one in use is ever read. Left in place
  // if this fails; it is harmless there.
  if (truncate_to > 0 && file_.fd() >= 0 && ftruncate(file_.fd(), truncate_to) != 0)
    truncate_to = -1;
  if (stamp && truncate_to > 0)
    write_close_stamp(real_.empty() ? real_path(target_.c_str()) : real_, file_.fd());
  file_.LetGo();
  replaced_.LetGo();
  replacing_ = false;
}

void LmdbKeyedFile::Impl::AbandonAfterFork() {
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
  table_.Forget();  // Its locks are on a description the parent shares: they stay his.
  holders_.Drop();  // The parent's slot.
  Release();
}

void LmdbKeyedFile::Impl::UnmapInBackground() {
  MDB_envinfo info;
  if (mdb_env_info(env_, &info) != 0 || info.me_mapsize < background_unmap_from_) return;
  // Where the map lies: at a value read in it.
  MDB_val k = Val(kNameKey, std::strlen(kNameKey)), v;
  const bool found =
      ReadSnapshot().ok() && !map_.lost() && mdb_get(read_txn_, format_, &k, &v) == 0;
  EndRead();
  if (found) unmap_in_background(env_, v.mv_data);
}

void LmdbKeyedFile::Impl::Discard() {
  // The new file is still ours alone (locked, under a name no open looks for).
  if (replacing_) unlink(temp_.c_str());
  Release();
}

FileStatus LmdbKeyedFile::Impl::MapLost() {
  return FileStatus::IoError(
      "the file's map could not be made again after it grew; only a close may follow");
}

FileStatus LmdbKeyedFile::Impl::CloseWithoutMap() {
  // No clean mark, no cut: the next open walks the file, whose tail is harmless.
  FileStatus status = FileStatus::Ok();
  if (mode_ != OpenMode::kInput && fdatasync(file_.fd()) != 0)
    status = FileStatus::IoError(failed("fdatasync after the map was lost", errno));
  map_.ForgetLost();
  Release();
  return status;
}

FileStatus LmdbKeyedFile::Impl::Close() {
  if (!is_open()) return FileStatus::NotOpen();
  EndRead();
  if (map_.lost()) return CloseWithoutMap();
  off_t in_use = -1;
  // A Create whose end marker never came publishes its new file now; a failure leaves the
  // file open and whole, as a failed flush does.
  if (replacing_) {
    FileStatus published = Publish();
    if (!published.ok()) return published;
  }
  bool stamp = false;
  if (mode_ == OpenMode::kInput) {
    // Nothing to flush (and LMDB refuses to sync a read-only environment).
    UnmapInBackground();
  } else {
    // A failed flush leaves the file open and whole: a later close may still succeed.
    FileStatus status = Flush();
    if (!status.ok()) return status;
    // Only the last updater marks and cuts the file: another one's map may still reach
    // past the pages in use, and its changes would follow the mark. Holding the shared
    // update byte exclusive keeps every new updater waiting until the descriptor closes
    // (file_open.h); one that came first holds the byte and makes this close not the
    // last. Two updaters closing at the same moment may each see the other: then neither
    // marks nor cuts, and the next open walks the file, the safe side.
    if (sharing_ != Sharing::kUpdate || hold_as_last_updater(file_.fd())) {
      // Everything is on disk; without room for the mark the next open walks the file.
      if (!closed_cleanly(file_.fd())) {
        FileStatus ignored = MarkClean();
        (void)ignored;
      }
      stamp = closed_cleanly(file_.fd());
      MDB_envinfo info;
      MDB_stat stat;
      if (mdb_env_info(env_, &info) == 0 && mdb_env_stat(env_, &stat) == 0)
        in_use = static_cast<off_t>((info.me_last_pgno + 1) * stat.ms_psize);
    }
  }
  Release(in_use, stamp);
  return FileStatus::Ok();
}

// ---- LmdbKeyedFile ----------------------------------------------------------------------

LmdbKeyedFile::LmdbKeyedFile(std::size_t background_unmap_from)
    : impl_(std::make_unique<Impl>(background_unmap_from)) {}
LmdbKeyedFile::~LmdbKeyedFile() = default;

// A refusal "61" names a holder the record of holders names.
FileStatus LmdbKeyedFile::open(const char* path, OpenMode mode, const OpenOptions& options) {
  const FileStatus status = impl_->Enter(&Impl::Open, path, mode, options, true);
  return path == nullptr ? status : with_holder(status, real_path(path));
}
FileStatus LmdbKeyedFile::open_for_load(const char* path) {
  // The new file is flushed whole before it takes the earlier one's place: a sync per batch
  // would make nothing more durable.
  const FileStatus status =
      impl_->Enter(&Impl::Open, path, OpenMode::kOutput, OpenOptions{}, false);
  return path == nullptr ? status : with_holder(status, real_path(path));
}
void LmdbKeyedFile::discard() { impl_->Enter(&Impl::Discard); }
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
NumberedWrite LmdbKeyedFile::write_next(AdrFileRecord& area, AdrFileRecord& last) {
  NumberedWrite done = impl_->Enter(&Impl::WriteNext, area, last);
  return Impl::LeftAlone(done) ? number_alone(last, done.write) : done;
}
FileStatus LmdbKeyedFile::rewrite(const AdrFileRecord& area, const AdrFileRecord* handed_over) {
  return impl_->Enter(&Impl::Rewrite, area, handed_over);
}
FileStatus LmdbKeyedFile::remove(const AdrFileRecord& area, const AdrFileRecord* handed_over) {
  return impl_->Enter(&Impl::Remove, area, handed_over);
}
void LmdbKeyedFile::last_order(DuplicateOrder& seqs) const { seqs = impl_->last_order(); }
FileStatus LmdbKeyedFile::load_sorted(std::span<const LoadRecord> records,
                                      const Progress& progress) {
  return impl_->Enter(&Impl::LoadSorted, records, progress);
}

std::unique_ptr<KeyedFile> make_lmdb_keyed_file() { return std::make_unique<LmdbKeyedFile>(); }

}  // namespace adr
