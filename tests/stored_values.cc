/*
 * Reads and changes an address file directly through LMDB, while the module has it closed. Each
 * access goes through InFile, which opens the file, runs the caller's function in one transaction
 * and closes everything again, so nothing stays open between calls. The readers copy what they
 * find into strings, because LMDB's pointers end with the transaction. A file that cannot be
 * opened is a test failure, and the reader then returns an empty list or zero.
 */
#include "tests/stored_values.h"

#include <gtest/gtest.h>
#include <lmdb.h>

#include <cstdint>
#include <functional>

#include "storage/lmdb/crc32c.h"

namespace adr::testing {
namespace {

// Points into `s` without copying, so the string must outlive the LMDB call.
MDB_val Val(const std::string& s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

// Runs `body` in one transaction of the file at `path`, committed when it is a writer's,
// on the database `name`.
void InFile(const char* path, bool write,
            const std::function<void(MDB_txn*, MDB_dbi records)>& body,
            const char* name = "records") {
  MDB_env* env = nullptr;
  ASSERT_EQ(0, mdb_env_create(&env));
  ASSERT_EQ(0, mdb_env_set_maxdbs(env, 8));
  MDB_txn* txn = nullptr;
  MDB_dbi records = 0;
  // The path is the file itself, not a directory, and LMDB takes no locks, so nothing else may be
  // using the file.
  const unsigned flags = MDB_NOSUBDIR | MDB_NOLOCK | (write ? 0 : MDB_RDONLY);
  if (mdb_env_open(env, path, flags, 0644) == 0 &&
      mdb_txn_begin(env, nullptr, write ? 0 : MDB_RDONLY, &txn) == 0 &&
      mdb_dbi_open(txn, name, 0, &records) == 0) {
    body(txn, records);
    if (write)
      EXPECT_EQ(0, mdb_txn_commit(txn));
    else
      mdb_txn_abort(txn);
  } else {
    ADD_FAILURE() << "cannot open the " << name << " of " << path;
    // The transaction may have begun before the database failed to open, and it must end before
    // the environment is closed.
    if (txn != nullptr) mdb_txn_abort(txn);
  }
  mdb_env_close(env);
}

void Put(MDB_txn* txn, MDB_dbi dbi, const std::string& key, const std::string& value) {
  MDB_val k = Val(key), v = Val(value);
  ASSERT_EQ(0, mdb_put(txn, dbi, &k, &v, 0));
}

}  // namespace

StoredValueList StoredValues(const char* path) {
  StoredValueList values;
  InFile(path, false, [&](MDB_txn* txn, MDB_dbi records) {
    MDB_cursor* c = nullptr;
    ASSERT_EQ(0, mdb_cursor_open(txn, records, &c));
    MDB_val k, v;
    // Keys come in byte order, which for numbers of equal length is number order. MDB_NOTFOUND
    // after the last entry ends the loop.
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(c, &k, &v, MDB_NEXT))
      values.emplace_back(std::string(static_cast<char*>(k.mv_data), k.mv_size),
                          std::string(static_cast<char*>(v.mv_data), v.mv_size));
    mdb_cursor_close(c);
  });
  return values;
}

std::uint64_t StoredNextSequence(const char* path) {
  std::uint64_t next = 0;
  InFile(
      path, false,
      [&](MDB_txn* txn, MDB_dbi format) {
        const std::string key = "next-sequence";
        MDB_val k = Val(key), v;
        ASSERT_EQ(0, mdb_get(txn, format, &k, &v));
        ASSERT_EQ(8u, v.mv_size);
        // The high byte comes first: final bytes 01 02 give 258.
        for (std::size_t i = 0; i < 8; ++i)
          next = next << 8 | static_cast<const unsigned char*>(v.mv_data)[i];
      },
      "format");
  return next;
}

std::vector<std::size_t> StoredSizes(const char* path) {
  std::vector<std::size_t> sizes;
  for (const auto& [number, value] : StoredValues(path)) sizes.push_back(value.size());
  return sizes;
}

void PutStored(const char* path, const std::string& number, const std::string& value) {
  InFile(path, true, [&](MDB_txn* txn, MDB_dbi records) { Put(txn, records, number, value); });
}

void RewriteAsVersion(const char* path, int version) {
  // All values are read before the writing transaction begins, so no cursor runs over entries
  // being replaced.
  const StoredValueList present = StoredValues(path);
  InFile(path, true, [&](MDB_txn* txn, MDB_dbi records) {
    MDB_dbi format = 0;
    ASSERT_EQ(0, mdb_dbi_open(txn, "format", 0, &format));
    Put(txn, format, "version", std::string(1, static_cast<char>('0' + version)));
    for (auto [number, stored] : present) {
      if (stored.size() == 34) stored = std::string(350, '\xFF') + stored;
      if (version == 1) {
        std::string numbers;
        // The numbers are 6 bytes each from offset 350, high byte first, so two leading zero bytes
        // widen them without changing their value. 350 + 4 * 8 = 382 bytes, and the CRC over them
        // makes 386.
        for (int i = 0; i < 4; ++i) numbers += std::string(2, '\0') + stored.substr(350 + 6 * i, 6);
        stored = stored.substr(0, 350) + numbers;
        const std::uint32_t crc =
            crc32c(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size());
        for (int i = 0; i < 4; ++i) stored += static_cast<char>(crc >> (24 - 8 * i));
      }
      Put(txn, records, number, stored);
    }
  });
}

}  // namespace adr::testing
