// The open-lock-verify sequence of an address file on LMDB, shared by the keyed file and
// its consistency check: hold the file (a descriptor of our own, locked; HeldFile), check
// every page LMDB will trust (check_meta_pages, then walk_snapshot or verify_snapshot), let
// LMDB map the file and make sure it found the file that was held (open_environment), and
// read the format mark (read_format_mark).
#ifndef ADR_STORAGE_LMDB_FILE_OPEN_H_
#define ADR_STORAGE_LMDB_FILE_OPEN_H_

#include <lmdb.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "records/file_status.h"
#include "storage/keyed_file.h"
#include "storage/lmdb/page_check.h"
#include "storage/lmdb/registry.h"

namespace adr {

// Opens `path` for `mode` (read-only for input; for output created, never through a
// symbolic link) into `*fd`, with
// `*st` its status: "35" missing, "37" no access, "39" not a regular file (input modes),
// "30" otherwise. A FIFO cannot hang the open.
FileStatus open_descriptor(const char* path, OpenMode mode, int* fd, struct stat* st);

// Who may have the file open beside whom. Locks of our own on the data file, open file
// description locks on its first bytes, so that neither LMDB's locks on its lock file nor
// any other descriptor of the file disturb them:
//   byte 0 "open":          shared by every open; exclusive for a Create or an updater alone
//   byte 1 "update":        shared by updaters and readers alone; an earlier release of this
//                           engine took it exclusive for its one updater, so that updater
//                           and these never meet
//   byte 2 "shared update": shared by updaters; exclusive for the last updater's close
//   byte 3 "reader alone":  shared by readers alone
//   byte 4 "resize":        exclusive, briefly, around each change of a writable map's size
//   byte 5 "table users":   shared by every opener that uses the reader table (TableFile)
// An updater and a reader alone each take their own byte, then look for the other's: of
// two that arrive together at least one sees the other and answers "61".
//   kCreate       open exclusive: nobody else has the file open
//   kUpdate       open, update and shared update shared: readers beside any number of
//                 updaters, whose write transactions LMDB's writer lock in the lock file
//                 serialises
//   kUpdateAlone  open exclusive: an updater without the shared reader table
//   kRead         open shared: a reader in the shared reader table
//   kReadAlone    open, update and reader alone shared: a reader without the table (which
//                 holds one snapshot for as long as it has the file open) keeps updaters out
//
// With the earlier release, which took byte 0 shared for every open, exclusive for a
// Create and its updater alone, and byte 1 exclusive for its updater and shared for its
// reader alone, every pairing is kept apart as before but one: its reader alone and an
// updater of this release both hold byte 1 shared and the earlier reader never looks at
// byte 2, so they are not kept apart. Its updater and a reader alone of this release are.
enum class Sharing { kCreate, kUpdate, kUpdateAlone, kRead, kReadAlone };
// Takes the locks of `sharing` without waiting: "61" while another process holds one that
// excludes them. An updater's close that is cutting the file back holds the shared update
// byte for a moment: an updater or a reader alone arriving then waits for it, and finds
// the file cut and marked.
FileStatus lock_file(int fd, Sharing sharing);
// Whether another process has the file open for update now (with either release).
bool updater_live(int fd);
// For an updater's close: whether it is the last updater, with no other waiting to come
// in. True takes the shared update byte exclusive, so that no updater opens until the
// descriptor is closed; false, without waiting, when another updater holds it.
bool hold_as_last_updater(int fd);

// Holds the resize byte of the file at `fd` for the scope, waiting for it: every change of
// the size of a writable map (LMDB makes the file as long as the map, also shorter) and of
// the file is made under it, so that no process cuts the file below another's map.
class ResizeLock {
 public:
  explicit ResizeLock(int fd);
  ~ResizeLock();
  ResizeLock(const ResizeLock&) = delete;
  ResizeLock& operator=(const ResizeLock&) = delete;

