/*
 * Keeps address records in LMDB as one table plus an index database per alternate key, whose
 * entries lead from key bytes to record number. Open makes one read transaction and a cursor per
 * key, then leaves the transaction reset; each keyed read renews it through Renew, copies out what
 * it needs and resets it again. The browse position therefore lives in the object as copied bytes,
 * not in a cursor, and it links StartNotLess to the ReadNext calls after it. Write runs in a
 * transaction of its own, so table and indexes change together.
 */
#include "bench/bare_lmdb.h"

#include <cstdio>
#include <cstring>

#include "bench/workload.h"
#include "records/digits.h"
#include "records/file_record.h"

namespace adr::bench {
namespace {

// With MDB_NOSYNC a commit doesn't wait for the disk, so a system crash can lose committed Writes.
constexpr unsigned kFlags = MDB_WRITEMAP | MDB_NOSYNC | MDB_NOSUBDIR;
// Room for the largest file the benchmarks build and the writes onto it.
constexpr std::size_t kMapSize = std::size_t{3} << 30;
constexpr std::size_t kNumberSize = rec::kNumber.length;
const char* const kIndexNames[kAltKeyCount] = {"key2", "key3", "key4", "key5"};

// MDB_val has no const form; the cast is for input that LMDB reads or copies.
MDB_val Val(const void* p, std::size_t n) { return MDB_val{n, const_cast<void*>(p)}; }
Field KeyField(KeyNumber key) { return kKeyTable[static_cast<int>(key) - 1]; }

}  // namespace

bool BareLmdb::Open(const std::string& path, bool create, bool read_only) {
  const unsigned flags = read_only ? MDB_RDONLY | MDB_NOSUBDIR : kFlags;
  // LMDB takes the database limit and the map size before mdb_env_open; the five named databases
  // fit within the limit of 8.
  if (mdb_env_create(&env_) != 0 || mdb_env_set_maxdbs(env_, 8) != 0 ||
      mdb_env_set_mapsize(env_, kMapSize) != 0 ||
      mdb_env_open(env_, path.c_str(), flags, 0644) != 0)
    return false;
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env_, nullptr, read_only ? MDB_RDONLY : 0, &txn) != 0) return false;
  const unsigned made = create ? MDB_CREATE : 0;
  bool ok = mdb_dbi_open(txn, "table", made, &table_) == 0;
  for (int i = 0; ok && i < kAltKeyCount; ++i)
    ok = mdb_dbi_open(txn, kIndexNames[i], made | MDB_DUPSORT | MDB_DUPFIXED, &index_[i]) == 0;
  if (!ok || mdb_txn_commit(txn) != 0) return false;
  // Begun after the commit, which makes the database handles usable in other transactions.
  if (mdb_txn_begin(env_, nullptr, MDB_RDONLY, &read_) != 0) return false;
  for (int k = 1; ok && k <= kKeyCount; ++k)
    ok = mdb_cursor_open(read_, Dbi(static_cast<KeyNumber>(k)), &cursors_[k - 1]) == 0;
  // Gives up the snapshot but keeps the handle, so that Renew can revive it without a new
  // allocation.
  mdb_txn_reset(read_);
  return ok;
}

// Cursors go first, then their transaction, then the environment. Clearing the pointers makes a
// second call harmless, as when the destructor follows an explicit Close.
void BareLmdb::Close() {
  for (MDB_cursor*& c : cursors_) {
    if (c != nullptr) mdb_cursor_close(c);
    c = nullptr;
  }
  if (read_ != nullptr) mdb_txn_abort(read_);
  read_ = nullptr;
  stepping_ = false;
  if (env_ != nullptr) mdb_env_close(env_);
  env_ = nullptr;
}

MDB_dbi BareLmdb::Dbi(KeyNumber key) const {
  // Key 2 is index_[0] and key 5 is index_[3]; key 1 is the table itself.
  return key == KeyNumber::kNumber ? table_ : index_[static_cast<int>(key) - 2];
}

