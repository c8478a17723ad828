// The consistency check, reading the LMDB databases of an address file directly, after
// the page check has passed every page LMDB will read. The format is that of format.h.

#include "storage/lmdb/consistency_check.h"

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

#include "records/big_endian.h"
#include "records/digits.h"
#include "records/file_record.h"
#include "records/layout.h"
#include "records/visible.h"
#include "storage/lmdb/file_open.h"
#include "storage/lmdb/format.h"

namespace adr {
namespace {

using namespace format;

constexpr std::size_t kNumberSize = rec::kNumber.length;

MDB_val Val(const void* data, std::size_t size) { return MDB_val{size, const_cast<void*>(data)}; }
std::string_view View(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }
const Byte* Bytes(const MDB_val& v) { return static_cast<const Byte*>(v.mv_data); }

std::string Quoted(const Byte* data, std::size_t size) { return "\"" + visible(data, size) + "\""; }
// An index entry as "key bytes" #sequence.
std::string EntryName(const IndexInfo& index, const Byte* entry) {
  Field f = key_field(index.key);
  return Quoted(entry, f.length) + " #" + std::to_string(get_big_endian64(entry + f.length));
}

class Checker {
 public:
  Checker(const char* path, const Progress& progress) : path_(path), progress_(progress) {}
  ~Checker() {
    if (txn_ != nullptr) mdb_txn_abort(txn_);
    if (env_ != nullptr) mdb_env_close(env_);
    table_.Close();
    file_.LetGo();  // Drops the shared lock, after LMDB has let go.
  }
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  KeyedFileCheck Run() {
    if (Open() && OpenDatabases() && CheckFormat()) {
      result_.readable = true;
      total_ = result_.records;
      for (std::uint64_t n : result_.index_entries) total_ += n;
      CheckRecords();
      for (std::size_t i = 0; i < kIndexes.size(); ++i) CheckIndex(i);
      CheckSequences();
      if (progress_) progress_(done_, total_);
    }
    return std::move(result_);
  }

 private:
  void Problem(std::string text) {
    ++result_.problem_count;
    if (result_.problems.size() < KeyedFileCheck::kMaxReported)
      result_.problems.push_back(std::move(text));
  }
  bool Fail(std::string text) {
    Problem(std::move(text));
    return false;
  }
  bool FailLmdb(const char* what, int rc) {
    return Fail(std::string(what) + ": " + mdb_strerror(rc));
  }
  void Tick() {
    if (progress_ && (++done_ & 1023) == 0) progress_(done_, total_);
  }

  bool Open() {
    // A reader beside updaters where the reader table allows it, as any reader. Where
    // this process has the file open already, the check's LMDB environment would close
    // its own descriptor of the lock file at the end, which drops every lock the process
    // holds there (POSIX locks are the process's): other processes would then take the
    // open file's reader slot for a dead one's and clear it. So it reads without the
    // table then, as a reader alone, which keeps updaters out.
    struct stat named;
    const bool in_this_process =
        stat(path_, &named) == 0 && held_in_this_process(FileId(named.st_dev, named.st_ino));
    // The table beside the real path, which every name of the file shares.
    const std::string real = real_path(path_);
    const bool table = !in_this_process && reader_table_usable(real.c_str());
    struct stat st;
    FileStatus status = file_.Hold(path_, OpenMode::kInput,
                                   table ? Sharing::kRead : Sharing::kReadAlone, nullptr, &st);
    if (status == FileStatus::Foreign()) return Fail("not a regular file");
    if (status == FileStatus::InUse()) {
      return Fail(table ? "in use by another process that has it open for creation or alone"
                  : in_this_process
                      ? "open for update in this process or another: close it first"
                      : "in use by another process that has it open for update or creation");
    }
    if (!status.ok()) return Fail("cannot open the file: " + status.reason());
    if (in_this_process != held_in_this_process(FileId(st.st_dev, st.st_ino)))
      return Fail("the file was replaced while it was being opened");
    if (st.st_size == 0) return Fail("empty file: not an address file");
    // LMDB is handed no page that the page check has not passed: the meta pages first,
    // then the trees of the snapshot the check will read.
    PageCheckResult pages = check_meta_pages(file_.fd(), static_cast<std::uint64_t>(st.st_size));
    if (pages.verdict == PageVerdict::kForeign)
      return Fail("not an address file: " + pages.problem);
    result_.opened = true;
    if (!pages.good()) return FailPages(pages);

    status = open_environment(real.c_str(), file_.fd(), st, 0,
                              MDB_NOSUBDIR | MDB_NOTLS | MDB_RDONLY | (table ? 0 : MDB_NOLOCK),
                              &table_, &env_);
    if (!status.ok()) return Fail("cannot read the file: " + status.reason());
    // One snapshot for the whole check: the walk's, kept by the transaction.
    for (int attempt = 0; attempt < 16; ++attempt) {
      if (int rc = begin_read(env_, &txn_); rc != 0) {
        if (txn_ != nullptr) mdb_txn_abort(txn_);
        txn_ = nullptr;
        return FailLmdb("cannot read the file", rc);
      }
      pages = walk_snapshot(file_.fd(), txn_);
      if (pages.verdict != PageVerdict::kGone) break;
      mdb_txn_reset(txn_);
    }
    if (!pages.good()) return FailPages(pages);
    return true;
  }

