// The local engine's services for the tools, over its bulk load, its check and its
// salvage.
#include "storage/lmdb/consistency_check.h"
#include "storage/lmdb/lmdb_keyed_file.h"
#include "storage/lmdb/salvage.h"

namespace adr {

FileStatus LmdbKeyedFile::load(const char* path, std::span<const LoadRecord> records,
                               const Progress& progress) {
  if (is_open()) return FileStatus::AlreadyOpen();
  FileStatus status = open_for_load(path);
  if (!status.ok()) return status;
  status = load_sorted(records, progress);
  if (status.ok()) status = close();
  if (!status.ok()) discard();
  return status;
}

KeyedFileCheck LmdbKeyedFile::check(const char* path, const Progress& progress) {
  return check_keyed_file(path, progress);
}

SalvageResult LmdbKeyedFile::salvage(const char* path, const Progress& progress) {
  return salvage_file(path, progress);
}

}  // namespace adr
