#include "storage/lmdb/bare_reader.h"

#include "storage/lmdb/file_open.h"
#include "storage/lmdb/format.h"
#include "storage/lmdb/reason.h"

namespace adr {

BareReader::~BareReader() {
  if (txn_ != nullptr) mdb_txn_abort(txn_);
  if (env_ != nullptr) mdb_env_close(env_);
}

FileStatus BareReader::Open(const std::string& path, const struct stat& st, bool reader_table) {
  if (int rc = mdb_env_create(&env_); rc != 0) {
    env_ = nullptr;
    return io_error("mdb_env_create", rc);
  }
  // LMDB would make a missing reader table with the mode it is given; it is made here
  // first, as a side file with the data file's rights.
  if (reader_table) {
    if (FileStatus s = table_.Open(path.c_str(), st); !s.ok()) return s;
  }
  int rc = mdb_env_set_maxdbs(env_, format::kDatabaseCount + 2);
  if (rc == 0)
    rc = mdb_env_open(env_, path.c_str(),
                      MDB_NOSUBDIR | MDB_RDONLY | MDB_NOTLS | (reader_table ? 0 : MDB_NOLOCK), 0);
  if (rc != 0) return io_error("mdb_env_open", rc);
  if (!same_file(env_, st)) return FileStatus::IoError("the file was replaced meanwhile");
  return FileStatus::Ok();
}

FileStatus BareReader::Begin() {
  const int rc = begin_read(env_, &txn_);
  return rc == 0 ? FileStatus::Ok() : io_error("mdb_txn_begin", rc);
}

FileStatus BareReader::ReadFormat(int* version, MDB_dbi* records) {
  MDB_dbi format_db;
  std::uint64_t next_sequence = 0;
  if (mdb_dbi_open(txn_, format::kFormatDb, 0, &format_db) != 0 ||
      read_format_mark(txn_, format_db, &next_sequence, version) != FormatMark::kGood ||
      mdb_dbi_open(txn_, format::kRecordsDb, 0, records) != 0)
    return FileStatus::Foreign("not an address file of this format: its format mark is missing");
  return FileStatus::Ok();
}

}  // namespace adr