MDB_cursor* BareLmdb::Renew(KeyNumber key) {
  // A transaction must be reset before it is renewed, so a keyed read ends a StepInOneTransaction
  // browse, whose next step begins at the first record again.
  if (stepping_) mdb_txn_reset(read_);
  stepping_ = false;
  MDB_cursor* c = cursors_[static_cast<int>(key) - 1];
  if (mdb_txn_renew(read_) != 0 || mdb_cursor_renew(read_, c) != 0) return nullptr;
  return c;
}

bool BareLmdb::Write(Byte* record) {
  AdrFileRecord stored;
  build_file_record(record, stored);
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) return false;
  MDB_cursor* c = nullptr;
  MDB_val k, v;
  int rc = mdb_cursor_open(txn, table_, &c);
  if (rc == 0) rc = mdb_cursor_get(c, &k, &v, MDB_LAST);
  if (c != nullptr) mdb_cursor_close(c);
  // Points into LMDB's own page, which stays valid after the cursor is closed, until the
  // transaction's first put. An empty table gives MDB_NOTFOUND and a null pointer here.
  const Byte* highest = rc == 0 ? static_cast<const Byte*>(k.mv_data) : nullptr;
  bool ok = (rc == 0 || rc == MDB_NOTFOUND) && next_record_number(highest, stored.data());
  const MDB_val number = Val(stored.data(), kNumberSize);
  k = number;
  v = Val(stored.data(), stored.size());
  ok = ok && mdb_put(txn, table_, &k, &v, 0) == 0;
  for (int i = 2; ok && i <= kKeyCount; ++i) {
    const KeyNumber key = static_cast<KeyNumber>(i);
    const Field f = KeyField(key);
    // The number is the duplicate value, so entries with equal keys sort by record number.
    MDB_val entry = Val(stored.data() + f.offset, f.length), value = number;
    ok = mdb_put(txn, Dbi(key), &entry, &value, 0) == 0;
  }
  if (!ok) {
    mdb_txn_abort(txn);
    return false;
  }
  if (mdb_txn_commit(txn) != 0) return false;
  // Copied back after the commit, so a failed Write hands out no number.
  std::memcpy(record, stored.data(), kNumberSize);
  return true;
}

bool BareLmdb::ReadByNumber(const Byte* number, Byte* out) {
  MDB_cursor* c = Renew(KeyNumber::kNumber);
  MDB_val k = Val(number, kNumberSize), v;
  const bool found = c != nullptr && mdb_cursor_get(c, &k, &v, MDB_SET_KEY) == 0;
  // The data lies in the map and may be reused once the transaction is reset, so the copy comes
  // first.
  if (found) std::memcpy(out, v.mv_data, kFileRecordSize);
  mdb_txn_reset(read_);
  return found;
}

bool BareLmdb::ReadNext(KeyNumber key, Byte* out) {
  // A position belongs to one key; reading along another starts at that key's first entry.
  if (key != pos_key_) pos_size_ = 0;
  pos_key_ = key;
  MDB_cursor* c = Renew(key);
  if (c == nullptr) return false;
  const bool by_number = key == KeyNumber::kNumber;
  MDB_val k = Val(pos_, pos_size_), v = Val(pos_number_, kNumberSize);
  int rc;
  if (pos_size_ == 0) {
    rc = mdb_cursor_get(c, &k, &v, MDB_FIRST);
  } else {
    // The entry the last read left (no one changes the file beside the benchmarks).
    rc = mdb_cursor_get(c, &k, &v, by_number ? MDB_SET_RANGE : MDB_GET_BOTH_RANGE);
    const MDB_val& at = by_number ? k : v;
    // If the seek lands on the entry last read, say number 00000007, one step on gives the next.
    // After StartNotLess that entry is still unread and is returned itself.
    if (rc == 0 && !pos_unread_ && std::memcmp(at.mv_data, pos_number_, kNumberSize) == 0)
      rc = mdb_cursor_get(c, &k, &v, MDB_NEXT);
  }
  pos_unread_ = false;
  if (rc == 0) {
    pos_size_ = k.mv_size;
    std::memcpy(pos_, k.mv_data, k.mv_size);
    std::memcpy(pos_number_, by_number ? k.mv_data : v.mv_data, kNumberSize);
    if (!by_number) {
      MDB_val number = v;
      // An index yields just the number; the record comes from the table in the same snapshot.
      rc = mdb_get(read_, table_, &number, &v);
    }
  }
  if (rc == 0) std::memcpy(out, v.mv_data, kFileRecordSize);
  if (rc != 0) pos_size_ = 0;
  mdb_txn_reset(read_);
  return rc == 0;
}

