#include "storage/lmdb/packed_put.h"

#include <cstring>

#include "storage/lmdb/lmdb_impl.h"

namespace adr {

using lmdb::Compare;
using lmdb::Val;
using format::kMaxEntrySize;
using format::kStoredSize;

int put_packed(MDB_txn* txn, MDB_dbi dbi, MDB_val k, MDB_val v) {
  MDB_cursor* c = nullptr;
  int rc = mdb_cursor_open(txn, dbi, &c);
  if (rc != 0) return rc;
  MDB_val last_k, last_v, before_k, before_v;
  rc = mdb_cursor_get(c, &last_k, &last_v, MDB_LAST);
  if (rc == MDB_NOTFOUND || (rc == 0 && Compare(k, last_k) > 0)) {
    rc = mdb_cursor_put(c, &k, &v, MDB_APPEND);
  } else if (rc == 0 && Compare(k, last_k) == 0) {
    rc = MDB_KEYEXIST;
  } else if (rc == 0) {
    int before = mdb_cursor_get(c, &before_k, &before_v, MDB_PREV);
    if (before == MDB_NOTFOUND || (before == 0 && Compare(k, before_k) > 0)) {
      // The last entry's bytes live in the map until it is deleted: keep a copy.
      Byte key_copy[kMaxEntrySize], value_copy[kStoredSize];
      if (last_k.mv_size > sizeof key_copy || last_v.mv_size > sizeof value_copy) {
        rc = mdb_put(txn, dbi, &k, &v, MDB_NOOVERWRITE);
      } else {
        std::memcpy(key_copy, last_k.mv_data, last_k.mv_size);
        std::memcpy(value_copy, last_v.mv_data, last_v.mv_size);
        MDB_val lk = Val(key_copy, last_k.mv_size), lv = Val(value_copy, last_v.mv_size);
        rc = mdb_cursor_get(c, &last_k, &last_v, MDB_LAST);
        if (rc == 0) rc = mdb_cursor_del(c, 0);
        if (rc == 0) rc = mdb_cursor_put(c, &k, &v, MDB_APPEND);
        if (rc == 0) rc = mdb_cursor_put(c, &lk, &lv, MDB_APPEND);
      }
    } else if (before == 0 && Compare(k, before_k) == 0) {
      rc = MDB_KEYEXIST;
    } else {
      rc = before == 0 ? mdb_put(txn, dbi, &k, &v, MDB_NOOVERWRITE) : before;
    }
  }
  mdb_cursor_close(c);
  return rc;
}

}  // namespace adr
