// The rebuild of a file in place: a bulk load's Create holds the file (and the new file
// beside it) alone from its open, the entries are read from the held file, by its trees
// or by the salvage's search of its bytes, and loaded into the new file, which takes the
// old one's place at close. Nobody opens the file between the read and the rename, so no
// change answered meanwhile can be lost; a kill at any point leaves the old file whole.

#include <errno.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "records/file_record.h"
#include "records/visible.h"
#include "storage/lmdb/bare_reader.h"
#include "storage/lmdb/lmdb_impl.h"
#include "storage/lmdb/reason.h"
#include "storage/lmdb/salvage.h"

namespace adr {
namespace {

using namespace format;

constexpr char kSalvageHint[] = "; adr-reload --salvage rebuilds a damaged file";

// The stored records of the address file at `path`, open on `fd` and held alone by the
// caller, in record-number order, each with its order among duplicates: the pages checked
// first, then read through a map of LMDB's that takes no lock of its own.
FileStatus ReadEntries(int fd, const std::string& path, std::vector<LoadRecord>* records) {
  struct stat st;
  if (fstat(fd, &st) != 0) return io_error("fstat", errno);
  if (st.st_size == 0) return FileStatus::Foreign("an empty file: not an address file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  PageCheckResult pages = check_meta_pages(fd, size);
  if (pages.good()) pages = check_pages(fd, size);
  if (pages.verdict == PageVerdict::kDamaged)
    return FileStatus::Damaged(pages.problem + kSalvageHint);
  if (!pages.good()) return page_status(pages);
  BareReader reader;
  MDB_dbi records_db;
  int version = 0;
  if (FileStatus s = reader.Open(path, fd, st, false); !s.ok()) return s;
  if (FileStatus s = reader.Begin(); !s.ok()) return s;
  if (FileStatus s = reader.ReadFormat(&version, &records_db); !s.ok()) return s;
  MDB_txn* begun = reader.txn();
  MDB_cursor* cursor = nullptr;
  if (int rc = mdb_cursor_open(begun, records_db, &cursor); rc != 0)
    return io_error("mdb_cursor_open", rc);
  StoredBuffer expanded;
  MDB_val k, v;
  int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
  for (; rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
    const Byte* stored = nullptr;
    if (k.mv_size != kNumberSize || decode_stored(static_cast<const Byte*>(v.mv_data), v.mv_size,
                                                  static_cast<const Byte*>(k.mv_data), version,
                                                  &expanded, &stored) != StoredCheck::kGood) {
      mdb_cursor_close(cursor);
      return FileStatus::Damaged("the stored record of number " +
                                 visible(static_cast<const Byte*>(k.mv_data),
                                         k.mv_size < kNumberSize ? k.mv_size : kNumberSize) +
                                 " is damaged" + kSalvageHint);
    }
    LoadRecord r;
    std::memcpy(r.record.data(), stored, kFileRecordSize);
    for (int alt = 0; alt < kAltKeyCount; ++alt) r.seqs[alt] = stored_seq(stored, alt, version);
    records->push_back(r);
  }
  mdb_cursor_close(cursor);
  return rc == MDB_NOTFOUND ? FileStatus::Ok() : io_error("mdb_cursor_get", rc);
}

}  // namespace

FileStatus LmdbKeyedFile::Impl::ReadReplaced(RebuildSource source, std::vector<LoadRecord>* records,
                                             RebuildResult* result) {
  if (replaced_.fd() < 0) return FileStatus::Missing("no file to rebuild");
  if (source == RebuildSource::kEntries) return ReadEntries(replaced_.fd(), target_, records);
  SalvageResult found = salvage_descriptor(replaced_.fd());
  result->copies = found.copies;
  result->several_ages = found.several_ages;
  result->undecided = found.undecided;
  if (!found.status.ok()) return found.status;
  if (found.copies == 0)
    return FileStatus::Foreign(
        "no address entry found in it, not even the end marker: not an address file, or "
        "nothing of one left");
  *records = std::move(found.records);
  if (records->empty() || !is_end_marker_number(records->back().record.data())) {
    LoadRecord marker;
    marker.record.fill(0xFF);
    marker.seqs = {};  // As a Create writes it.
    records->push_back(marker);
  }
  return FileStatus::Ok();
}

RebuildResult LmdbKeyedFile::rebuild(const char* path, RebuildSource source,
                                     const Progress& progress) {
  if (is_open()) return {FileStatus::AlreadyOpen()};
  RebuildResult result;
  if (!(result.status = open_for_load(path)).ok()) return result;
  std::vector<LoadRecord> records;
  result.status = impl_->Enter(&Impl::ReadReplaced, source, &records, &result);
  if (result.status.ok()) result.status = load_sorted(records, progress);
  if (result.status.ok()) result.status = close();
  if (!result.status.ok()) {
    discard();
    return result;
  }
  result.entries = records.empty() ? 0 : records.size() - 1;  // The end marker is the last.
  return result;
}

}  // namespace adr