bool BareLmdb::StartNotLess(KeyNumber key, const Byte* value) {
  MDB_cursor* c = Renew(key);
  MDB_val k = Val(value, KeyField(key).length), v;
  const bool found = c != nullptr && mdb_cursor_get(c, &k, &v, MDB_SET_RANGE) == 0;
  pos_key_ = key;
  // Without a match the size is 0, so a following ReadNext starts at the key's first entry.
  pos_size_ = found ? k.mv_size : 0;
  pos_unread_ = found;
  if (found) {
    std::memcpy(pos_, k.mv_data, k.mv_size);
    std::memcpy(pos_number_, key == KeyNumber::kNumber ? k.mv_data : v.mv_data, kNumberSize);
  }
  mdb_txn_reset(read_);
  return found;
}

bool BareLmdb::StepInOneTransaction(Byte* out) {
  MDB_cursor* c = cursors_[0];
  MDB_val k, v;
  int rc;
  if (!stepping_) {
    if (mdb_txn_renew(read_) != 0 || mdb_cursor_renew(read_, c) != 0) return false;
    stepping_ = true;
    rc = mdb_cursor_get(c, &k, &v, MDB_FIRST);
  } else {
    rc = mdb_cursor_get(c, &k, &v, MDB_NEXT);
  }
  if (rc != 0) {
    mdb_txn_reset(read_);
    stepping_ = false;
    return false;
  }
  std::memcpy(out, v.mv_data, kFileRecordSize);
  return true;
}

std::uint64_t BareLmdb::BrowseAll() {
  Byte record[kFileRecordSize];
  // Counts from wherever a step browse already under way stands, otherwise from the first record.
  std::uint64_t count = 0;
  while (StepInOneTransaction(record)) ++count;
  return count;
}

namespace {

// The environment of `path` opened read only, for `use`.
template <class Use>
bool WithEnv(const std::string& path, Use use) {
  MDB_env* env = nullptr;
  bool ok = mdb_env_create(&env) == 0 && mdb_env_set_maxdbs(env, 8) == 0 &&
            mdb_env_open(env, path.c_str(), MDB_RDONLY | MDB_NOSUBDIR | MDB_NOLOCK, 0644) == 0 &&
            use(env);
  if (env != nullptr) mdb_env_close(env);
  return ok;
}

}  // namespace

std::uint64_t lmdb_used_bytes(const std::string& path) {
  std::uint64_t bytes = 0;
  WithEnv(path, [&](MDB_env* env) {
    MDB_envinfo info;
    MDB_stat stat;
    if (mdb_env_info(env, &info) != 0 || mdb_env_stat(env, &stat) != 0) return false;
    // Pages count from 0: a last page of 9 with 4096-byte pages gives 40960 bytes. Freed pages
    // below the last one are included. The result stays 0 when the file can't be opened.
    bytes = (info.me_last_pgno + 1) * std::uint64_t{stat.ms_psize};
    return true;
  });
  return bytes;
}

bool build_bare_lmdb(const std::string& path, std::uint64_t count) {
  BareLmdb bare;
  if (!bare.Open(path, true, false)) return false;
  const int width = code_width(count);
  Byte record[kAdrRecordSize] = {};
  for (std::uint64_t n = 1; n <= count; ++n) {
    fill_entry(Shape::kVaried, n, width, record);
    // Each entry is its own commit, so those written before a failure stay in the file.
    if (!bare.Write(record)) return false;
  }
  return true;
}

}  // namespace adr::bench
