// The size of the map of the keyed file on LMDB, and with it of the file.
//
// With MDB_WRITEMAP a commit changes the mapped file pages in place and the file is as
// long as the map, so the map starts at the file's size (a new file: kMapStep), an update
// session with a quarter more room (map_size_with_room), and doubles (next_map_size)
// whenever a write finds it full; the last updater's successful close cuts the file back
// to the pages in use. Where the disk or the file size limit leaves less than a step, the
// map grows by what is left.
//
// Several updaters: LMDB makes the file exactly as long as a writable map whenever it maps
// one, shorter too, and another process's map longer than the file faults (SIGBUS) where
// it touches a page past the end. So every writable map is made under the resize lock
// (file_open.h), never shorter than the file is then: the file is as long as the longest
// map, and a map that falls behind is made as long as the file at its next growth, or at
// its next write transaction when another's commits reach past it (MDB_MAP_RESIZED).
#ifndef ADR_STORAGE_LMDB_MAP_SIZE_H_
#define ADR_STORAGE_LMDB_MAP_SIZE_H_

#include <lmdb.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "records/file_status.h"

namespace adr {

constexpr std::size_t kMapStep = std::size_t{1} << 20;
constexpr std::size_t kMapStepMost = std::size_t{1} << 30;

// The map size after `size`, one growth step on, in whole pages: twice `size`, at least
// kMapStep and at most kMapStepMost more.
std::size_t next_map_size(std::size_t size);
// The map an update session or a bulk load begins with for `size` bytes of pages: a
// quarter more (at least kMapStep), in whole pages.
std::size_t map_size_with_room(std::size_t size);

// How far the file at `fd`, now `file_size` bytes, can grow towards `wanted`: `wanted`, or
// less where the free space of its file system or the process's file size limit stops it
// first, in whole pages; `file_size` when nothing is left.
std::size_t room_to_grow(int fd, std::size_t file_size, std::size_t wanted);

// Makes the file at `fd` at least `size` bytes long with all its blocks allocated, before
// the map grows to that size (for a new file, just after LMDB has made it). LMDB would
// lengthen it with ftruncate, leaving holes that a full disk turns into SIGBUS at the
// first write to them, and when that ftruncate fails (a file size limit) LMDB is left
// with no map at all, so the next call faults. Allocated here, a full disk is a failed
// write ("30") with the map as it was. Past the file size limit the growth fails with
// EFBIG and kills no one (FileGrowthScope). 0, or the error number.
int reserve_file(int fd, std::size_t size);

// The pages past the last one in use, where a Write takes its new pages, are reserved
// blocks that the page cache does not hold: the first touch of each, through the map, is a
// fault of its own. Written as zeros, they stand in the page cache in large folios, which
// one fault maps whole. So an updater keeps zeros ahead of the last page in use: where
// fewer than half of kZeroAhead bytes past it are written, the next kZeroAhead are (never
// past the map's end). The cost: the zeros not yet taken are written back to the disk,
// with the Close's sync at the latest, at most 1.5 × kZeroAhead. `zeroed_to` is where this
// process has written them up to (0: nowhere yet); the new frontier is returned.
// REQUIRES: a write transaction of `env` under way that has taken no page yet: no process
// uses a page past the last one in use then, and none takes one until it ends. A failed
// write leaves the pages as they were (reserved, not written): nothing depends on the zeros.
constexpr std::size_t kZeroAhead = std::size_t{4} << 20;
std::size_t zero_ahead(const MDB_envinfo& info, int fd, std::size_t page_size,
                       std::size_t zeroed_to);

// The start of `env`'s map, which holds `inside`, and its size; nullptr when unsure. Every
// page of LMDB's map begins with its page number, and the map with page 0.
unsigned char* map_start(MDB_env* env, const void* inside, std::size_t* size);

// Makes the pages [from, to) of the map starting at `map` writable in this process's page
// tables. A page another updater's commit has put in the file is first read here when a
// change walks to it, which maps it read-only, and the change that later writes it faults
// once more, a page at a time. Written first, it comes into the map with the large folio
// it stands in (zero_ahead's, 64 KiB), which one fault maps whole: so the first page and
// then one page a folio is written, each with an atomic or of zero, which changes no byte.
// A page of a smaller folio left out faults as it is met, as without this.
// REQUIRES: a write transaction of the map's environment under way, which keeps every
// other writer out; the pages within the map.
void map_for_writing(unsigned char* map, std::size_t from, std::size_t to);

// Maps `env`'s file at `size` bytes (0: the size the newest meta page names), when the
// address space has room for it: ENOMEM, with the map as it was, when it has not. A
// writable map is made, under the resize lock, at `size` or the file's size, whichever is
// more, the file's blocks reserved first (reserve_file; its error, with the map as it was). LMDB
// unmaps the old map before it makes the new one, and a new one that fails leaves it with
// none, where every later touch of the file faults: `*lost` then becomes true, and the
// environment may only be closed. 0, or an LMDB code or errno value.
int remap(MDB_env* env, std::size_t size, bool* lost);
// How many times remap has redone a map in this process: while it stays the same, every
// map of the process stands where it stood (LMDB names no map's address).
std::uint64_t map_generation();

// The map of an open file, and with it the file's size: the room an update session begins
// with, a growth when LMDB finds the map full, the adoption of the map another process grew
// the file to, and the zeros ahead of the pages in use. A map that could not be made again
// is lost (remap): the environment may then only be closed.
class FileMap {
 public:
  // The map LMDB has just made of the file at `fd` in `env`.
  void Open(MDB_env* env, int fd);
  void Close() { *this = FileMap(); }