  // Every damaged page found, then what can be done: the entries on whole pages are there
  // for the salvage to find.
  bool FailPages(const PageCheckResult& pages) {
    if (pages.problems.empty()) Problem(pages.problem);
    for (const std::string& p : pages.problems) Problem(p);
    if (pages.verdict != PageVerdict::kDamaged) return false;
    if (result_.problems.size() == KeyedFileCheck::kMaxReported) result_.problems.pop_back();
    result_.problems.push_back("damaged; salvage may give the entries back (adr-dump --salvage)");
    return false;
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
    bool first = true, complete = true;
    MDB_val k, v;
    for (rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0;
         rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      if (!first && !(std::string_view(previous) < View(k))) {
        complete = Fail(name + ": out of order after " +
                        Quoted(reinterpret_cast<const Byte*>(previous.data()), previous.size()) +
                        ", its pages are damaged");
        break;
      }
      previous.assign(View(k));
      first = false;
      if (!fn(k, v)) {
        complete = false;
        break;
      }
    }
    mdb_cursor_close(cursor);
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
    bool listed = Walk(main, "the list of databases", [&](const MDB_val& k, const MDB_val&) {
      if (!known.count(View(k)))
        Problem("an unexpected database " + Quoted(Bytes(k), k.mv_size) + " beside the others");
      return true;
    });
    if (!listed) return false;

    bool ok = OpenDatabase(kFormatDb, &format_) && OpenDatabase(kRecordsDb, &records_);
    for (std::size_t i = 0; ok && i < kIndexes.size(); ++i)
      ok = OpenDatabase(kIndexes[i].db, &index_[i]);
    if (!ok) return false;
    MDB_stat stat;
    if ((rc = mdb_stat(txn_, records_, &stat)) != 0) return FailLmdb(kRecordsDb, rc);
    result_.records = stat.ms_entries;
    for (std::size_t i = 0; i < kIndexes.size(); ++i) {
      if ((rc = mdb_stat(txn_, index_[i], &stat)) != 0) return FailLmdb(kIndexes[i].db, rc);
      result_.index_entries[i] = stat.ms_entries;
    }
    return true;
  }

  bool CheckFormat() {
    switch (read_format_mark(txn_, format_, &next_sequence_, &version_)) {
      case FormatMark::kGood:
        break;
      case FormatMark::kWrongName:
        return Fail("the format mark does not name an address file (\"name\" is not \"" +
                    std::string(kFormatName) + "\")");
      case FormatMark::kWrongVersion:
        return Fail("the format mark has another version (\"version\" is not \"" +
                    std::string(1, version_mark(kOldestVersion)) + "\" to \"" +
                    std::string(1, version_mark(kFormatVersion)) + "\")");
      case FormatMark::kNoSequence:
        return Fail("the format mark has no 8-byte \"next-sequence\"");
    }

    return Walk(format_, "the format mark", [&](const MDB_val& k, const MDB_val& v) {
      std::string_view key = View(k);
      if (key == kClosedAtKey && v.mv_size != kSeqSize) {
        Problem("the clean mark \"closed-at\" is not 8 bytes");
      } else if (key != kNameKey && key != kVersionKey && key != kSequenceKey &&
                 key != kClosedAtKey) {
        Problem("an unexpected entry " + Quoted(Bytes(k), k.mv_size) + " in the format mark");
      }
      return true;
    });
  }

  void CheckRecords() {
    bool end_marker = false;
    bool complete = Walk(records_, "the records", [&](const MDB_val& k, const MDB_val& v) {
      Tick();
      if (k.mv_size != kNumberSize) {
        Problem("a record stored under " + Quoted(Bytes(k), k.mv_size) + ", not an 8-byte number");
        return true;
      }
      const Byte* number = Bytes(k);
      const std::string name = "record " + visible(number, kNumberSize);
      const Byte* stored = nullptr;
      const StoredCheck damage =
          decode_stored(Bytes(v), v.mv_size, number, version_, &expanded_, &stored);
      if (damage == StoredCheck::kWrongSize) {
        Problem(name + ": " + std::to_string(v.mv_size) + " bytes stored, not " +
                std::to_string(stored_value_size(number, version_)));
      } else if (damage == StoredCheck::kWrongChecksum) {
        Problem(name + ": damaged, its checksum does not match its content");
      } else if (damage == StoredCheck::kWrongNumber) {
        Problem(name + ": holds the number " + visible(Bytes(v), kNumberSize));
      }
      if (damage != StoredCheck::kGood) {
        damaged_.insert(std::string(View(k)));
        return true;
      }
      if (is_end_marker_number(number)) {
        end_marker = true;
        if (!is_end_marker(stored)) Problem("the end marker does not hold 350 bytes 0xFF");
      }
      for (std::size_t i = 0; i < kIndexes.size(); ++i) CheckRecordInIndex(i, number, stored);
      return true;
    });
    if (complete && !end_marker)
      Problem("the end marker (record number eight 0xFF bytes) is missing");
  }

