/*
 * Opens an LMDB environment read-only and reads the format mark in a transaction on it: Open, then
 * Begin, then ReadFormat, each needing the handle the one before stored.
 */
#include "storage/lmdb/bare_reader.h"

#include "storage/lmdb/file_open.h"
#include "storage/lmdb/format.h"
#include "storage/lmdb/reason.h"

namespace adr {

BareReader::~BareReader() {
  // LMDB wants the transaction ended before its environment closes; either handle is still null if
  // its step never ran.
  if (txn_ != nullptr) mdb_txn_abort(txn_);
  if (env_ != nullptr) mdb_env_close(env_);
  table_.Close();  // After LMDB has let go of it.
}

FileStatus BareReader::Open(const std::string& path, int fd, const struct stat& st,
                            bool reader_table) {
  return open_environment(path.c_str(), fd, st, 0,
                          MDB_NOSUBDIR | MDB_RDONLY | MDB_NOTLS | (reader_table ? 0 : MDB_NOLOCK),
                          &table_, &env_);
}

FileStatus BareReader::Begin() {
  const int rc = begin_read(env_, &txn_);
  return rc == 0 ? FileStatus::Ok() : io_error("mdb_txn_begin", rc);
}

FileStatus BareReader::ReadFormat(int* version, MDB_dbi* records) {
  MDB_dbi format_db;
  std::uint64_t next_sequence = 0;
  // Stops at the first failure, so `records` is opened only after a good mark; the sequence number
  // read is dropped.
  if (mdb_dbi_open(txn_, format::kFormatDb, 0, &format_db) != 0 ||
      read_format_mark(txn_, format_db, &next_sequence, version) != FormatMark::kGood ||
      mdb_dbi_open(txn_, format::kRecordsDb, 0, records) != 0)
    return FileStatus::Foreign("not an address file of this format: its format mark is missing");
  return FileStatus::Ok();
}

}  // namespace adr
