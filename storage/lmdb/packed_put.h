// The page-packing put of the keyed file on LMDB.
#ifndef ADR_STORAGE_LMDB_PACKED_PUT_H_
#define ADR_STORAGE_LMDB_PACKED_PUT_H_

#include <lmdb.h>

namespace adr {

// Adds (k, v), a key not present yet, so that pages stay full where entries arrive in
// rising order. LMDB splits a full page in the middle unless it appends; every new record,
// and every loader-shaped key, lands last or just before the last entry (the end marker's),
// so such an entry is appended, after taking the last entry out and before appending it
// again behind. Anywhere else it is an ordinary insert. MDB_KEYEXIST when k is present.
int put_packed(MDB_txn* txn, MDB_dbi dbi, MDB_val k, MDB_val v);

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_PACKED_PUT_H_
