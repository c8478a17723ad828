// The bulk load of the keyed file on LMDB: every order appended in turn into a new file,
// in batches of one transaction each, so that pages fill.

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "records/big_endian.h"
#include "records/digits.h"
#include "storage/lmdb/lmdb_impl.h"
#include "storage/lmdb/map_size.h"

namespace adr {
namespace {

using namespace format;
using lmdb::EntryVal;
using lmdb::Stored;
using lmdb::Val;

// Entries appended per transaction: few commits, and a transaction's dirty pages stay
// well within what LMDB tracks for one.
constexpr std::size_t kLoadBatch = 20000;
// Bytes of file a loaded record needs, its index entries included, with full pages:
// about 410 in the records' pages and 4 × 36 in the indexes'.
constexpr std::size_t kLoadBytesPerRecord = 600;

// One index entry of a bulk load: its bytes (at most 18) as three big-endian numbers, so
// that their order as numbers is the entry's byte order, and the record it leads to.
struct LoadEntry {
  std::uint64_t high, middle;
  std::uint16_t low;
  std::uint32_t record;

  LoadEntry(const IndexEntry& e, std::uint32_t r) : record(r) {
    Byte bytes[kMaxEntrySize] = {};
    std::memcpy(bytes, e.bytes.data(), e.size);
    high = get_big_endian64(bytes);
    middle = get_big_endian64(bytes + 8);
    low = static_cast<std::uint16_t>(bytes[16] << 8 | bytes[17]);
  }
  bool operator<(const LoadEntry& o) const {
    return high != o.high ? high < o.high : middle != o.middle ? middle < o.middle : low < o.low;
  }
};
static_assert(kMaxEntrySize == 18);
}  // namespace

template <class KeyValue>
FileStatus LmdbKeyedFile::Impl::AppendAll(MDB_dbi dbi, std::size_t count, KeyValue kv,
                                          const std::function<void(std::size_t)>& batch_done) {
  for (std::size_t first = 0; first < count; first += kLoadBatch) {
    const std::size_t end = count - first < kLoadBatch ? count : first + kLoadBatch;
    FileStatus status = Update("appending a batch of a load", [&](MDB_txn* txn, FileStatus* st) {
      MDB_cursor* c = nullptr;
      int rc = mdb_cursor_open(txn, dbi, &c);
      for (std::size_t i = first; rc == 0 && i < end; ++i) {
        MDB_val k, v;
        kv(i, &k, &v);
        rc = mdb_cursor_put(c, &k, &v, MDB_APPEND);
      }
      if (c != nullptr) mdb_cursor_close(c);
      if (rc == MDB_KEYEXIST) {  // Out of order, or twice.
        *st = FileStatus::DuplicateKey();
        rc = 0;
      }
      return rc;
    });
    if (!status.ok()) return status;
    // The batch on its way to the disk while the next one is built: the flush at close
    // then finds little left to write. A hint; a failure shows at that flush.
    sync_file_range(file_.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    batch_done(end - first);
  }
  return FileStatus::Ok();
}

FileStatus LmdbKeyedFile::Impl::LoadSorted(std::span<const LoadRecord> records,
                                           const Progress& progress) {
  if (!is_open() || mode_ != OpenMode::kOutput) return FileStatus::WriteNotAllowed();
  if (records.size() > UINT32_MAX)
    return FileStatus::IoError("more than 4294967295 records in one load");
  // The file is this Create's alone: its sequence mark stays as read here.
  MDB_cursor* unused = nullptr;
  std::uint64_t next = 0;
  FileStatus read = ReadCursor(KeyNumber::kNumber, &unused);
  if (read.ok()) read = sequence_.Next(read_txn_, &next);
  EndRead();
  if (!read.ok()) return read;
  for (const LoadRecord& r : records) {
    if (!storable(r.record.data(), version_)) return FileStatus::OutOfRange();
    for (std::uint64_t seq : r.seqs) next = seq >= next ? seq + 1 : next;
  }
  if (next > sequence_limit(version_)) return FileStatus::OutOfRange();
  // The whole file at once, rather than growing the map by steps during the load.
  if (FileStatus s = map_.AtLeast(map_size_with_room(records.size() * kLoadBytesPerRecord));
      !s.ok())
    return s;

  const std::uint64_t total = records.size() * (1 + kAltKeyCount);
  std::uint64_t done = 0;
  auto batch_done = [&](std::size_t appended) {
    done += appended;
    if (progress) progress(done, total);
  };
  Stored stored;
  FileStatus status = AppendAll(
      records_, records.size(),
      [&](std::size_t i, MDB_val* k, MDB_val* v) {
        const LoadRecord& r = records[i];
        std::uint64_t stamp = 0;
        for (std::uint64_t seq : r.seqs) stamp = seq > stamp ? seq : stamp;
        stored.Build(r.record.data(), r.seqs, stamp, version_);
        *k = Val(r.record.data(), kNumberSize);
        *v = stored.val();
      },
      batch_done);
  std::vector<LoadEntry> entries;
  entries.reserve(records.size());
  for (int alt = 0; status.ok() && alt < kAltKeyCount; ++alt) {
    const KeyNumber key = alt_key(alt);
    entries.clear();
    for (std::size_t i = 0; i < records.size(); ++i)
      entries.emplace_back(index_entry(key, records[i].record.data(), records[i].seqs[alt]),
                           static_cast<std::uint32_t>(i));
    if (!std::is_sorted(entries.begin(), entries.end())) std::sort(entries.begin(), entries.end());
    IndexEntry e;
    status = AppendAll(
        index_[alt], entries.size(),
        [&](std::size_t i, MDB_val* k, MDB_val* v) {
          const LoadRecord& r = records[entries[i].record];
          e = index_entry(key, r.record.data(), r.seqs[alt]);
          *k = EntryVal(e);
          *v = Val(r.record.data(), kNumberSize);
        },
        batch_done);
  }
  if (status.ok())
    status = Update("storing the next sequence number",
                    [&](MDB_txn* txn, FileStatus*) { return sequence_.Take(txn, next); });
  return status;
}

}  // namespace adr