  // The record must be found in the index under its own key bytes and sequence number.
  void CheckRecordInIndex(std::size_t i, const Byte* number, const Byte* stored) {
    const IndexInfo& index = kIndexes[i];
    Field f = key_field(index.key);
    const std::uint64_t seq = stored_seq(stored, static_cast<int>(i), version_);
    sequences_[i].push_back(seq);
    Byte entry[kMaxKeyLength + kSeqSize];
    std::memcpy(entry, stored + f.offset, f.length);
    put_big_endian64(seq, entry + f.length);
    const std::string name = "record " + visible(number, kNumberSize);
    if (seq >= next_sequence_) {
      Problem(name + ": its sequence number " + std::to_string(seq) + " in " + key_name(index.key) +
              " is not below the next one, " + std::to_string(next_sequence_) +
              ": later duplicates would not stand after it");
    }
    MDB_val k = Val(entry, f.length + kSeqSize), v;
    int rc = mdb_get(txn_, index_[i], &k, &v);
    if (rc == MDB_NOTFOUND) {
      Problem(name + ": not found under " + key_name(index.key) + ", no index entry " +
              EntryName(index, entry));
    } else if (rc != 0) {
      FailLmdb(index.db, rc);
    } else if (v.mv_size != kNumberSize || std::memcmp(v.mv_data, number, kNumberSize) != 0) {
      Problem(name + ": its entry " + EntryName(index, entry) + " in " + key_name(index.key) +
              " leads to record " + visible(Bytes(v), v.mv_size));
    }
  }

  // Every entry must lead to a record that has this key and this sequence number.
  void CheckIndex(std::size_t i) {
    const IndexInfo& index = kIndexes[i];
    Field f = key_field(index.key);
    const std::string where = "index of " + std::string(key_name(index.key));
    Walk(index_[i], where, [&](const MDB_val& k, const MDB_val& v) {
      Tick();
      if (k.mv_size != f.length + kSeqSize || v.mv_size != kNumberSize) {
        Problem(where + ": an entry " + Quoted(Bytes(k), k.mv_size) + " of another size");
        return true;
      }
      const std::string entry = "entry " + EntryName(index, Bytes(k));
      const std::string number = visible(Bytes(v), kNumberSize);
      if (damaged_.count(std::string(View(v)))) return true;  // Reported with the record.
      MDB_val rk = v, rv;
      int got = mdb_get(txn_, records_, &rk, &rv);
      if (got == MDB_NOTFOUND) {
        Problem(where + ": " + entry + " leads to record " + number + ", which is not in the file");
        return true;
      }
      if (got != 0) return FailLmdb(kRecordsDb, got);
      const Byte* stored = nullptr;
      if (decode_stored(Bytes(rv), rv.mv_size, Bytes(v), version_, &expanded_, &stored) !=
          StoredCheck::kGood)
        return true;  // Reported with the record.
      if (std::memcmp(stored + f.offset, k.mv_data, f.length) != 0) {
        Problem(where + ": " + entry + " leads to record " + number + ", whose key is " +
                Quoted(stored + f.offset, f.length));
      } else if (stored_seq(stored, static_cast<int>(i), version_) !=
                 get_big_endian64(Bytes(k) + f.length)) {
        Problem(where + ": " + entry + " leads to record " + number + ", which stands there as #" +
                std::to_string(stored_seq(stored, static_cast<int>(i), version_)) +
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
        if (seqs[j] == seqs[j - 1] && (j == 1 || seqs[j - 2] != seqs[j])) {
          Problem("index of " + std::string(key_name(kIndexes[i].key)) + ": the sequence number " +
                  std::to_string(seqs[j]) + " is held by more than one record");
        }
      }
    }
  }

  const char* path_;
  const Progress& progress_;
  KeyedFileCheck result_;
  HeldFile file_;
  TableFile table_;  // Closed after the environment, before the file.
  MDB_env* env_ = nullptr;
  MDB_txn* txn_ = nullptr;
  MDB_dbi format_ = 0;
  MDB_dbi records_ = 0;
  MDB_dbi index_[kAltKeyCount] = {};
  std::uint64_t next_sequence_ = 0;
  int version_ = kFormatVersion;
  StoredBuffer expanded_{};        // The end marker's full view, where its value is compact.
  std::set<std::string> damaged_;  // Numbers of records that cannot be trusted.
  std::vector<std::uint64_t> sequences_[kAltKeyCount];
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace

KeyedFileCheck check_keyed_file(const char* path, const Progress& progress) {
  // By the name the keyed file maps it: the check takes its slot in the same reader table.
  const std::string real = real_path(path);
  return Checker(real.c_str(), progress).Run();
}

}  // namespace adr
