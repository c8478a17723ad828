// The same work on SQLite, the users' alternative: one table by number with the record
// and its four keys, an index on each key (five with the table's own), journal_mode=WAL,
// synchronous=OFF (as MDB_NOSYNC), every statement its own transaction.
#ifndef ADR_BENCH_SQLITE_FILE_H_
#define ADR_BENCH_SQLITE_FILE_H_

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "records/layout.h"

namespace adr::bench {

class SqliteFile {
 public:
  SqliteFile() = default;
  SqliteFile(const SqliteFile&) = delete;
  SqliteFile& operator=(const SqliteFile&) = delete;
  ~SqliteFile() { Close(); }

  bool Open(const std::string& path, bool create);
  void Close();

  // One INSERT numbering the entry max(number) + 1 in the same statement.
  bool Write(const Byte* adr_record);
  bool ReadByNumber(std::uint64_t number, Byte* out);
  // One stepped SELECT in the order of `key`; false at its end (then starts again).
  bool ReadNext(KeyNumber key, Byte* out);
  // Pages in use x page size.
  std::uint64_t UsedBytes();

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* by_number_ = nullptr;
  sqlite3_stmt* browse_ = nullptr;
  KeyNumber browse_key_ = KeyNumber::kNumber;
};

bool build_sqlite(const std::string& path, std::uint64_t count);

}  // namespace adr::bench

#endif  // ADR_BENCH_SQLITE_FILE_H_
