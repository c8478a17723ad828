/*
 * Stores each record as one SQLite row: its number, four key columns with an index each, and the
 * whole record as a blob. Open has to succeed first, since it prepares the insert and the read by
 * number that later calls reuse. The browse statement is prepared on demand and holds the browse's
 * position between calls.
 */
#include "bench/sqlite_file.h"

#include <cstring>
#include <string>

#include "bench/workload.h"
#include "records/file_record.h"

namespace adr::bench {
namespace {

const char* const kColumns[kKeyCount] = {"number", "k2", "k3", "k4", "k5"};

bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

bool SqliteFile::Open(const std::string& path, bool create) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) return false;
  if (!Exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF;")) return false;
  if (create && !Exec(db_,
                      "CREATE TABLE adr(number INTEGER PRIMARY KEY, k2 BLOB, k3 BLOB, k4 BLOB, k5 "
                      "BLOB, record BLOB);"
                      "CREATE INDEX adr_k2 ON adr(k2); CREATE INDEX adr_k3 ON adr(k3);"
                      "CREATE INDEX adr_k4 ON adr(k4); CREATE INDEX adr_k5 ON adr(k5);"))
    return false;
  // The subquery numbers the row: 1 in an empty table, otherwise the highest number plus one.
  // Without table adr, preparing fails and so does Open.
  return sqlite3_prepare_v2(db_,
                            "INSERT INTO adr VALUES((SELECT coalesce(max(number), 0) + 1 FROM adr),"
                            " ?1, ?2, ?3, ?4, ?5)",
                            -1, &insert_, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(db_, "SELECT record FROM adr WHERE number = ?1", -1, &by_number_,
                            nullptr) == SQLITE_OK;
}

void SqliteFile::Close() {
  // Statements go before the connection, because sqlite3_close refuses while one is outstanding.
  // Finalizing a null statement does nothing.
  for (sqlite3_stmt** s : {&insert_, &by_number_, &browse_}) {
    sqlite3_finalize(*s);
    *s = nullptr;
  }
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

bool SqliteFile::Write(const Byte* adr_record) {
  AdrFileRecord stored;
  build_file_record(adr_record, stored);
  for (int k = 2; k <= kKeyCount; ++k) {
    const Field f = kKeyTable[k - 1];
    // Key 2 goes to ?1 and key 5 to ?4. SQLITE_STATIC makes no copy, so stored must live until the
    // step below.
    sqlite3_bind_blob(insert_, k - 1, stored.data() + f.offset, f.length, SQLITE_STATIC);
  }
  // The stored record holds the number SQLite gives it only as its key.
  sqlite3_bind_blob(insert_, 5, stored.data(), stored.size(), SQLITE_TRANSIENT);
  const bool ok = sqlite3_step(insert_) == SQLITE_DONE;
  // A stepped statement must be reset before the next call can bind to it.
  sqlite3_reset(insert_);
  return ok;
}

bool SqliteFile::ReadByNumber(std::uint64_t number, Byte* out) {
  sqlite3_bind_int64(by_number_, 1, static_cast<sqlite3_int64>(number));
  const bool found = sqlite3_step(by_number_) == SQLITE_ROW;
  // The blob pointer is valid only until the reset, so the copy comes first.
  if (found) std::memcpy(out, sqlite3_column_blob(by_number_, 0), kFileRecordSize);
  sqlite3_reset(by_number_);
  return found;
}

bool SqliteFile::ReadNext(KeyNumber key, Byte* out) {
  // Another key drops the running browse and starts at that key's first entry.
  if (browse_ == nullptr || key != browse_key_) {
    sqlite3_finalize(browse_);
    const std::string column = kColumns[static_cast<int>(key) - 1];
    // Entries with equal key values come in number order.
    const std::string sql =
        "SELECT record FROM adr ORDER BY " + column + (key == KeyNumber::kNumber ? "" : ", number");
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &browse_, nullptr) != SQLITE_OK) return false;
    browse_key_ = key;
  }
  if (sqlite3_step(browse_) != SQLITE_ROW) {
    // After the last entry, the next call starts over from the first.
    sqlite3_reset(browse_);
    return false;
  }
  std::memcpy(out, sqlite3_column_blob(browse_, 0), kFileRecordSize);
  return true;
}

std::uint64_t SqliteFile::UsedBytes() {
  auto pragma = [&](const char* sql) {
    sqlite3_stmt* s = nullptr;
    std::uint64_t v = 0;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      v = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
    sqlite3_finalize(s);
    return v;
  };
  // With 100 pages, 10 of them free, of 4,096 bytes: 90 * 4,096 = 368,640.
  return (pragma("PRAGMA page_count") - pragma("PRAGMA freelist_count")) *
         pragma("PRAGMA page_size");
}

bool build_sqlite(const std::string& path, std::uint64_t count) {
  SqliteFile db;
  if (!db.Open(path, true)) return false;
  const int width = code_width(count);
  Byte record[kAdrRecordSize] = {};
  for (std::uint64_t n = 1; n <= count; ++n) {
    fill_entry(Shape::kVaried, n, width, record);
    if (!db.Write(record)) return false;
  }
  return true;
}

}  // namespace adr::bench
