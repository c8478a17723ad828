// The keyed file as one local LMDB file: the default engine under the access module.
#ifndef ADR_STORAGE_LMDB_LMDB_KEYED_FILE_H_
#define ADR_STORAGE_LMDB_LMDB_KEYED_FILE_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>

#include "storage/keyed_file.h"

namespace adr {

// Durability beyond the interface's: a successful close flushes the file to disk. By
// default commits go through a writable map and are not flushed one by one, so an
// operating-system crash or power loss while the file is open for update can lose the
// changes made since the last close and can leave pages damaged; the next open walks every
// page and refuses a damaged file with "30". With OpenOptions::sync_every_commit every commit
// is on disk before it returns and no crash damages the file. A file closed cleanly, and
// unchanged since (its close stamp matches), is opened without the walk unless
// OpenOptions::verify_every_open (storage/open_options.h).
//
// Sharing: readers beside any number of updaters, through LMDB's lock file
// `PXADR.DAT-lock` beside the file, whose writer lock makes the changes of all processes
// one after another; output (Create) alone. An updater of the earlier release, which
// allowed one updater, and an updater of this one answer each other "61" (file_open.h
// names the one pairing with that release that is not kept apart). Where the lock file
// cannot be used (read-only media, no write permission), a reader keeps updaters out and
// an updater everyone, as a file without it must.
//
// Output mode replaces the file whole: a kill at any moment leaves the earlier file or a
// complete new one, never a file that answers "39". The new file takes the place of the
// earlier one at its first change or at close; a symbolic link at `path` keeps standing
// and leads to the new file, which keeps the earlier one's mode and, as far as the caller
// may set them, its owner and group. A kill before that leaves the new file beside it,
// `path` + ".new", which the next output open of the same user reuses (or, where that name
// was another user's, `path` + ".new-" and six letters, which it removes).
class LmdbKeyedFile final : public KeyedFile {
 public:
  // A reader's close of a map of `background_unmap_from` bytes or more returns before its
  // pages are unmapped, which a thread of the process does (background_unmap.h): small
  // files are unmapped by the close itself, which costs them less than the hand-over.
  static constexpr std::size_t kBackgroundUnmapFrom = std::size_t{16} << 20;
  explicit LmdbKeyedFile(std::size_t background_unmap_from = kBackgroundUnmapFrom);
  ~LmdbKeyedFile() override;

  using KeyedFile::open;
  FileStatus open(const char* path, OpenMode mode, const OpenOptions& options) override;
  FileStatus close() override;
  bool is_open() const override;
  FileStatus read(AdrFileRecord& area) override;
  FileStatus start(KeyNumber key, Relation relation, const AdrFileRecord& area,
                   std::size_t length = 0) override;
  FileStatus read_next(AdrFileRecord& area) override;
  FileStatus read_previous(AdrFileRecord& area) override;
  FileStatus read_next_to(AdrFileRecord& area) override;
  FileStatus write(const AdrFileRecord& area) override;
  NumberedWrite write_next(AdrFileRecord& area, AdrFileRecord& last) override;
  FileStatus rewrite(const AdrFileRecord& area, const AdrFileRecord* handed_over) override;
  FileStatus remove(const AdrFileRecord& area, const AdrFileRecord* handed_over) override;
  void last_order(DuplicateOrder& seqs) const override;
  // A new file made beside `path` by open_for_load() and load_sorted(), put in place at
  // its close: the earlier file stays whole until then, and is kept on any failure.
  FileStatus load(const char* path, std::span<const LoadRecord> records,
                  const Progress& progress) override;
  // The walk of every page, record and index entry (consistency_check.h).
  KeyedFileCheck check(const char* path, const Progress& progress) override;
  // The search of every byte of the file for intact stored records (salvage.h).
  SalvageResult salvage(const char* path, const Progress& progress) override;
  // One read transaction for the whole listing (listing.cc).
  ListingResult list(const char* path, const OpenOptions& options, const ListingRequest& request,
                     const ListingVisitor& visitor) override;
  // The entries read from the file while a bulk load's Create holds it, and loaded into
  // the new file that takes its place at close (rebuild.cc).
  RebuildResult rebuild(const char* path, RebuildSource source, const Progress& progress) override;
  // A listing of one moment loaded into a bulk load's new file at `destination` (copy.cc).
  FileStatus copy(const char* path, const char* destination, const OpenOptions& options,
                  const Progress& progress) override;
  // Read in a snapshot of the reader table, without the file's locks (figures.cc); the
  // local file keeps no record of its holders.
  FileFigures figures(const char* path, const OpenOptions& options) override;
  FileHolders holders(const char* path, const OpenOptions& options) override;

  // Opens a new, empty file for output as open() does, for a bulk load: commits write
  // their pages with write calls instead of through the writable map, which is faster
  // for batches of many pages (every new page of the map is a page fault on its first
  // write) and slower for single writes; and the new file takes the earlier one's place
  // only at a successful close, complete and on disk.
  FileStatus open_for_load(const char* path);
  // Closes a file opened for output without putting it in place: the earlier file stays
  // as it was, the new one is removed.
  void discard();

  // Fills a file just opened for output and still empty with `records`, stored as they
  // are (no derived key is made here), the end marker among them: every order appended
  // in turn, in batches of one transaction each, so that pages fill. REQUIRES: the
  // records in rising record-number order, none twice, and no two with the same key and
  // sequence number in one index ("22" otherwise). The next sequence number becomes the
  // highest given plus one. On any failure the file holds part of the records: a load
  // is made into a new file that is discarded when it fails.
  FileStatus load_sorted(std::span<const LoadRecord> records, const Progress& progress = {});

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<KeyedFile> make_lmdb_keyed_file();

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_LMDB_KEYED_FILE_H_