 private:
  int fd_;
};

// A file this process holds: its descriptor, locked for its sharing, and, where it has a
// holder, its place in the process registry (registry.h). Letting go closes the
// descriptor, which drops the locks.
class HeldFile {
 public:
  HeldFile() = default;
  ~HeldFile() { LetGo(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Opens `path` for `mode` (open_descriptor), registers it for `holder` (nullptr: not
  // registered; "61" where another object of this process holds it) and locks it for
  // `sharing`; once locked, makes sure `path` still names it, else starts again on the file
  // that took its place. `*st`: the file as the lock found it (the last updater's close may
  // have cut it while the lock waited). REQUIRES: nothing held.
  FileStatus Hold(const char* path, OpenMode mode, Sharing sharing, RegisteredHolder* holder,
                  struct stat* st);
  void LetGo();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  FileId id_{};
  bool registered_ = false;
};

// Whether `path` still names the file at `st`. Between the open of a path and the lock
// another process's Create may have renamed a new file over it; the lock then holds a
// file no one will find again.
bool still_named(const char* path, const struct stat& st);

// Whether the symbolic link `name` (lstat `link`) may have been put there by someone this
// user does not trust: it is another user's, not the owner's of its folder, and the folder
// may be written by its group or others. The kernel's rule for sticky folders, applied to
// every shared one, so that a link planted there never leads a Create to a file elsewhere.
bool planted_link(const std::string& name, const struct stat& link);

// `path` with every symbolic link at its end followed: the name a Create replaces, so
// that a link keeps standing and leads to the new file. The target need not exist. A
// planted link is not followed: `*refused` then says why.
std::string link_target(const char* path, std::string* refused);

// Gives the new file at `fd` the permission bits, owner and group of the file it
// replaces, `old`, as far as the caller may: owner and group for root or the owner,
// the group alone for a member of it; otherwise the file is the caller's.
void keep_owner_and_mode(int fd, const struct stat& old);

// The name by which the file at `path` is mapped and its reader table found: the real
// path, every symbolic link, "." and ".." resolved, so that every name reaching the file
// through links, relative paths or its folder mounted elsewhere finds one table. `path`
// itself when it cannot be resolved (the open then fails on it).
std::string real_path(const char* path);

// The path of LMDB's lock file beside the file at `path`, which holds the shared reader
// table; and whether this process can use it for the file at `real`, a real_path: the
// file has no other name (one hard link, and not a single file mounted over another
// name), which could have a table of its own beside it; and the lock file exists or can be
// made, and can be written (not on read-only media or without write permission). A lock
// file that is not a regular file (a symbolic link too) is not usable; one that becomes
// so after this look is refused by TableFile.
std::string lock_file_path(const char* path);
bool reader_table_usable(const char* real);

// The number of slots of LMDB's reader table in a lock file this engine makes; the last
// one is kept for an updater (reader_table_full).
constexpr unsigned kReaderSlots = 2048;
// Whether the read transaction just begun in `env` took the last free slot of its reader
// table, which a reader leaves to an updater.
bool reader_table_full(MDB_env* env);

// Begins (or, when `*txn` is one that was reset, renews) a read transaction, adopting the
// larger map an updater in another process has grown the file to. An LMDB code. A map
// that could not be made again sets `*map_lost` (see remap): the environment may then
// only be closed.
int begin_read(MDB_env* env, MDB_txn** txn, bool* map_lost = nullptr);
// The page check of the snapshot that the read transaction `txn` holds: no updater changes
// its pages while the transaction lasts. kGone when the updater has moved on too far
// between the transaction's start and the check; begin again. `only` as for check_pages.
PageCheckResult walk_snapshot(int fd, MDB_txn* txn,
                              const std::vector<std::string_view>* only = nullptr);
// The page check of the newest snapshot of the file `env` has opened on `fd`, beside an
// updater or not.
PageCheckResult verify_snapshot(MDB_env* env, int fd);
// The status a verdict answers: "39" for a file that is not ours, "30" for damage.
FileStatus page_status(const PageCheckResult& result);

// The reader table, LMDB's lock file beside the file, opened as a side file of ours
// (side_file.h: never through a link, made exclusively with the data file's rights where
// new, refused unless a regular file) before LMDB opens it again by name, and held until
// LMDB has let go of it: closing a descriptor of the lock file drops every lock this
// process holds there, LMDB's among them.
class TableFile {
 public:
  TableFile() = default;
  ~TableFile() { Close(); }
  TableFile(const TableFile&) = delete;
  TableFile& operator=(const TableFile&) = delete;

  // The table of the data file `data`, held on `data_fd`, whose real path is `real`, made
  // where there is none. Where others have the file open through a table (they hold the
  // table users byte of the data file and the holder byte of their table), "61" when the
  // table beside it is missing or not theirs: none is made. Takes both bytes shared.
  FileStatus Open(const char* real, int data_fd, const struct stat& data);
  // Whether a descriptor of this process other than ours, LMDB's, is open on this table.
  bool OpenedByLmdb() const;
  // The values of the table that LMDB relies on, checked once `env` has opened it: LMDB's
  // magic, a count of readers within its slots, and a last transaction no older than the
  // newest meta page of the file. "30" with the reason for a table that fails.
  FileStatus CheckValues(MDB_env* env) const;
  // Before a change, on every kCheckEvery-th: the table at the file's side still this one
  // (one removed or replaced since: "30", so that no change is made through a table nobody
  // else sees). "00" where no table is held. The values LMDB takes a change from are
  // checked before every change, by check_write_start.
  FileStatus BeforeChange();
  static constexpr unsigned kCheckEvery = 64;
  int fd() const { return fd_; }
  // Lets go of the data file's table users byte, then of the table: an opener never sees
  // the byte without the table's. REQUIRES: LMDB has closed its environment on the table,
  // and the data file's descriptor is still open.
  void Close();
  // Closes the descriptor without unlocking anything: a forked child's copy, whose locks
  // (on descriptions shared with the parent) stay the parent's.
  void Forget();

 private:
  int fd_ = -1;
  int data_fd_ = -1;
  struct stat st_ {};
  std::string path_;
  unsigned changes_ = 0;
};

// Where the write transaction `txn` of `env`, just begun, starts: LMDB takes the
// snapshot a change builds on from the reader table's last transaction, and has its page
// allocation scan as many reader slots as the table counts in use, and everyone who may
// open the file can write those values. So before the transaction touches a page, and
// without a system call: it must start from the file's newest meta page (as the map holds
// it), which the table names whenever the writer lock is held (LMDB writes the table's
// value after the meta page, before it lets go of the lock, and a writer killed between
// the two leaves the lock's next owner a table put right), and the count must be within
// the table's slots. "30" with the reason otherwise; the caller aborts the transaction and
// the file is left as it was. Without a table the first holds as well.
FileStatus check_write_start(MDB_env* env, MDB_txn* txn);

// The sequence's last steps: LMDB's environment made in `*env`, with room for the format's
// databases and, in a lock file it makes, kReaderSlots readers; mapped at `map_size` bytes
// (0: the size the newest meta page names); opened on `path` with `flags` (without
// MDB_NOLOCK, on the reader table `table` opens first); and checked to be the file at `st`,
// held already on `fd`, and the table that `table` holds. LMDB opens both again by name:
// in a folder others may write, names of this open's own that lead to those descriptors.
// "39" where LMDB does not take the file for one of its own, "30" otherwise. On failure
// `*env` may be left made: the caller closes it, then `table`.
FileStatus open_environment(const char* path, int fd, const struct stat& st, std::size_t map_size,
                            unsigned flags, TableFile* table, MDB_env** env);

// The format mark in the "format" database: the version (one this engine reads) and the
// next sequence number it holds.
enum class FormatMark { kGood, kWrongName, kWrongVersion, kNoSequence };
FormatMark read_format_mark(MDB_txn* txn, MDB_dbi format_db, std::uint64_t* next_sequence,
                            int* version);

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_FILE_OPEN_H_
