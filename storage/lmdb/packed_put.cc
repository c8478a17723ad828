#include "storage/lmdb/packed_put.h"

#include <cstdint>
#include <cstring>

#include "storage/lmdb/lmdb_impl.h"
#include "storage/lmdb/page_layout.h"

namespace adr {

using format::kMaxEntrySize;
using format::kStoredSize;
using lmdb::Compare;
using lmdb::Val;

namespace {

namespace page = lmdb_page;

static_assert(sizeof(RightEdge::key) == kMaxEntrySize, "an index entry's key fits the hint");

// The leaf page of `page_size` bytes that holds the node whose key is at `key`, in a map
// where every page of a write transaction, dirty or not, lies at a page boundary. Trusted
// only when its header is a plain leaf's (changed in this transaction or not); else null.
const Byte* LeafPageOf(const void* key, std::size_t page_size) {
  if (page_size < page::kHeader || (page_size & (page_size - 1)) != 0) return nullptr;
  const Byte* at = reinterpret_cast<const Byte*>(reinterpret_cast<std::uintptr_t>(key) &
                                                 ~(std::uintptr_t{page_size} - 1));
  const auto flags = Native<std::uint16_t>(at + page::kFlags);
  const auto lower = Native<std::uint16_t>(at + page::kLower);
  const auto upper = Native<std::uint16_t>(at + page::kUpper);
  if ((flags & ~page::kDirty) != page::kLeaf || lower < page::kHeader || upper < lower ||
      upper > page_size)
    return nullptr;
  return at;
}

// The bytes a node of (k, v) takes on a leaf page: its header, key and value rounded up
// to even, and its 2-byte pointer.
std::size_t NodeSpace(const MDB_val& k, const MDB_val& v) {
  return ((page::kNode + k.mv_size + v.mv_size + 1) & ~std::size_t{1}) + 2;
}

// Whether a node of (k, v) fits on leaf `page` without a split.
bool HasRoom(const Byte* at, const MDB_val& k, const MDB_val& v) {
  return NodeSpace(k, v) <= std::size_t{Native<std::uint16_t>(at + page::kUpper)} -
                                Native<std::uint16_t>(at + page::kLower);
}

// Whether leaf `at` holds more than one entry: the last entry is not alone on it.
bool Shared(const Byte* at) {
  return Native<std::uint16_t>(at + page::kLower) >= page::kHeader + 2 * sizeof(std::uint16_t);
}

// Whether a node of (k, v) is a small part of a page: one that the page before the last
// may give up to the last one's (below).
bool SmallNode(const MDB_val& k, const MDB_val& v, std::size_t page_size) {
  return 16 * NodeSpace(k, v) <= page_size;
}

// The hint rises with every key put below the last entry: each one is then at or below
// the entry before the last.
void Raise(RightEdge* edge, const MDB_val& key) {
  if (edge == nullptr || key.mv_size > sizeof edge->key) return;
  if (edge->size != 0 && Compare(key, Val(edge->key, edge->size)) <= 0) return;
  std::memcpy(edge->key, key.mv_data, key.mv_size);
  edge->size = key.mv_size;
}

}  // namespace

std::size_t writable_page_size(MDB_env* env) {
  unsigned flags = 0;
  MDB_stat stat;
  if (mdb_env_get_flags(env, &flags) != 0 || (flags & MDB_WRITEMAP) == 0 ||
      mdb_env_stat(env, &stat) != 0)
    return 0;
  return stat.ms_psize;
}

int put_packed(MDB_cursor* c, MDB_val k, MDB_val v, std::size_t page_size, RightEdge* edge) {
  // The last entry, found down the right edge of the tree without a search: k goes after
  // it (appended) or before it.
  LastTwo known;
  int rc = mdb_cursor_get(c, &known.last_k, &known.last_v, MDB_LAST);
  if (rc == MDB_NOTFOUND || (rc == 0 && Compare(k, known.last_k) > 0))
    return mdb_cursor_put(c, &k, &v, MDB_APPEND);
  if (rc != 0) return rc;
  if (Compare(k, known.last_k) == 0) return MDB_KEYEXIST;
  // Where the last entry's page has room and it is not alone there, no page k may share
  // with it splits: an ordinary insert. Only a full one, or the last entry alone on its
  // page, needs the entry before the last, to tell where k goes.
  const Byte* page = LeafPageOf(known.last_k.mv_data, page_size);
  if (page != nullptr && HasRoom(page, k, v) && Shared(page)) {
    rc = mdb_cursor_put(c, &k, &v, MDB_NOOVERWRITE);
  } else {
    MDB_val before_v;
    known.before = mdb_cursor_get(c, &known.before_k, &before_v, MDB_PREV);
    if (known.before == 0) Raise(edge, known.before_k);
    rc = put_packed(c, k, v, page_size, known);
  }
  if (rc == 0) Raise(edge, k);
  return rc;
}

int put_packed(MDB_cursor* c, MDB_val k, MDB_val v, std::size_t page_size, const LastTwo& known) {
  MDB_val last_k = known.last_k, last_v = known.last_v, before_k = known.before_k;
  int rc = known.before;
  MDB_txn* txn = mdb_cursor_txn(c);
  const MDB_dbi dbi = mdb_cursor_dbi(c);
  if (rc == 0 && Compare(k, before_k) == 0) return MDB_KEYEXIST;
  if (rc == MDB_NOTFOUND || (rc == 0 && Compare(k, before_k) < 0))
    return mdb_put(txn, dbi, &k, &v, MDB_NOOVERWRITE);
  if (rc != 0) return rc;
  // Where the two share a page, a full one would be split in the middle; only then the
  // last entry is taken out and put back behind, so that the page fills and the last entry
  // moves to a page of its own (with k, where k does not fit the room it leaves).
  //
  // Where the last entry is alone on its page and the page before it is full, k would
  // start a page between the two, and the branch page above them, taking its new pages
  // always one from its end, would split in the middle: half full, as is every branch
  // page a change copies after it. Where k is a small part of a page (an index entry), the
  // last entry is taken out and put back behind k instead: LMDB moves the entry before it
  // over to the emptied page, which leaves the page before one entry short, and k and the
  // last entry join it there. The branch page then takes new pages only at its end, and
  // fills. A record is too large a part of a page to leave one short for it.
  const Byte* page = LeafPageOf(before_k.mv_data, page_size);
  const bool apart = LeafPageOf(last_k.mv_data, page_size) != page;
  if (page != nullptr && (HasRoom(page, k, v) || (apart && !SmallNode(k, v, page_size))))
    return mdb_cursor_put(c, &k, &v, 0);
  if (last_k.mv_size > kMaxEntrySize || last_v.mv_size > kStoredSize)
    return mdb_put(txn, dbi, &k, &v, MDB_NOOVERWRITE);
  // The last entry's bytes live in the map until it is deleted: keep a copy.
  Byte key_copy[kMaxEntrySize], value_copy[kStoredSize];
  std::memcpy(key_copy, last_k.mv_data, last_k.mv_size);
  std::memcpy(value_copy, last_v.mv_data, last_v.mv_size);
  MDB_val lk = Val(key_copy, last_k.mv_size), lv = Val(value_copy, last_v.mv_size);
  rc = mdb_cursor_get(c, &last_k, &last_v, MDB_LAST);
  if (rc == 0) rc = mdb_cursor_del(c, 0);
  if (rc == 0) rc = mdb_cursor_put(c, &k, &v, MDB_APPEND);
  if (rc == 0) rc = mdb_cursor_put(c, &lk, &lv, MDB_APPEND);
  return rc;
}

int put_packed(MDB_txn* txn, MDB_dbi dbi, MDB_val k, MDB_val v, std::size_t page_size,
               RightEdge* edge) {
  if (edge != nullptr && edge->size != 0 && Compare(k, Val(edge->key, edge->size)) < 0)
    return mdb_put(txn, dbi, &k, &v, MDB_NOOVERWRITE);
  MDB_cursor* c = nullptr;
  int rc = mdb_cursor_open(txn, dbi, &c);
  if (rc != 0) return rc;
  rc = put_packed(c, k, v, page_size, edge);
  mdb_cursor_close(c);
  return rc;
}

}  // namespace adr
