// The page-packing put of the keyed file on LMDB.
#ifndef ADR_STORAGE_LMDB_PACKED_PUT_H_
#define ADR_STORAGE_LMDB_PACKED_PUT_H_

#include <lmdb.h>

#include <cstddef>

namespace adr {

// Adds (k, v), a key not present yet, so that pages stay full where entries arrive in
// rising order. Every new record, and every loader-shaped key, lands last or just before
// the last entry (the end marker's). Last, it is appended. Just before the last, it is
// an ordinary insert while its page has room; where the page is full and holds the last
// entry too, LMDB would split it in the middle, so the last entry is taken out and both
// are appended, which leaves the page full and the last entry on a new one. Where the
// last entry is alone on its page and the page before is full, an index entry takes the
// last entry out and back in the same way, so that new leaves join their branch page at
// its end and branch pages fill too. Anywhere else it is an ordinary insert.
// MDB_KEYEXIST when k is present.
//
// `edge`, where given, is what this put learns of the database's right edge for the next
// one: the highest key it has put below the last entry or found just before it, which is
// then at or below the entry before the last. A key below it goes in as an ordinary
// insert without the look at the tree's end. It is a hint, never a condition of
// the order: where the entries at the top went since (deleted, or moved by a rewrite), a
// key between them and the hint is an ordinary insert where it might have filled a page
// better; a key at or above it is placed as without the hint, which is found again.
struct RightEdge {
  unsigned char key[18];
  std::size_t size = 0;  // 0: not known
};
int put_packed(MDB_txn* txn, MDB_dbi dbi, MDB_val k, MDB_val v, std::size_t page_size,
               RightEdge* edge = nullptr);
// The same through cursor `c` of the database, which is left anywhere.
int put_packed(MDB_cursor* c, MDB_val k, MDB_val v, std::size_t page_size,
               RightEdge* edge = nullptr);
// The last two entries of a database: the last, and the key of the one before it as the
// step back from it found it (`before` 0, or MDB_NOTFOUND where the last is alone).
struct LastTwo {
  MDB_val last_k{}, last_v{}, before_k{};
  int before = MDB_NOTFOUND;
};
// The same where `known` are the last two entries of `c`'s database as they stand, and k
// comes before the last: the look at them is spared.
int put_packed(MDB_cursor* c, MDB_val k, MDB_val v, std::size_t page_size, const LastTwo& known);
// The page size put_packed is given: the file's where every page of a write transaction
// lies in the map (MDB_WRITEMAP), where it can look at a page's room; else 0, and it
// takes the last entry out and puts it back whenever k goes just before it.
std::size_t writable_page_size(MDB_env* env);

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_PACKED_PUT_H_
