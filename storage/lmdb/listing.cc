// The listing of one moment on LMDB: one read transaction from the first entry to the
// last, so that an updater's changes meanwhile are not met at all, and the pages of the
// trees the listing reads checked in that snapshot before LMDB reads them.

#include <algorithm>
#include <string_view>
#include <vector>

#include "records/file_record.h"
#include "storage/lmdb/lmdb_impl.h"
#include "storage/lmdb/reason.h"

namespace adr {
namespace {

bool FromTheFirst(const ListingRequest& request) {
  return std::all_of(request.from.begin(), request.from.end(), [](Byte b) { return b == 0; });
}

// A count of every entry of a key is the number the snapshot's database keeps: no page of
// its tree is read.
bool CountsWhole(const ListingRequest& request) {
  return request.count_only && FromTheFirst(request);
}

}  // namespace

ListingResult LmdbKeyedFile::list(const char* path, const OpenOptions& options,
                                  const ListingRequest& request, const ListingVisitor& visitor) {
  if (is_open()) return {FileStatus::AlreadyOpen(), {}};
  const FileStatus opened = open(path, OpenMode::kInput, options);
  if (!opened.ok()) return {opened, {}};
  ListingResult result = impl_->Enter(&Impl::List, request, visitor);
  result.opened = opened;
  // A reader's close writes nothing: the listing stands whatever it answers.
  const FileStatus closed = close();
  if (result.read.ok() && !closed.ok()) result.read = closed;
  return result;
}

FileStatus LmdbKeyedFile::Impl::TakeListingSnapshot(const ListingRequest& request) {
  std::vector<std::string_view> trees;
  if (!CountsWhole(request)) {
    trees.push_back(format::kRecordsDb);
    if (request.key != KeyNumber::kNumber)
      trees.push_back(format::kIndexes[format::alt_index(request.key)].db);
  }
  // The snapshot's meta page names its trees' roots until an updater has committed twice
  // more: the check begins again in a newer snapshot when they were quicker.
  constexpr int kAttempts = 16;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    EndRead();
    if (FileStatus s = ReadSnapshot(); !s.ok()) return s;
    const PageCheckResult pages = walk_snapshot(file_.fd(), read_txn_, &trees);
    if (pages.verdict != PageVerdict::kGone) return page_status(pages);
  }
  return FileStatus::IoError("the file changes too fast for its pages to be checked");
}

ListingResult LmdbKeyedFile::Impl::List(const ListingRequest& request,
                                        const ListingVisitor& visitor) {
  ListingResult result;
  if (map_.lost()) return {FileStatus::Ok(), MapLost()};
  if (!(result.read = TakeListingSnapshot(request)).ok()) return result;
  if (visitor.begin && !visitor.begin()) return result;
  if (CountsWhole(request)) {
    MDB_stat stat;
    if (int rc = mdb_stat(read_txn_, Dbi(request.key), &stat); rc != 0) {
      result.read = io_error("mdb_stat", rc);
      return result;
    }
    Byte marker[format::kNumberSize];
    std::fill(std::begin(marker), std::end(marker), Byte{0xFF});
    MDB_val k = lmdb::Val(marker, sizeof marker), v;
    result.end_marker = mdb_get(read_txn_, records_, &k, &v) == 0;
    result.entries = stat.ms_entries - (result.end_marker && stat.ms_entries > 0 ? 1 : 0);
    return result;
  }
  // Start and the reads next in this one call: the read transaction they use lasts until
  // the call ends.
  AdrFileRecord area = request.from;
  FileStatus status = Start(request.key, Relation::kNotLess, area, 0);
  if (status.is_invalid_key()) return result;  // Nothing at or after the value.
  while (status.ok()) {
    status = Step(true, area);
    if (status.is_at_end()) return result;
    if (!status.ok()) break;
    const bool marker = is_end_marker_number(area.data());
    result.end_marker = result.end_marker || marker;
    if (!marker) ++result.entries;
    if (visitor.entry && !visitor.entry(area, last_order_)) return result;
  }
  result.read = status;
  return result;
}

}  // namespace adr
