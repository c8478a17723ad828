// A read-only map of an address file of LMDB's own, apart from the keyed file's open: for
// the services that read a file the keyed file does not open (one a rebuild holds, one
// whose figures are read without its locks). Private to storage/lmdb.
#ifndef ADR_STORAGE_LMDB_BARE_READER_H_
#define ADR_STORAGE_LMDB_BARE_READER_H_

#include <lmdb.h>
#include <sys/stat.h>

#include <string>

#include "records/file_status.h"
#include "storage/lmdb/file_open.h"

namespace adr {

class BareReader {
 public:
  BareReader() = default;
  ~BareReader();
  BareReader(const BareReader&) = delete;
  BareReader& operator=(const BareReader&) = delete;

  // Maps the file at `path`, which must be the one at `st` open on `fd`, read-only, through
  // the open sequence's open_environment (file_open.h): in LMDB's reader table with
  // `reader_table`, else without (only where nobody changes the file). Its pages must have
  // been checked first as far as they will be read.
  FileStatus Open(const std::string& path, int fd, const struct stat& st, bool reader_table);
  // Begins the read transaction (again, after a Reset).
  FileStatus Begin();
  void Reset() { mdb_txn_reset(txn_); }
  // The format mark's version and the records' database: "39" without them.
  FileStatus ReadFormat(int* version, MDB_dbi* records);

  MDB_env* env() const { return env_; }
  MDB_txn* txn() const { return txn_; }

 private:
  MDB_env* env_ = nullptr;
  MDB_txn* txn_ = nullptr;
  TableFile table_;
};

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_BARE_READER_H_
