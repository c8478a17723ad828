// Entries written one by one, each numbered after the last, keep the file's pages full:
// the records, and an index whose key rises with the number, hold as many entries a page
// as LMDB's split leaves them, not the half or the one less that an insert just before the
// end marker costs a full page; and the branch pages above an index's leaves fill too, not
// the half that new leaves put in just before the end marker's would leave them.
#include <lmdb.h>

#include <cstdio>
#include <map>
#include <string>

#include "tests/adr_io_fixture.h"

namespace adr::testing {
namespace {

class PageFillTest : public AdrIoTest {};

// The entries and leaf pages of each database of the file.
struct Leaves {
  std::size_t entries = 0, pages = 0, branch_pages = 0;
  double per_page() const { return static_cast<double>(entries) / static_cast<double>(pages); }
};
std::map<std::string, Leaves> LeavesOf(const char* path) {
  std::map<std::string, Leaves> leaves;
  MDB_env* env = nullptr;
  MDB_txn* txn = nullptr;
  if (mdb_env_create(&env) != 0) return leaves;
  mdb_env_set_maxdbs(env, 8);
  if (mdb_env_open(env, path, MDB_NOSUBDIR | MDB_RDONLY | MDB_NOLOCK, 0) == 0 &&
      mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) == 0) {
    for (const char* name : {"records", "key2", "key3", "key4", "key5"}) {
      MDB_dbi dbi;
      MDB_stat st;
      if (mdb_dbi_open(txn, name, 0, &dbi) == 0 && mdb_stat(txn, dbi, &st) == 0 &&
          st.ms_leaf_pages > 0)
        leaves[name] = {st.ms_entries, st.ms_leaf_pages, st.ms_branch_pages};
    }
    mdb_txn_abort(txn);
  }
  mdb_env_close(env);
  return leaves;
}

TEST_F(PageFillTest, WritesInNumberOrderFillThePages) {
  CreateAndOpen();
  // Key "01" (ADR-KEY-01) rises with the number; the other keys are alike for all.
  for (int i = 0; i < 40000; ++i) {
    char rising[16];
    std::snprintf(rising, sizeof rising, "k%07d", i);
    Write({"same", rising, "same", "same"});
  }
  Call(action::kClose);
  const std::map<std::string, Leaves> leaves = LeavesOf("PXADR.DAT");
  // A stored record takes 402 bytes of a 4 KiB page, the end marker 52: ten records and
  // the end marker fit, and every page but the last holds ten records.
  const Leaves& records = leaves.at("records");
  EXPECT_EQ((records.entries - 1 + 9) / 10, records.pages) << records.entries << " entries";
  // An index entry of key "01" (18 bytes and the 8-byte number) takes 36: 113 fit.
  const Leaves& rising = leaves.at("key3");
  EXPECT_GE(rising.per_page(), 105.0);
  // A branch entry takes 28 bytes: 145 leaves fit under a branch page. Where every new
  // leaf went in just before the end marker's, the branch pages split in the middle and
  // held 89 leaves each here.
  ASSERT_GE(rising.branch_pages, 2u);
  EXPECT_GE(rising.pages / (rising.branch_pages - 1), 100u)
      << rising.branch_pages << " branch pages";
}

}  // namespace
}  // namespace adr::testing
