// The copy of one moment: the entries read in one snapshot, beside updaters that go on,
// and loaded into a new file at the destination in the source's format version, which is
// closed cleanly and takes the destination's place as a bulk load's file does.

#include <vector>

#include "storage/lmdb/lmdb_impl.h"
#include "storage/lmdb/reason.h"

namespace adr {

FileStatus LmdbKeyedFile::Impl::UseFormatVersion(int version) {
  if (version == version_) return FileStatus::Ok();
  const char mark = format::version_mark(version);
  constexpr bool kDurable = false;  // The load's close flushes the file.
  const FileStatus status = Transact(
      "writing the format version",
      [&](MDB_txn* txn, FileStatus*) {
        MDB_val k = lmdb::Val(format::kVersionKey, sizeof format::kVersionKey - 1);
        MDB_val v = lmdb::Val(&mark, 1);
        return mdb_put(txn, format_, &k, &v, 0);
      },
      kDurable);
  if (status.ok()) version_ = version;
  return status;
}

FileStatus LmdbKeyedFile::copy(const char* path, const char* destination,
                               const OpenOptions& options, const Progress& progress) {
  if (is_open()) return FileStatus::AlreadyOpen();
  std::vector<LoadRecord> records;
  int version = format::kFormatVersion;
  ListingVisitor visitor;
  visitor.begin = [&] {
    version = impl_->format_version();
    return true;
  };
  visitor.entry = [&](const AdrFileRecord& record, const DuplicateOrder& order) {
    records.push_back({record, order});
    return true;
  };
  const ListingResult listed = list(path, options, {}, visitor);
  if (!listed.opened.ok()) return listed.opened;
  if (!listed.read.ok()) return listed.read;
  LmdbKeyedFile made;
  FileStatus status = made.open_for_load(destination);
  if (!status.ok()) return status;
  status = made.impl_->Enter(&Impl::UseFormatVersion, version);
  if (status.ok()) status = made.load_sorted(records, progress);
  if (status.ok()) status = made.close();
  if (!status.ok()) made.discard();
  return status;
}

}  // namespace adr