  // For an update session: room for the first writes beyond the pages in use, or the
  // file's size where another updater made it longer. Without room on the disk the file
  // keeps its size; a change that then needs a page answers "30".
  FileStatus SizeForUpdate();
  // Makes the map, and the file with all its blocks, at least `size` bytes.
  FileStatus AtLeast(std::size_t size);
  // After LMDB found the map full: dead readers' snapshots let go of the pages they held,
  // and the map grows by a step.
  FileStatus Grow();
  // After a write transaction found that another process's commits reach past this map
  // (MDB_MAP_RESIZED): the map is made as long as the file.
  FileStatus AdoptGrown();
  // Before a change, in its write transaction (id `txn_id`) that has taken no page yet:
  // zero_ahead from `from`, and the pages other updaters added since this one's last look
  // mapped for writing (map_for_writing); the new frontier of the zeros. `from` is
  // zeroed_to(), or the frontier the file's updaters share. A change takes a few dozen
  // pages at most, far fewer than the half of kZeroAhead zero_ahead keeps in hand, so
  // while no other updater changes the file between this one's changes (the transaction
  // ids follow each other), one change in kLookEvery looks at the last page in use; the
  // others keep `from`.
  static constexpr int kLookEvery = 8;
  // More than this added at once (another updater's bulk of changes while this one was
  // idle) is left to fault as it is met, rather than mapped by one change.
  static constexpr std::size_t kMapForWritingAtMost = std::size_t{16} << 20;
  std::size_t BeforeChange(MDB_txn* txn, std::uint64_t txn_id, std::size_t from);
  std::size_t zeroed_to() const { return zeroed_to_; }

  // Where begin_read notes a map that could not be made again.
  bool* lost_flag() { return &lost_; }
  bool lost() const { return lost_; }
  void ForgetLost() { lost_ = false; }
  // put_packed's: writable_page_size() of the open file.
  std::size_t page_size() const { return page_size_; }

 private:
  MDB_env* env_ = nullptr;
  int fd_ = -1;
  // The start of the map, from a page of it `txn` reads; nullptr when unsure.
  unsigned char* Start(MDB_txn* txn);

  bool lost_ = false;
  std::size_t page_size_ = 0;
  std::size_t zeroed_to_ = 0;           // zero_ahead's frontier in the file
  int until_look_ = 0;                  // write transactions before BeforeChange looks again
  std::uint64_t last_txn_id_ = 0;       // of this updater's last change
  std::size_t seen_to_ = 0;             // the end of the pages in use at the last look
  std::uint64_t seen_generation_ = 0;   // map_generation() then
  unsigned char* start_ = nullptr;      // of the map, found in a write transaction (Start)
  std::uint64_t start_generation_ = 0;  // map_generation() then
};

// Keeps SIGXFSZ from the calling thread while the library grows a file: blocked for the
// scope, the growth past the limit fails with EFBIG, and the SIGXFSZ it raised is taken
// off the thread before the mask is restored. One that was pending before the scope is
// left pending; the process's handlers are never touched.
class FileGrowthScope {
 public:
  FileGrowthScope();
  ~FileGrowthScope();
  FileGrowthScope(const FileGrowthScope&) = delete;
  FileGrowthScope& operator=(const FileGrowthScope&) = delete;

 private:
  sigset_t old_mask_;
  bool pending_before_ = false;
};

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_MAP_SIZE_H_
