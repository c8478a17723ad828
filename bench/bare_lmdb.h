// The bare-LMDB program of the module's work: what a program written straight on LMDB
// does for the same entries and requests, the yardstick of the module through ADR__IO.
//
// Not the engine's floor of bench/lmdb_bench.cc: that one reads our own files in their
// format (the stored record with its sequence numbers and checksum, the index entries
// with their sequence suffix, the format database) and measures the LMDB calls each
// keyed-file service makes. This program has a file of its own in the plainest shape a
// program on LMDB would choose: one table from the 8-digit number to the 350-byte record,
// without checksum, and four index databases with MDB_DUPSORT|MDB_DUPFIXED from the key
// to the number; MDB_WRITEMAP|MDB_NOSYNC|MDB_NOSUBDIR.
#ifndef ADR_BENCH_BARE_LMDB_H_
#define ADR_BENCH_BARE_LMDB_H_

#include <lmdb.h>

#include <cstdint>
#include <string>

#include "records/layout.h"

namespace adr::bench {

class BareLmdb {
 public:
  BareLmdb() = default;
  BareLmdb(const BareLmdb&) = delete;
  BareLmdb& operator=(const BareLmdb&) = delete;
  ~BareLmdb() { Close(); }

  // Opens (creating when `create`) the file at `path`, read only when `read_only`.
  bool Open(const std::string& path, bool create, bool read_only);
  // mdb_env_close, after the read transaction is let go.
  void Close();

  // Write: one transaction, MDB_LAST on the table for the highest number, the number
  // plus one into `record` (the stored form of an address record), five puts, a commit.
  bool Write(Byte* record);

  // The reads in the module's semantics: every request renews the read transaction,
  // seeks the position it left, reads, and resets it, so that no idle reader holds a
  // snapshot. `Out` receives the 350-byte record.
  bool ReadByNumber(const Byte* number, Byte* out);
  // Read Next on the index of `key` (2 to 5) or on the table (key 1), from the position
  // the last one left; false at the end (the position goes back to the start).
  bool ReadNext(KeyNumber key, Byte* out);
  // Start Not Less on `key` at `value` (that key's bytes, as the stored record holds them):
  // a read transaction of its own seeks the first entry not less than it and keeps it as
  // the position that the next ReadNext on `key` reads. False where there is none.
  bool StartNotLess(KeyNumber key, const Byte* value);

  // The floor of a browse: MDB_NEXT on the table plus a 350-byte copy, in one read
  // transaction kept from call to call. False at the end (then starts again).
  bool StepInOneTransaction(Byte* out);

  // Every record read in number order in one transaction: a full browse before Close.
  std::uint64_t BrowseAll();

 private:
  MDB_dbi Dbi(KeyNumber key) const;
  MDB_cursor* Renew(KeyNumber key);

  MDB_env* env_ = nullptr;
  MDB_dbi table_ = 0;
  MDB_dbi index_[kAltKeyCount] = {};
  MDB_txn* read_ = nullptr;
  MDB_cursor* cursors_[kKeyCount] = {};
  bool stepping_ = false;  // read_ is live for StepInOneTransaction
  // The position of ReadNext: the entry (key bytes, number) it last read.
  KeyNumber pos_key_ = KeyNumber::kNumber;
  Byte pos_[kMaxKeyLength] = {};
  std::size_t pos_size_ = 0;
  Byte pos_number_[rec::kNumber.length] = {};
  bool pos_unread_ = false;  // set by StartNotLess: the next ReadNext reads the position itself
};

// Pages in use (last page number + 1) x page size of the LMDB file at `path`, ours or
// the bare one.
std::uint64_t lmdb_used_bytes(const std::string& path);

// Builds the bare file at `path` with `count` entries of the varied shape (bench/workload.h),
// Writes one after the other.
bool build_bare_lmdb(const std::string& path, std::uint64_t count);

}  // namespace adr::bench

#endif  // ADR_BENCH_BARE_LMDB_H_
