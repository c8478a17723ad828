// How the keyed file on LMDB makes its changes durable and knows, at open, whether its
// trees need the page walk: the clean mark, the close stamp, the durable commit, and the
// second write of pages after a failed flush.
//
// The clean mark ("closed-at" in the "format" database, format.h) holds the id of the
// LMDB transaction that wrote it. It is written, durably, by the last updater's close once
// it has flushed everything, and by an open for update whose walk passed; it is removed by
// the first change of any updater after it, in that change's own transaction, committed
// durably (which writes no page of the marked snapshot). A file counts as closed cleanly
// only when the meta page LMDB will use is that very transaction: every later commit, and
// every stale page a machine crash may leave, shows as another id.
#ifndef ADR_STORAGE_LMDB_DURABILITY_H_
#define ADR_STORAGE_LMDB_DURABILITY_H_

#include <lmdb.h>
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>

#include "storage/lmdb/own_change.h"

namespace adr {

// Whether the file on `fd` carries a clean mark that names the transaction LMDB will open
// on. Reads the meta pages and two small pages. REQUIRES: check_meta_pages found it good.
bool closed_cleanly(int fd);

// The close stamp: what the file system recorded of the file as its clean close left it,
// kept outside the file (writing it into the file would change the file), in
// "<real path>-closed" beside it. A clean mark is trusted only beside a stamp that matches
// the file as it is now; whatever wrote the file since (another program, a copy, an
// editor, a chmod) changed its change time, and a copy is another inode. A stamp that is
// missing, damaged or of another file means a walk, never trust.
//
// The file system stamps a change with its coarse clock, so a change made in the same tick
// as the stamp may carry the same change time: a stamp is trusted only when the change
// time it holds lies before the tick it was written in. A Close of a large file waits for
// the clock to pass its last change (at most a tick); one of a small file (under 8 MB)
// does not, and the next open walks it, in less time than the wait, and once that walk
// passes, stamps it again.
//
// Layout, 60 bytes: "ADRCLOSE"; then, big-endian 64-bit, the device, the inode, the
// size, the modification and the change time, and the coarse clock when the stamp was
// written, in nanoseconds; then the CRC-32C of those 56 bytes, big-endian. A stamp that is
// not a regular file counts as none.
constexpr std::size_t kCloseStampSize = 60;
std::string close_stamp_path(const std::string& real_path);
std::array<std::uint8_t, kCloseStampSize> encode_close_stamp(const struct stat& st,
                                                             std::uint64_t written_at);
// Writes the stamp of the file at `fd`, whose name is `real_path`, as it is now, into a
// side file (side_file.h: never through a link, never a FIFO). Without room or permission,
// or beside a stamp that is not a regular file, no stamp is written: the next open walks.
void write_close_stamp(const std::string& real_path, int fd);
// Whether the stamp beside `real_path` matches the file at `fd` as it is now, and was
// written after the clock had passed the file's change time.
bool close_stamp_matches(const std::string& real_path, int fd);

// Commits `txn` with its pages, then the meta page that makes them current, on disk
// before it returns (LMDB's synced commit, whatever the environment's own setting).
int commit_durably(MDB_env* env, MDB_txn* txn);

// The clean mark as a file object's changes keep it. Around each write transaction
// (own_change.h): what this object's last change left holds only where no other came between.
class CleanMark {
 public:
  // The file's "format" database, at open.
  void Open(MDB_dbi format_db) {
    format_ = format_db;
    gone_.Forget();
  }
  void Begin(MDB_txn* txn, std::size_t id) { gone_.Begin(txn, id); }
  void End(bool committed) { gone_.End(committed); }

  // In a change's transaction: removes the mark unless this object's last change, with
  // none between, had removed it already. `*removed` when there was one: the change must
  // then commit durably. An LMDB code.
  int RemoveIn(MDB_txn* txn, bool* removed);
  // Writes the mark in `txn`, which must then commit durably. An LMDB code.
  int PutIn(MDB_txn* txn);

 private:
  MDB_dbi format_ = 0;
  CarriedOver<bool> gone_;  // the mark is known to be gone
};

// After a failed flush the kernel may have dropped the dirty state of pages it could not
// write. Writes the pages in use again through `fd`, so that the next flush
// covers every one of them. False when that fails.
bool rewrite_pages_in_use(MDB_env* env, int fd);

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_DURABILITY_H_
