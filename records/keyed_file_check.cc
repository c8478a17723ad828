// The consistency check, reading the LMDB databases of an address file directly. The
// format it checks against is the one described at the top of keyed_file.cc; the
// constants below restate it and must change with it.

#include "records/keyed_file_check.h"

#include <errno.h>
#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "records/crc32c.h"
#include "records/digits.h"
#include "records/keyed_file_format.h"
#include "records/layout.h"
#include "records/visible.h"

namespace adr {
namespace {

using namespace format;

// Verifies an address file in both directions: each intact record must be found in the four
// indexes, and each index entry must lead back to a matching record. Opening, locking and the
// format mark come first, and a failure there ends the check before any record is read. The record
// walk then gathers the numbers of damaged records and the sequence numbers in use, which the
// index walks and the duplicate check rely on, so that order matters. Findings collect in one
// result, and the walks go on past most of them, so a single run can report many faults.
constexpr std::size_t kNumberSize = rec::kNumber.length;

// The indexes of keys 2 to 5, in the order of the sequence numbers in a stored record.
struct IndexInfo {
  // A position in this table also selects the database handle, the entry count and the sequence
  // slot in a stored record, so reordering it would compare records with the wrong index. Field
  // names and key numbers differ: ADR-KEY-01 is key 3 and sits second.
  const char* db;
  KeyNumber key;
  const char* field;
};
constexpr std::array<IndexInfo, 4> kIndexes = {{
    {kIndexDbs[0], KeyNumber::kKey02, "ADR-KEY-02"},
    {kIndexDbs[1], KeyNumber::kKey01, "ADR-KEY-01"},
    {kIndexDbs[2], KeyNumber::kKey03, "ADR-KEY-03"},
    {kIndexDbs[3], KeyNumber::kFieldF, "ADR-FIELD-F"},
}};

bool AllBytes(const Byte* data, std::size_t size, Byte value) {
  return std::all_of(data, data + size, [value](Byte b) { return b == value; });
}

// LMDB's value type has no const form, hence the cast; the values built here are only passed as
// lookup keys.
MDB_val Val(const void* data, std::size_t size) { return MDB_val{size, const_cast<void*>(data)}; }
// Copies nothing: the view points into LMDB's map and holds only while the read transaction is
// open. Whatever must be kept longer than a step is copied into a std::string.
std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }
const Byte* Bytes(const MDB_val& v) { return static_cast<const Byte*>(v.mv_data); }

std::string Quoted(const Byte* data, std::size_t size) { return "\"" + visible(data, size) + "\""; }
std::string IndexName(const IndexInfo& index) {
  return "key " + std::to_string(static_cast<int>(index.key)) + " (" + index.field + ")";
}
// An index entry as "key bytes" #sequence.
std::string EntryName(const IndexInfo& index, const Byte* entry) {
  // The entry must hold at least the key's length plus 8 bytes, since no size is checked here;
  // callers establish that first.
  Field f = key_field(index.key);
  return Quoted(entry, f.length) + " #" + std::to_string(get_big_endian64(entry + f.length));
}

class Checker {
 public:
  Checker(const char* path, const CheckProgress& progress) : path_(path), progress_(progress) {}
  // The transaction has to end before its environment is closed. Each handle is tested because
  // opening can stop at any stage and leave the later ones unset.
  ~Checker() {
    if (txn_ != nullptr) mdb_txn_abort(txn_);
    if (env_ != nullptr) mdb_env_close(env_);
    if (fd_ >= 0) ::close(fd_);  // Drops the shared lock, after LMDB has let go.
  }
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // The && chain stops at the first stage that fails, leaving `readable` unset. For a sound file
  // of 1000 records the total is 1000 + 4 * 1000 = 5000, as each record has one entry in each
  // index. A Checker serves for one run, because the result is moved out at the end.
  KeyedFileCheck Run() {
    if (Open() && OpenDatabases() && CheckFormat()) {
      result_.readable = true;
      total_ = result_.records;
      for (std::uint64_t n : result_.index_entries) total_ += n;
      CheckRecords();
      for (std::size_t i = 0; i < kIndexes.size(); ++i) CheckIndex(i);
      CheckSequences();
      // The periodic reports come only at multiples of 1024, so this last call delivers the final
      // count. It can stay below the total when a walk stopped early.
      if (progress_) progress_(done_, total_);
    }
    return std::move(result_);
  }

