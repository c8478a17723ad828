#include "storage/lmdb/durability.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "records/big_endian.h"
#include "records/digits.h"
#include "storage/lmdb/format.h"
#include "storage/lmdb/page_check.h"

namespace adr {
namespace {

bool EnvironmentSays(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v != nullptr && value == v;
}

MDB_val MarkKey() {
  return MDB_val{sizeof format::kClosedAtKey - 1, const_cast<char*>(format::kClosedAtKey)};
}

}  // namespace

bool sync_every_commit() { return EnvironmentSays("ADR_SYNC", "commit"); }
bool verify_every_open() { return EnvironmentSays("ADR_VERIFY", "full"); }

bool closed_cleanly(int fd) {
  NamedValue mark = peek_named_value(fd, format::kFormatDb, format::kClosedAtKey);
  return mark.found && mark.value.size() == format::kSeqSize &&
         get_big_endian64(reinterpret_cast<const Byte*>(mark.value.data())) == mark.txn_id;
}

int commit_durably(MDB_env* env, MDB_txn* txn) {
  unsigned flags = 0;
  if (mdb_env_get_flags(env, &flags) != 0 || mdb_env_set_flags(env, MDB_NOSYNC, 0) != 0) {
    mdb_txn_abort(txn);
    return EIO;
  }
  int rc = mdb_txn_commit(txn);
  if (flags & MDB_NOSYNC) mdb_env_set_flags(env, MDB_NOSYNC, 1);
  return rc;
}

int put_clean_mark(MDB_txn* txn, MDB_dbi format_db) {
  Byte id[format::kSeqSize];
  put_big_endian64(mdb_txn_id(txn), id);
  MDB_val k = MarkKey(), v{sizeof id, id};
  return mdb_put(txn, format_db, &k, &v, 0);
}

int delete_clean_mark(MDB_txn* txn, MDB_dbi format_db) {
  MDB_val k = MarkKey();
  int rc = mdb_del(txn, format_db, &k, nullptr);
  return rc == MDB_NOTFOUND ? 0 : rc;
}

bool rewrite_pages_in_use(MDB_env* env, int fd) {
  MDB_envinfo info;
  MDB_stat stat;
  if (mdb_env_info(env, &info) != 0 || mdb_env_stat(env, &stat) != 0) return false;
  const std::size_t length = (info.me_last_pgno + 1) * stat.ms_psize;
  // The page cache, which the map shares, still holds what the failed flush could not
  // write: read it and write it back, so that it is dirty again.
  std::vector<Byte> buffer(std::size_t{1} << 20);
  for (std::size_t at = 0; at < length;) {
    const std::size_t n = std::min(buffer.size(), length - at);
    if (!read_fully(fd, buffer.data(), n, static_cast<off_t>(at)) ||
        !write_fully(fd, buffer.data(), n, static_cast<off_t>(at)))
      return false;
    at += n;
  }
  return true;
}

}  // namespace adr
