// Entries written one by one, each numbered after the last, keep the file's pages full:
// the records, and an index whose key rises with the number, hold as many entries a page
// as LMDB's split leaves them, not the half or the one less that an insert just before the
// end marker costs a full page.
#include <lmdb.h>

#include <cstdio>
#include <map>
#include <string>

#include "tests/adr_io_fixture.h"

namespace adr::testing {
namespace {

class PageFillTest : public AdrIoTest {};

// Entries a leaf page of each database of the file holds, on average.
std::map<std::string, double> EntriesPerLeaf(const char* path) {
  std::map<std::string, double> per_leaf;
  MDB_env* env = nullptr;
  MDB_txn* txn = nullptr;
  if (mdb_env_create(&env) != 0) return per_leaf;
  mdb_env_set_maxdbs(env, 8);
  if (mdb_env_open(env, path, MDB_NOSUBDIR | MDB_RDONLY | MDB_NOLOCK, 0) == 0 &&
      mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0) {
    for (const char* name : {"records", "key2", "key3", "key4", "key5"}) {
      MDB_dbi dbi;
      MDB_stat st;
      if (mdb_dbi_open(txn, name, 0, &dbi) == 0 && mdb_stat(txn, dbi, &st) == 0 && st.ms_leaf_pages > 0)
        per_leaf[name] = static_cast<double>(st.ms_entries) / static_cast<double>(st.ms_leaf_pages);
    }
    mdb_txn_abort(txn);
  }
  mdb_env_close(env);
  return per_leaf;
}

TEST_F(PageFillTest, WritesInNumberOrderFillThePages) {
  CreateAndOpen();
  // Key "01" (ADR-KEY-01) rises with the number; the other keys are alike for all.
  for (int i = 0; i < 3000; ++i) {
    char rising[16];
    std::snprintf(rising, sizeof rising, "k%07d", i);
    Write({"same", rising, "same", "same"});
  }
  Call(action::kClose);
  const std::map<std::string, double> per_leaf = EntriesPerLeaf("PXADR.DAT");
  // A stored record takes 402 bytes of a 4 KiB page: 10 fit, the last page's split leaves 9.
  EXPECT_GE(per_leaf.at("records"), 8.9);
  // An index entry of key "01" (18 bytes and the 8-byte number) takes 36: 113 fit.
  EXPECT_GE(per_leaf.at("key3"), 105.0);
}

}  // namespace
}  // namespace adr::testing