 private:
  void Problem(std::string text) {
    // The count keeps rising after the list of texts is full, so a badly damaged file yields a
    // bounded list and still a full count.
    ++result_.problem_count;
    if (result_.problems.size() < KeyedFileCheck::kMaxReported)
      result_.problems.push_back(std::move(text));
  }
  // Answers false so that a caller can record the problem and stop in one return statement.
  bool Fail(std::string text) {
    Problem(std::move(text));
    return false;
  }
  bool FailLmdb(const char* what, int rc) {
    return Fail(std::string(what) + ": " + mdb_strerror(rc));
  }
  void Tick() {
    // Reports once per 1024 entries: with 5000 entries, at 1024, 2048, 3072 and 4096. Without a
    // callback nothing is counted.
    if (progress_ && (++done_ & 1023) == 0) progress_(done_, total_);
  }

  bool Open() {
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO with no writer, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. The flag is cleared again below, and
    // anything but a regular file is then refused.
    fd_ = ::open(path_, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return Fail(std::string("cannot open the file: ") + std::strerror(errno));
    struct stat st;
    if (fcntl(fd_, F_SETFL, 0) != 0 || fstat(fd_, &st) != 0)
      return Fail(std::string("cannot read the file: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
    // A shared lock lets other readers in but conflicts with a process that holds the file
    // exclusively. LOCK_NB answers at once instead of waiting for that process to finish.
    if (flock(fd_, LOCK_SH | LOCK_NB) != 0) {
      return Fail(errno == EWOULDBLOCK
                      ? "in use by another process that has it open for update or creation"
                      : std::string("cannot lock the file: ") + std::strerror(errno));
    }
    // Set only once the lock is held. An empty file therefore counts as opened, though not as
    // readable.
    result_.opened = true;
    if (st.st_size == 0) return Fail("empty file: not an address file");

    int rc = mdb_env_create(&env_);
    if (rc != 0) {
      env_ = nullptr;
      return FailLmdb("cannot read the file", rc);
    }
    // Must precede mdb_env_open. Six named databases are opened later: the format mark, the
    // records and four indexes.
    if ((rc = mdb_env_set_maxdbs(env_, 8)) != 0) return FailLmdb("cannot read the file", rc);
    // MDB_NOSUBDIR makes the path the data file itself rather than a directory. MDB_NOLOCK turns
    // off LMDB's own lock file, which leaves the flock taken above as the guard against writers.
    rc = mdb_env_open(env_, path_, MDB_NOSUBDIR | MDB_NOLOCK | MDB_RDONLY, 0);
    if (rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH)
      return Fail("not an address file: no LMDB header of this version");
    if (rc != 0) return FailLmdb("cannot read the file", rc);
    // LMDB opened the file again by name: it must be the one locked.
    mdb_filehandle_t lmdb_fd;
    struct stat lst;
    // Device and inode together identify a file. Without this comparison the lock could be held on
    // one file while LMDB reads another that was renamed into its place.
    if (mdb_env_get_fd(env_, &lmdb_fd) != 0 || fstat(lmdb_fd, &lst) != 0 ||
        lst.st_dev != st.st_dev || lst.st_ino != st.st_ino)
      return Fail("the file was replaced while it was being opened");
    // Pages past the end of the file would fault when touched: refuse a short file.
    MDB_envinfo info;
    MDB_stat stat;
    if (mdb_env_info(env_, &info) != 0 || mdb_env_stat(env_, &stat) != 0)
      return Fail("cannot read the file's header");
    // Page numbers start at 0, hence the + 1: with a last page of 9 and 4096-byte pages the file
    // needs 10 * 4096 = 40960 bytes. A longer file is accepted.
    const std::uint64_t needed = (std::uint64_t{info.me_last_pgno} + 1) * stat.ms_psize;
    if (static_cast<std::uint64_t>(st.st_size) < needed) {
      return Fail("truncated: " + std::to_string(st.st_size) + " bytes, its pages need " +
                  std::to_string(needed));
    }
    // This one read transaction lasts for the whole check, so all stages see the same snapshot and
    // the pointers LMDB returns stay valid between them.
    if ((rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn_)) != 0) {
      txn_ = nullptr;
      return FailLmdb("cannot read the file", rc);
    }
    return true;
  }

  // One named database, with LMDB's default byte-wise order and no duplicate keys.
  bool OpenDatabase(const char* name, MDB_dbi* dbi) {
    int rc = mdb_dbi_open(txn_, name, 0, dbi);
    if (rc == MDB_NOTFOUND) return Fail(std::string("the database \"") + name + "\" is missing");
    if (rc == MDB_INCOMPATIBLE)
      return Fail(std::string("\"") + name + "\" is not a database of this format");
    if (rc != 0) return FailLmdb(name, rc);
    unsigned flags = 0;
    if ((rc = mdb_dbi_flags(txn_, *dbi, &flags)) != 0) return FailLmdb(name, rc);
    // The flags stored with a database change how its keys are ordered or whether duplicates are
    // allowed. Both the strict-order test in Walk and the exact lookups assume plain byte order
    // and unique keys.
    if (flags != 0)
      return Fail(std::string("the database \"") + name + "\" has flags of another format");
    return true;
  }

  // Calls `fn(key, value)` for every entry of `dbi` in key order while it answers true.
  // Keys must rise strictly: damaged pages that would send the walk back or round in
  // circles stop it with a problem. False when the walk did not reach the end.
  template <class Fn>
  bool Walk(MDB_dbi dbi, const std::string& name, Fn fn) {
    MDB_cursor* cursor = nullptr;
    int rc = mdb_cursor_open(txn_, dbi, &cursor);
    if (rc != 0) return FailLmdb(name.c_str(), rc);
    std::string previous;  // std::string orders bytes as unsigned, as LMDB does.
    // `first` exempts the opening entry from the order test, since there is no earlier key to
    // compare it with.
    bool first = true, complete = true;
    MDB_val k, v;
    for (rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      if (!first && !(previous < View(k))) {
        complete = Fail(name + ": out of order after " +
                        Quoted(reinterpret_cast<const Byte*>(previous.data()), previous.size()) +
                        ", its pages are damaged");
        break;
      }
      previous.assign(View(k));
      first = false;
      // A false answer ends the walk without a message from here, so `fn` must have recorded the
      // problem itself.
      if (!fn(k, v)) {
        complete = false;
        break;
      }
    }
    mdb_cursor_close(cursor);
    // MDB_NOTFOUND is the normal end, also for an empty database. After a break `rc` is still 0,
    // and testing `complete` first keeps that from being reported as a second, false error.
    if (complete && rc != MDB_NOTFOUND) return FailLmdb(name.c_str(), rc);
    return complete;
  }

  bool OpenDatabases() {
    // The main database names the others; anything else there is not of this format.
    MDB_dbi main;
    int rc = mdb_dbi_open(txn_, nullptr, 0, &main);
    if (rc != 0) return FailLmdb("cannot list the databases", rc);
    std::set<std::string_view> known = {kFormatDb, kRecordsDb};
    for (const IndexInfo& index : kIndexes) known.insert(index.db);
    // A stranger in the list is reported but does not stop the check, because the databases that
    // are needed may still be sound.
    bool listed = Walk(main, "the list of databases", [&](const MDB_val& k, const MDB_val&) {
      if (!known.count(View(k)))
        Problem("an unexpected database " + Quoted(Bytes(k), k.mv_size) + " beside the others");
      return true;
    });
    if (!listed) return false;

    bool ok = OpenDatabase(kFormatDb, &format_) && OpenDatabase(kRecordsDb, &records_);
    // Stops at the first database that cannot be opened, so one missing database is reported even
    // if several are.
    for (std::size_t i = 0; ok && i < kIndexes.size(); ++i)
      ok = OpenDatabase(kIndexes[i].db, &index_[i]);
    if (!ok) return false;
    MDB_stat stat;
    if ((rc = mdb_stat(txn_, records_, &stat)) != 0) return FailLmdb(kRecordsDb, rc);
    // These entry counts go into the result and also form the total for progress.
    result_.records = stat.ms_entries;
    for (std::size_t i = 0; i < kIndexes.size(); ++i) {
      if ((rc = mdb_stat(txn_, index_[i], &stat)) != 0) return FailLmdb(kIndexes[i].db, rc);
      result_.index_entries[i] = stat.ms_entries;
    }
    return true;
  }

  bool CheckFormat() {
    // Answers false for any lookup failure, so an absent mark and an unreadable one give the same
    // message.
    auto mark = [&](std::string_view name, MDB_val* value) {
      MDB_val k = Val(name.data(), name.size());
      return mdb_get(txn_, format_, &k, value) == 0;
    };
    MDB_val name, version, sequence;
    if (!mark(kNameKey, &name) || View(name) != kFormatName) {
      return Fail("the format mark does not name an address file (\"name\" is not \"" +
                  std::string(kFormatName) + "\")");
    }
    if (!mark(kVersionKey, &version) || View(version) != kFormatVersion) {
      return Fail("the format mark has another version (\"version\" is not \"" +
                  std::string(kFormatVersion) + "\")");
    }
    if (!mark(kSequenceKey, &sequence) || sequence.mv_size != kSeqSize)
      return Fail("the format mark has no 8-byte \"next-sequence\"");
    // Kept as the exclusive upper limit for the sequence numbers found in the records.
    next_sequence_ = get_big_endian64(Bytes(sequence));

    return Walk(format_, "the format mark", [&](const MDB_val& k, const MDB_val&) {
      std::string_view key = View(k);
      if (key != kNameKey && key != kVersionKey && key != kSequenceKey)
        Problem("an unexpected entry " + Quoted(Bytes(k), k.mv_size) + " in the format mark");
      return true;
    });
  }

  void CheckRecords() {
    bool end_marker = false;
    bool complete = Walk(records_, "the records", [&](const MDB_val& k, const MDB_val& v) {
      Tick();
      // Such a record is not added to the damaged set: index entries are only followed when they
      // hold an 8-byte number, so none can lead to it.
      if (k.mv_size != kNumberSize) {
        Problem("a record stored under " + Quoted(Bytes(k), k.mv_size) + ", not an 8-byte number");
        return true;
      }
      const Byte* number = Bytes(k);
      const std::string name = "record " + visible(number, kNumberSize);
      // The size test guards the reads that follow: 350 record bytes, 4 * 8 bytes of sequence
      // numbers and 4 of checksum make 386.
      if (v.mv_size != kStoredSize) {
        Problem(name + ": " + std::to_string(v.mv_size) + " bytes stored, not " +
                std::to_string(kStoredSize));
        damaged_.insert(std::string(View(k)));
        return true;
      }
      const Byte* stored = Bytes(v);
      std::uint32_t crc = 0;
      // The checksum is stored high byte first in bytes 382 to 385 and covers bytes 0 to 381, thus
      // the sequence numbers as well as the record.
      for (std::size_t i = 0; i < 4; ++i) crc = (crc << 8) | stored[kCrcOffset + i];
      if (crc != crc32c(stored, kCrcOffset)) {
        Problem(name + ": damaged, its checksum does not match its content");
        damaged_.insert(std::string(View(k)));
        return true;
      }
      // The record's own number is its first 8 bytes and must repeat the key it is stored under. A
      // mismatch marks the stored key as damaged, which is the number index entries would refer
      // to.
      if (std::memcmp(stored, number, kNumberSize) != 0) {
        Problem(name + ": holds the number " + visible(stored, kNumberSize));
        damaged_.insert(std::string(View(k)));
        return true;
      }
      if (AllBytes(number, kNumberSize, 0xFF)) {
        end_marker = true;
        if (!AllBytes(stored, kFileRecordSize, 0xFF))
          Problem("the end marker does not hold 350 bytes 0xFF");
      }
      // The end marker comes through here too, so it must have its entry in each index like any
      // other record.
      for (std::size_t i = 0; i < kIndexes.size(); ++i) CheckRecordInIndex(i, number, stored);
      return true;
    });
    // After a walk that broke off, the marker may simply not have been reached, so its absence is
    // reported only for a complete one.
    if (complete && !end_marker)
      Problem("the end marker (record number eight 0xFF bytes) is missing");
  }

  // The record must be found in the index under its own key bytes and sequence number.
  void CheckRecordInIndex(std::size_t i, const Byte* number, const Byte* stored) {
    const IndexInfo& index = kIndexes[i];
    Field f = key_field(index.key);
    const std::uint64_t seq = get_big_endian64(stored + kSeqOffset + i * kSeqSize);
    // Collected even when the checks below fail, so that CheckSequences sees the numbers of all
    // records that passed the checksum and number tests.
    sequences_[i].push_back(seq);
    Byte entry[kMaxKeyLength + kSeqSize];
    // Rebuilds the index key: the key field followed by the sequence number as stored. For key 5
    // (i = 3) that is bytes 116 to 124 and then bytes 374 to 381, 17 in all. With the high byte
    // first, byte order equals numeric order, so duplicates sort by sequence number.
    std::memcpy(entry, stored + f.offset, f.length);
    std::memcpy(entry + f.length, stored + kSeqOffset + i * kSeqSize, kSeqSize);
    const std::string name = "record " + visible(number, kNumberSize);
    // With a next number of 100, 99 passes and 100 is reported: a write could be given the same
    // number or a lower one and sort before this record.
    if (seq >= next_sequence_) {
      Problem(name + ": its sequence number " + std::to_string(seq) + " in " + IndexName(index) +
              " is not below the next one, " + std::to_string(next_sequence_) +
              ": later duplicates would not stand after it");
    }
    MDB_val k = Val(entry, f.length + kSeqSize), v;
    int rc = mdb_get(txn_, index_[i], &k, &v);
    if (rc == MDB_NOTFOUND) {
      Problem(name + ": not found under " + IndexName(index) + ", no index entry " +
              EntryName(index, entry));
    } else if (rc != 0) {
      FailLmdb(index.db, rc);
    } else if (v.mv_size != kNumberSize || std::memcmp(v.mv_data, number, kNumberSize) != 0) {
      Problem(name + ": its entry " + EntryName(index, entry) + " in " + IndexName(index) +
              " leads to record " + visible(Bytes(v), v.mv_size));
    }
  }

  // Every entry must lead to a record that has this key and this sequence number.
  void CheckIndex(std::size_t i) {
    const IndexInfo& index = kIndexes[i];
    Field f = key_field(index.key);
    const std::string where = "index of " + IndexName(index);
    Walk(index_[i], where, [&](const MDB_val& k, const MDB_val& v) {
      Tick();
      // Must come first, as the code below reads the key, the sequence number and the record
      // number at fixed places.
      if (k.mv_size != f.length + kSeqSize || v.mv_size != kNumberSize) {
        Problem(where + ": an entry " + Quoted(Bytes(k), k.mv_size) + " of another size");
        return true;
      }
      const std::string entry = "entry " + EntryName(index, Bytes(k));
      const std::string number = visible(Bytes(v), kNumberSize);
      if (damaged_.count(std::string(View(v)))) return true;  // Reported with the record.
      // The entry's value is the record number, which serves directly as the lookup key in the
      // records database.
      MDB_val rk = v, rv;
      int got = mdb_get(txn_, records_, &rk, &rv);
      if (got == MDB_NOTFOUND) {
        Problem(where + ": " + entry + " leads to record " + number + ", which is not in the file");
        return true;
      }
      // A lookup error ends the walk of this index only; Run goes on to the next one.
      if (got != 0) return FailLmdb(kRecordsDb, got);
      if (rv.mv_size != kStoredSize) return true;  // Reported with the record.
      const Byte* stored = Bytes(rv);
      if (std::memcmp(stored + f.offset, k.mv_data, f.length) != 0) {
        Problem(where + ": " + entry + " leads to record " + number + ", whose key is " +
                Quoted(stored + f.offset, f.length));
      } else if (get_big_endian64(stored + kSeqOffset + i * kSeqSize) !=
                 get_big_endian64(Bytes(k) + f.length)) {
        Problem(where + ": " + entry + " leads to record " + number + ", which stands there as #" +
                std::to_string(get_big_endian64(stored + kSeqOffset + i * kSeqSize)) +
                ": the order among its duplicates is not the order of writing");
      }
      return true;
    });
  }

  // Duplicates stand in the order of their sequence numbers: one number, one entry.
  void CheckSequences() {
    for (std::size_t i = 0; i < kIndexes.size(); ++i) {
      std::vector<std::uint64_t>& seqs = sequences_[i];
      std::sort(seqs.begin(), seqs.end());
      for (std::size_t j = 1; j < seqs.size(); ++j) {
        // After sorting, equal numbers are neighbours, and the look two places back reports each
        // shared number once: in 3, 5, 5, 5 the second 5 is reported and the third is skipped.
        if (seqs[j] == seqs[j - 1] && (j == 1 || seqs[j - 2] != seqs[j])) {
          Problem("index of " + IndexName(kIndexes[i]) + ": the sequence number " +
                  std::to_string(seqs[j]) + " is held by more than one record");
        }
      }
    }
  }

  const char* path_;
  // A reference, not a copy: the callback must outlive the Checker.
  const CheckProgress& progress_;
  KeyedFileCheck result_;
  int fd_ = -1;
  MDB_env* env_ = nullptr;
  MDB_txn* txn_ = nullptr;
  MDB_dbi format_ = 0;
  MDB_dbi records_ = 0;
  MDB_dbi index_[4] = {};
  std::uint64_t next_sequence_ = 0;
  std::set<std::string> damaged_;  // Numbers of records that cannot be trusted.
  std::vector<std::uint64_t> sequences_[4];
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace

KeyedFileCheck check_keyed_file(const char* path, const CheckProgress& progress) {
  // The temporary Checker is destroyed as this statement ends, so the transaction, the map and the
  // shared lock are released before the caller has the result.
  return Checker(path, progress).Run();
}

}  // namespace adr
