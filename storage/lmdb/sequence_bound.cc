/*
 * Reads and advances the file's sequence number mark inside the caller's LMDB write transaction.
 * Next gives the number to use, Take records that those below its argument are gone, and StoreNext
 * pulls the mark back to the exact next number. What the run remembers counts only in the
 * transaction passed to Begin; in another one the stored mark decides.
 */
#include "storage/lmdb/sequence_bound.h"

#include <algorithm>

#include "records/big_endian.h"
#include "storage/lmdb/format.h"
#include "storage/lmdb/reason.h"

namespace adr {
namespace {

using namespace format;

FileStatus SequencesUsedUp() {
  return FileStatus::IoError("the file's sequence numbers are used up: reload it");
}

MDB_val BoundKey() { return MDB_val{sizeof kSequenceKey - 1, const_cast<char*>(kSequenceKey)}; }

}  // namespace

FileStatus SequenceBound::Next(MDB_txn* txn, std::uint64_t* next) const {
  if (run_.in(txn) && run_.pending().next != 0) {
    *next = run_.pending().next;
    return *next < sequence_limit(version_) ? FileStatus::Ok() : SequencesUsedUp();
  }
  MDB_val k = BoundKey(), v;
  const int rc = mdb_get(txn, format_, &k, &v);
  if (rc != 0 && rc != MDB_NOTFOUND) return io_error("mdb_get of the next sequence number", rc);
  if (rc == MDB_NOTFOUND || v.mv_size != kSeqSize)
    return FileStatus::Damaged("next sequence number mark missing or damaged");
  *next = get_big_endian64(static_cast<const Byte*>(v.mv_data));
  return *next < sequence_limit(version_) ? FileStatus::Ok() : SequencesUsedUp();
}

int SequenceBound::Take(MDB_txn* txn, std::uint64_t next) {
  const bool ours = run_.in(txn);
  Run& run = run_.pending();
  const bool continued = ours && run.next != 0;  // this change follows this object's last
  if (continued && next < run.reserved) {
    run.next = next;
    return 0;
  }
  constexpr std::uint64_t kBlock = 1024;
  // A fresh run starts at the number just taken, so the lead doubles: after taking 100, Take(101)
  // stores 102, Take(102) stores 104, Take(103) stores nothing and Take(104) stores 108.
  const std::uint64_t first = continued ? run.first : next - 1;
  const std::uint64_t ahead = std::min(kBlock, next - first);
  const std::uint64_t limit = sequence_limit(version_);
  // Near the limit the bound stops there, and Next refuses a mark that has reached it.
  const std::uint64_t bound = next < limit - ahead ? next + ahead : std::max(next, limit);
  const int rc = Store(txn, bound);
  if (rc == 0 && ours) run = {next, bound, first};
  return rc;
}

int SequenceBound::StoreNext(MDB_txn* txn) {
  Run& run = run_.pending();
  // Nothing to pull back without a run in this transaction, or where the mark is already exact.
  if (!run_.in(txn) || run.next == 0 || run.next == run.reserved) return 0;
  const int rc = Store(txn, run.next);
  if (rc == 0) run.reserved = run.next;
  return rc;
}

int SequenceBound::Store(MDB_txn* txn, std::uint64_t bound) const {
  Byte bytes[kSeqSize];
  put_big_endian64(bound, bytes);
  MDB_val k = BoundKey(), v{kSeqSize, bytes};
  return mdb_put(txn, format_, &k, &v, 0);
}

}  // namespace adr
