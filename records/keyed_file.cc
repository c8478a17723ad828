// The keyed file on LMDB.
//
// On-disk format. The file at `path` is one LMDB environment (MDB_NOSUBDIR, MDB_NOLOCK:
// no lock file beside it) holding six named databases, all with LMDB's default byte-wise
// key order (memcmp, then length), which for keys of one length is unsigned-byte order:
//
//   "format"   "name"          -> "ADR-KEYED-FILE"
//              "version"       -> "1"
//              "next-sequence" -> 8-byte big-endian counter, the sequence number the
//                                 next new index entry takes; it only grows.
//   "records"  record number (bytes 0..7, 8 bytes) -> stored record, 386 bytes:
//                0..349    the record
//                350..381  for keys 2, 3, 4, 5 in turn, the 8-byte big-endian sequence
//                          number of the record's entry in that key's index
//                382..385  CRC-32C of bytes 0..381, big-endian
//   "key2".."key5"  key bytes (10, 10, 10, 9) ++ 8-byte big-endian sequence number
//                   -> record number (8 bytes)
//
// The records database is the index of key 1. An index entry's sequence number is taken
// from the counter when the record is written, and again when a rewrite changes that key,
// so duplicates stand in the order their key values were given. A rewrite or delete
// finds its old index entries directly from the key bytes and the stored sequence number.
// A stored record whose CRC, length or number does not check answers "30" and is never
// returned.
//
// The position is kept as the bytes of an index entry, not as a cursor, and every call
// seeks afresh with MDB_SET_RANGE; changes between calls cannot invalidate it. A read
// next (previous) must find an entry after (before) the position, else it answers "30":
// a damaged tree cannot make a walk go round for ever.
//
// Opening an existing file checks LMDB's two meta pages (magic, version, page size, last
// page and roots within the file's size) before LMDB maps it, then the "format" marks;
// anything else is "39" and the file is left as it was. Between the two it walks every
// page of the trees LMDB will use (see the page check below): LMDB trusts its pages, and
// damage to one would crash the process or lose entries silently; damage found is "30".
// That costs one read of the file's used pages at each open.
//
// Crash semantics: each write, rewrite and delete commits its own transaction before it
// returns, with MDB_NOSYNC: committed pages are in the OS page cache, so killing the
// process loses nothing acknowledged; close syncs data and meta to disk.
//
// Locking: flock() on a descriptor of our own (shared for input, exclusive otherwise)
// keeps other processes out; a process-wide registry of (st_dev, st_ino) keeps a second
// KeyedFile of this process out, which flock alone would let share a lock.

#include "records/keyed_file.h"

#include <errno.h>
#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "records/crc32c.h"
#include "records/digits.h"
#include "records/file_record.h"
#include "records/keyed_file_format.h"

namespace adr {
namespace {

using namespace format;

constexpr std::size_t kNumberSize = rec::kNumber.length;
constexpr std::size_t kMaxEntrySize = kMaxKeyLength + kSeqSize;

// MDB_WRITEMAP: a commit changes the mapped file pages in place, with no write system
// call per page; the file is then as long as the map, so the map starts at the file's
// size (a new file: kMapStep) and grows by kMapStep or a sixteenth, whichever is more,
// whenever a write finds it full; a successful close cuts the file back to the pages in
// use. MDB_NOSYNC: a commit reaches the OS page cache, not the disk (close syncs).
// MDB_NORDAHEAD: a fault on a new page of the map reads (zeroes) that page alone.
// MDB_NOTLS: the read transaction is not tied to the thread that made it. A file opened
// for input is mapped read-only (LMDB leaves out MDB_WRITEMAP there).
constexpr std::size_t kMapStep = std::size_t{1} << 20;
constexpr unsigned kEnvFlags =
    MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOSYNC | MDB_NOTLS | MDB_WRITEMAP | MDB_NORDAHEAD;

std::size_t NextMapSize(std::size_t size) {
  std::size_t step = size / 16 > kMapStep ? size / 16 : kMapStep;
  return (size + step + 4095) & ~std::size_t{4095};
}

// ---- Byte helpers -------------------------------------------------------------------

// Index 0..3 of keys 2..5 among the alternate keys.
int AltIndex(KeyNumber key) { return static_cast<int>(key) - 2; }
KeyNumber AltKey(int alt) { return static_cast<KeyNumber>(alt + 2); }
bool ValidKey(KeyNumber key) {
  int k = static_cast<int>(key);
  return k >= 1 && k <= kKeyCount;
}

MDB_val Val(const void* data, std::size_t size) { return MDB_val{size, const_cast<void*>(data)}; }

// LMDB's default key order: bytes as unsigned, then the shorter first.
int Compare(const MDB_val& a, const MDB_val& b) {
  std::size_t n = a.mv_size < b.mv_size ? a.mv_size : b.mv_size;
  int c = n == 0 ? 0 : std::memcmp(a.mv_data, b.mv_data, n);
  if (c != 0) return c;
  return a.mv_size < b.mv_size ? -1 : a.mv_size > b.mv_size ? 1 : 0;
}

// Adds (k, v), a key not present yet, so that pages stay full where entries arrive in
// rising order. LMDB splits a full page in the middle unless it appends; every new record,
// and every loader-shaped key, lands last or just before the last entry (the end marker's),
// so such an entry is appended, after taking the last entry out and before appending it
// again behind. Anywhere else it is an ordinary insert. MDB_KEYEXIST when k is present.
int PutPacked(MDB_txn* txn, MDB_dbi dbi, MDB_val k, MDB_val v) {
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

// An index entry: the key bytes followed by a big-endian sequence number (keys 2-5), or
// the record number alone (key 1).
struct Entry {
  std::array<Byte, kMaxEntrySize> bytes{};
  std::size_t size = 0;

  void Assign(const MDB_val& v) {
    size = v.mv_size <= bytes.size() ? v.mv_size : bytes.size();
    std::memcpy(bytes.data(), v.mv_data, size);
  }
  bool Equals(const MDB_val& v) const {
    return v.mv_size == size && std::memcmp(v.mv_data, bytes.data(), size) == 0;
  }
  MDB_val val() const { return Val(bytes.data(), size); }
};

Entry IndexEntry(KeyNumber key, const Byte* record, std::uint64_t seq) {
  Field f = key_field(key);
  Entry e;
  std::memcpy(e.bytes.data(), record + f.offset, f.length);
  put_big_endian64(seq, e.bytes.data() + f.length);
  e.size = f.length + kSeqSize;
  return e;
}

// Whether `v`, as it lies in the map, is an undamaged stored record with number `number`.
bool Intact(const MDB_val& v, const Byte* number) {
  if (v.mv_size != kStoredSize) return false;
  const Byte* bytes = static_cast<const Byte*>(v.mv_data);
  std::uint32_t crc = 0;
  for (int i = 0; i < 4; ++i) crc = (crc << 8) | bytes[kCrcOffset + i];
  return crc == crc32c(bytes, kCrcOffset) && std::memcmp(bytes, number, kNumberSize) == 0;
}

// A stored record: the value of the records database.
struct Stored {
  std::array<Byte, kStoredSize> bytes{};

  const Byte* record() const { return bytes.data(); }
  std::uint64_t seq(int alt) const {
    return get_big_endian64(bytes.data() + kSeqOffset + alt * kSeqSize);
  }
  void Build(const Byte* record, const std::uint64_t (&seqs)[kAltKeyCount]) {
    std::memcpy(bytes.data(), record, kFileRecordSize);
    for (int alt = 0; alt < kAltKeyCount; ++alt)
      put_big_endian64(seqs[alt], bytes.data() + kSeqOffset + alt * kSeqSize);
    std::uint32_t crc = crc32c(bytes.data(), kCrcOffset);
    for (int i = 0; i < 4; ++i) bytes[kCrcOffset + i] = static_cast<Byte>(crc >> (24 - 8 * i));
  }
  // Copies `v` in and checks it is an undamaged record with number `number`.
  bool Load(const MDB_val& v, const Byte* number) {
    if (!Intact(v, number)) return false;
    std::memcpy(bytes.data(), v.mv_data, kStoredSize);
    return true;
  }
};

// ---- Header check -------------------------------------------------------------------

// LMDB's meta pages (data format version 1, 64-bit build), the first two pages of the
// file. Read here to refuse a file that is not an LMDB environment, or one too short for
// the pages its meta names, before LMDB maps it: mapped pages past the end of a short
// file would fault (SIGBUS) on first touch.
namespace lmdb_meta {
constexpr std::size_t kPageFlags = 10;  // uint16 in the page header
constexpr std::uint16_t kPageIsMeta = 0x08;
constexpr std::size_t kMagic = 16;     // uint32
constexpr std::size_t kVersion = 20;   // uint32
constexpr std::size_t kPageSize = 40;  // uint32: the free DB's md_pad
constexpr std::size_t kFreeRoot = 80;  // pgno_t
constexpr std::size_t kMainRoot = 128;
constexpr std::size_t kLastPage = 136;
constexpr std::size_t kSize = 152;
constexpr std::uint32_t kMagicValue = 0xBEEFC0DE;
constexpr std::uint32_t kVersionValue = 1;
constexpr std::uint64_t kInvalidPage = ~std::uint64_t{0};
}  // namespace lmdb_meta
static_assert(sizeof(std::size_t) == 8, "the meta page offsets are those of a 64-bit LMDB");

template <class T>
T Native(const Byte* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

enum class HeaderCheck { kGood, kForeign, kDamaged, kIoError };

bool ReadFully(int fd, Byte* buf, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = pread(fd, buf, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

HeaderCheck CheckHeader(int fd, std::uint64_t file_size) {
  using namespace lmdb_meta;
  Byte meta[2][kSize];
  std::uint64_t page_size = 0;
  for (int i = 0; i < 2; ++i) {
    std::uint64_t offset = i * page_size;
    if (file_size < offset + kSize) return HeaderCheck::kForeign;
    if (!ReadFully(fd, meta[i], kSize, static_cast<off_t>(offset))) return HeaderCheck::kIoError;
    const Byte* m = meta[i];
    if (Native<std::uint64_t>(m) != static_cast<std::uint64_t>(i) ||
        !(Native<std::uint16_t>(m + kPageFlags) & kPageIsMeta) ||
        Native<std::uint32_t>(m + kMagic) != kMagicValue ||
        Native<std::uint32_t>(m + kVersion) != kVersionValue)
      return HeaderCheck::kForeign;
    std::uint32_t ps = Native<std::uint32_t>(m + kPageSize);
    if (ps < 512 || ps > 65536 || (ps & (ps - 1)) != 0) return HeaderCheck::kForeign;
    if (i == 1 && ps != page_size) return HeaderCheck::kForeign;
    page_size = ps;
  }
  // LMDB takes the meta with the larger transaction id; both must fit the file.
  for (const Byte* m : {meta[0], meta[1]}) {
    std::uint64_t last = Native<std::uint64_t>(m + kLastPage);
    std::uint64_t pages = file_size / page_size;
    if (last < 1 || last >= pages) return HeaderCheck::kForeign;
    for (std::size_t root : {kFreeRoot, kMainRoot}) {
      std::uint64_t r = Native<std::uint64_t>(m + root);
      if (r != kInvalidPage && (r < 2 || r > last)) return HeaderCheck::kForeign;
    }
  }
  return HeaderCheck::kGood;
}

// ---- Page check ------------------------------------------------------------------------

// LMDB trusts every page it reads: a damaged offset, size or page number sends it outside
// the page or past the end of the file (SIGSEGV, SIGBUS), into one of its assertions, or,
// through a damaged free list, into writing over pages in use. So before LMDB maps an
// existing file, open walks, on a read-only mapping of its own, every tree of the meta
// page LMDB will use (the one with the larger transaction id), and checks each page it
// reaches and each page number the free list holds against LMDB's data format 1. One pass
// over the file's used pages; damage found is "30".
namespace lmdb_page {
constexpr std::size_t kHeader = 16;  // pgno 8, pad 2, flags 2, lower 2 and upper 2
constexpr std::size_t kFlags = 10;
constexpr std::size_t kLower = 12;
constexpr std::size_t kUpper = 14;
constexpr std::size_t kOverflowCount = 12;  // uint32, in place of lower and upper
constexpr std::uint16_t kBranch = 0x01;
constexpr std::uint16_t kLeaf = 0x02;
constexpr std::uint16_t kOverflow = 0x04;
constexpr std::size_t kNode = 8;  // lo 2, hi 2, flags 2, key size 2
constexpr std::uint16_t kBigData = 0x01;
constexpr std::uint16_t kSubData = 0x02;
constexpr std::size_t kDb = 48;  // A database record: pad 4, flags 2, depth 2, ..., root 8
constexpr std::size_t kDbFlags = 4;
constexpr std::size_t kDbDepth = 6;
constexpr std::size_t kDbBranchPages = 8;  // Then leaf pages, overflow pages, entries.
constexpr std::size_t kDbRoot = 40;
constexpr std::size_t kFreeDb = 40;  // The two database records in a meta page.
constexpr std::size_t kMainDb = 88;
constexpr std::size_t kTxnId = 144;
constexpr int kMaxDepth = 32;  // LMDB's cursor stack
}  // namespace lmdb_page

class PageCheck {
 public:
  PageCheck(const Byte* map, std::uint64_t last_page, std::size_t page_size)
      : map_(map), last_(last_page), size_(page_size), used_(last_page + 1, false) {}

  bool Run(const Byte* meta) {
    using namespace lmdb_page;
    // The main database's flags choose its key order; ours are LMDB's default.
    if (Native<std::uint16_t>(meta + kMainDb + kDbFlags) != 0)
      return false;
    if (!Tree(meta + kFreeDb, Kind::kFreeList) || !Tree(meta + kMainDb, Kind::kMain)) return false;
    // A free page must be in no tree and listed once, or LMDB would hand it out twice.
    for (std::uint64_t p : free_)
      if (!Claim(p, 1)) return false;
    return true;
  }

 private:
  enum class Kind { kFreeList, kMain, kNamed };

  // Marks pages first .. first + count - 1 as used; false when one is outside the pages
  // LMDB has written (0 and 1 are the metas) or used already.
  bool Claim(std::uint64_t first, std::uint64_t count) {
    if (first < 2 || count == 0 || first > last_ || count > last_ + 1 - first) return false;
    for (std::uint64_t p = first; p < first + count; ++p) {
      if (used_[p]) return false;
      used_[p] = true;
    }
    return true;
  }

  const Byte* Page(std::uint64_t pgno) const { return map_ + pgno * size_; }

  // A database record: its flags (0 for ours), depth and root.
  bool Tree(const Byte* db, Kind kind) {
    using namespace lmdb_page;
    if (kind == Kind::kNamed && Native<std::uint16_t>(db + kDbFlags) != 0) return false;
    std::uint16_t depth = Native<std::uint16_t>(db + kDbDepth);
    std::uint64_t root = Native<std::uint64_t>(db + kDbRoot);
    std::uint64_t recorded[4];  // Branch, leaf and overflow pages, entries.
    for (int i = 0; i < 4; ++i) recorded[i] = Native<std::uint64_t>(db + kDbBranchPages + 8 * i);
    if (root == lmdb_meta::kInvalidPage)
      return depth == 0 && recorded[0] == 0 && recorded[1] == 0 && recorded[2] == 0 && recorded[3] == 0;
    if (depth < 1 || depth > kMaxDepth) return false;
    // The counts the database record keeps must be those found: a damaged page that
    // claims fewer entries would otherwise lose them without a trace.
    std::uint64_t counted[4] = {};
    std::swap(counts_, counted);
    bool good = Node(root, 1, depth, kind);
    std::swap(counts_, counted);
    return good && std::equal(counted, counted + 4, recorded);
  }

  // Page `pgno` at `level` (1 = the root) of a tree `depth` levels deep: branch pages
  // above the last level, leaf pages on it.
  bool Node(std::uint64_t pgno, int level, int depth, Kind kind) {
    using namespace lmdb_page;
    if (!Claim(pgno, 1)) return false;
    const Byte* p = Page(pgno);
    const bool leaf = level == depth;
    std::uint16_t lower = Native<std::uint16_t>(p + kLower);
    std::uint16_t upper = Native<std::uint16_t>(p + kUpper);
    if (Native<std::uint64_t>(p) != pgno || Native<std::uint16_t>(p + kFlags) != (leaf ? kLeaf : kBranch) ||
        lower < kHeader || (lower - kHeader) % 2 != 0 || lower > upper || upper > size_)
      return false;
    const std::size_t n = (lower - kHeader) / 2;
    ++counts_[leaf ? 1 : 0];
    if (leaf) counts_[3] += n;
    if (n == 0 && !(leaf && level == 1)) return false;
    MDB_val previous{0, nullptr};
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t at = Native<std::uint16_t>(p + kHeader + 2 * i);
      if (at < upper || at + kNode > size_) return false;
      const Byte* node = p + at;
      std::uint64_t lo = Native<std::uint16_t>(node) | std::uint64_t{Native<std::uint16_t>(node + 2)} << 16;
      std::uint16_t flags = Native<std::uint16_t>(node + 4);
      std::size_t key_size = Native<std::uint16_t>(node + 6);
      if (at + kNode + key_size > size_) return false;
      MDB_val key = Val(node + kNode, key_size);
      // Keys rise within a page (the first key of a branch page is empty and not compared).
      if (kind != Kind::kFreeList && (leaf || i > 1) && Compare(previous, key) >= 0) return false;
      previous = key;
      const Byte* data = node + kNode + key_size;
      std::size_t room = size_ - (at + kNode + key_size);
      if (!leaf) {
        if (!Node(lo | std::uint64_t{flags} << 32, level + 1, depth, kind)) return false;
        continue;
      }
      std::uint64_t data_size = lo;
      if (flags == kBigData) {
        // The value lies on overflow pages: their count must cover it.
        if (room < 8) return false;
        std::uint64_t first = Native<std::uint64_t>(data);
        if (first < 2 || first > last_) return false;
        const Byte* ov = Page(first);
        std::uint64_t count = Native<std::uint32_t>(ov + kOverflowCount);
        if (Native<std::uint64_t>(ov) != first || Native<std::uint16_t>(ov + kFlags) != kOverflow ||
            !Claim(first, count) || count * size_ - kHeader < data_size)
          return false;
        counts_[2] += count;
        data = ov + kHeader;
      } else if (kind == Kind::kMain && flags == kSubData) {
        if (data_size != kDb || room < kDb || !Tree(data, Kind::kNamed)) return false;
        continue;
      } else if (flags != 0 || data_size > room) {
        return false;
      }
      if (kind == Kind::kFreeList) {
        // A list of page numbers: its length, then the numbers.
        if (key_size != 8 || data_size < 8 || data_size % 8 != 0) return false;
        std::uint64_t count = Native<std::uint64_t>(data);
        if (count != data_size / 8 - 1) return false;
        for (std::uint64_t j = 1; j <= count; ++j) free_.push_back(Native<std::uint64_t>(data + 8 * j));
      }
    }
    return true;
  }

  const Byte* map_;
  std::uint64_t last_;
  std::size_t size_;
  std::vector<bool> used_;
  std::vector<std::uint64_t> free_;
  std::uint64_t counts_[4] = {};  // Of the tree being walked, as in a database record.
};

// REQUIRES: CheckHeader found the header good.
HeaderCheck CheckPages(int fd, std::uint64_t file_size) {
  using namespace lmdb_meta;
  Byte meta[2][kSize];
  if (!ReadFully(fd, meta[0], kSize, 0)) return HeaderCheck::kIoError;
  std::size_t page_size = Native<std::uint32_t>(meta[0] + kPageSize);
  if (!ReadFully(fd, meta[1], kSize, static_cast<off_t>(page_size))) return HeaderCheck::kIoError;
  const Byte* m = Native<std::uint64_t>(meta[0] + lmdb_page::kTxnId) <
                          Native<std::uint64_t>(meta[1] + lmdb_page::kTxnId)
                      ? meta[1]
                      : meta[0];
  std::uint64_t last = Native<std::uint64_t>(m + kLastPage);
  std::size_t length = static_cast<std::size_t>((last + 1) * page_size);
  if (length > file_size) return HeaderCheck::kForeign;
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return HeaderCheck::kIoError;
  bool good = PageCheck(static_cast<const Byte*>(map), last, page_size).Run(m);
  munmap(map, length);
  return good ? HeaderCheck::kGood : HeaderCheck::kDamaged;
}

// ---- Process-wide registry of open files ----------------------------------------------

using FileId = std::pair<dev_t, ino_t>;

std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}
std::set<FileId>& Registry() {
  static std::set<FileId>* files = new std::set<FileId>;  // Never destroyed: no exit order.
  return *files;
}
bool Register(FileId id) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  return Registry().insert(id).second;
}
void Unregister(FileId id) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().erase(id);
}

}  // namespace

// ---- The open file --------------------------------------------------------------------

class KeyedFile::Impl {
 public:
  ~Impl() {
    if (is_open()) {
      FileStatus ignored = Close();  // A destructor has no one to report to.
      (void)ignored;
    }
  }

  bool is_open() const { return env_ != nullptr; }

  FileStatus Open(const char* path, OpenMode mode);
  FileStatus Close();
  FileStatus Read(AdrFileRecord& area);
  FileStatus Start(KeyNumber key, Relation relation, const AdrFileRecord& area);
  FileStatus Step(bool forward, AdrFileRecord& area);
  FileStatus Write(const AdrFileRecord& area);
  FileStatus Rewrite(const AdrFileRecord& area);
  FileStatus Remove(const AdrFileRecord& area);

 private:
  enum class Where { kBefore, kOn, kAfterEnd };
  // Before an entry (an empty one: before the first), on an entry, or after the last,
  // in the order of `key`.
  struct Position {
    KeyNumber key = KeyNumber::kNumber;
    Where where = Where::kBefore;
    Entry entry;
  };

  // The read transaction stays open from one call to the next, with a cursor per key,
  // so that a read next or previous steps on from the cursor the last call left on the
  // position instead of seeking it again. Only this process changes the file while it is
  // open (the lock keeps writers of other processes out), and every change ends the read
  // transaction first: no reader holds an old snapshot while a write transaction runs,
  // as LMDB without its lock table requires.
  bool BeginRead() {
    if (reading_) return true;
    if (mdb_txn_renew(read_txn_) != 0) return false;
    reading_ = true;
    renewed_ = 0;
    return true;
  }
  void EndRead() {
    if (reading_) mdb_txn_reset(read_txn_);
    reading_ = false;
    cursor_on_pos_ = false;
  }
  // The cursor of `key` in the read transaction; nullptr when LMDB fails.
  MDB_cursor* Cursor(KeyNumber key) {
    const int i = static_cast<int>(key) - 1;
    if (!(renewed_ & (1u << i))) {
      if (mdb_cursor_renew(read_txn_, cursors_[i]) != 0) return nullptr;
      renewed_ |= 1u << i;
    }
    return cursors_[i];
  }

  // Whether entry `k`, found for a read next (previous), lies after (before) the position
  // as it must. A damaged page can break LMDB's order; refusing to step back keeps every
  // walk finite.
  bool MovesOn(bool forward, const MDB_val& k) const {
    if (pos_.where == Where::kAfterEnd || pos_.entry.size == 0) return true;
    int c = Compare(k, pos_.entry.val());
    return forward ? (c > 0 || (c == 0 && pos_.where == Where::kBefore)) : c < 0;
  }
  // Makes the file at least `size` bytes long with all its blocks allocated, before the
  // map grows to that size (for a new file, just after LMDB has made it). With MDB_WRITEMAP the file must be as long as the map; LMDB would lengthen
  // it with ftruncate, leaving holes that a full disk turns into SIGBUS at the first
  // write to them, and when that ftruncate fails (a file size limit) LMDB is left with no
  // map at all, so the next call faults. Allocated here, a full disk is a failed write
  // ("30") with the map as it was.
  bool Reserve(std::size_t size) const {
    return posix_fallocate(fd_, 0, static_cast<off_t>(size)) == 0;
  }
  FileStatus OpenExisting(MDB_txn* txn);
  FileStatus CreateNew(MDB_txn* txn);
  void Release(off_t truncate_to = -1);
  MDB_dbi Dbi(KeyNumber key) const {
    return key == KeyNumber::kNumber ? records_ : index_[AltIndex(key)];
  }
  // Fetches the record numbered `number`; "23" when there is none, "30" when damaged.
  FileStatus Fetch(MDB_txn* txn, const Byte* number, Stored* out) const;
  // Finds the record that the entry (k, v) of `key`'s order stands for, checked, where
  // it lies in the map (valid until the transaction ends).
  FileStatus FetchEntry(MDB_txn* txn, KeyNumber key, const MDB_val& k, const MDB_val& v,
                        const Byte** out) const;
  // Runs `fn` in a write transaction and commits it if `fn` answers "00", retrying with a
  // larger map when LMDB finds the map full. `fn(txn, &status)` returns an LMDB code.
  template <class Fn>
  FileStatus Update(Fn fn);

  MDB_env* env_ = nullptr;
  MDB_txn* read_txn_ = nullptr;
  MDB_cursor* cursors_[kKeyCount] = {};
  bool reading_ = false;       // read_txn_ is live (renewed, not reset)
  unsigned renewed_ = 0;       // bit k - 1: the cursor of key k is renewed in it
  bool cursor_on_pos_ = false;  // the cursor of pos_.key stands on pos_.entry
  MDB_dbi format_ = 0;
  MDB_dbi records_ = 0;
  MDB_dbi index_[kAltKeyCount] = {};
  int fd_ = -1;
  FileId id_{};
  bool registered_ = false;
  OpenMode mode_ = OpenMode::kInput;
  std::uint64_t next_seq_ = 0;
  Position pos_;
};

FileStatus KeyedFile::Impl::Open(const char* path, OpenMode mode) {
  if (is_open()) return FileStatus::AlreadyOpen();
  if (path == nullptr) return FileStatus::IoError();
  if (mode != OpenMode::kOutput && mode != OpenMode::kInput && mode != OpenMode::kInputOutput)
    return FileStatus::Denied();
  const bool output = mode == OpenMode::kOutput;
  const bool input = mode == OpenMode::kInput;

  // O_NONBLOCK so that a FIFO at `path` cannot hang the open; cleared below.
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (input ? O_RDONLY : O_RDWR);
  if (output) flags |= O_CREAT;
  fd_ = ::open(path, flags, 0666);
  if (fd_ < 0) {
    switch (errno) {
      case ENOENT:
      case ENOTDIR:
        return output ? FileStatus::IoError() : FileStatus::Missing();
      case EACCES:
      case EPERM:
      case EROFS:
      case ETXTBSY:
        return FileStatus::Denied();
      case EISDIR:
        return output ? FileStatus::Denied() : FileStatus::Foreign();
      default:
        return FileStatus::IoError();
    }
  }
  FileStatus status = FileStatus::IoError();
  struct stat st;
  if (fcntl(fd_, F_SETFL, 0) != 0 || fstat(fd_, &st) != 0) {
    Release();
    return FileStatus::IoError();
  }
  if (!S_ISREG(st.st_mode)) {
    Release();
    return output ? FileStatus::Denied() : FileStatus::Foreign();
  }
  id_ = FileId(st.st_dev, st.st_ino);
  if (!Register(id_)) {
    Release();
    return FileStatus::InUse();
  }
  registered_ = true;
  if (flock(fd_, (input ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    status = errno == EWOULDBLOCK ? FileStatus::InUse() : FileStatus::IoError();
    Release();
    return status;
  }

  // Only now that the file is ours alone may output mode empty it.
  if (output) {
    if (ftruncate(fd_, 0) != 0) {
      Release();
      return FileStatus::IoError();
    }
  } else {
    HeaderCheck check = CheckHeader(fd_, static_cast<std::uint64_t>(st.st_size));
    if (check == HeaderCheck::kGood) check = CheckPages(fd_, static_cast<std::uint64_t>(st.st_size));
    switch (check) {
      case HeaderCheck::kGood:
        break;
      case HeaderCheck::kForeign:
        Release();
        return FileStatus::Foreign();
      case HeaderCheck::kDamaged:
      case HeaderCheck::kIoError:
        Release();
        return FileStatus::IoError();
    }
  }

  int rc = mdb_env_create(&env_);
  if (rc != 0) {
    env_ = nullptr;
    Release();
    return FileStatus::IoError();
  }
  rc = mdb_env_set_maxdbs(env_, 1 + 1 + kAltKeyCount);
  // An existing file keeps its size until a write needs more (and a file that turns out
  // not to be ours keeps its bytes).
  const std::size_t map_size = output ? kMapStep : static_cast<std::size_t>(st.st_size);
  if (rc == 0) rc = mdb_env_set_mapsize(env_, map_size);
  if (rc == 0) rc = mdb_env_open(env_, path, kEnvFlags | (input ? MDB_RDONLY : 0), 0666);
  if (rc == 0 && output && !Reserve(map_size)) rc = EIO;
  if (rc != 0) {
    Release();
    return rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH ? FileStatus::Foreign()
                                                           : FileStatus::IoError();
  }
  // LMDB opened `path` again by name: make sure it found the file we locked.
  mdb_filehandle_t lmdb_fd;
  struct stat lst;
  if (mdb_env_get_fd(env_, &lmdb_fd) != 0 || fstat(lmdb_fd, &lst) != 0 || lst.st_dev != st.st_dev ||
      lst.st_ino != st.st_ino) {
    Release();
    return FileStatus::IoError();
  }

  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(env_, nullptr, input ? MDB_RDONLY : 0, &txn);
  if (rc != 0) {
    Release();
    return FileStatus::IoError();
  }
  status = output ? CreateNew(txn) : OpenExisting(txn);
  if (!status.ok()) {
    mdb_txn_abort(txn);
  } else if (mdb_txn_commit(txn) != 0) {
    status = FileStatus::IoError();
  }
  // Now that the file is known to be ours, room for the first writes: they then need no
  // remap of a map that is full to the last page.
  if (status.ok() && mode == OpenMode::kInputOutput &&
      (!Reserve(NextMapSize(map_size)) || mdb_env_set_mapsize(env_, NextMapSize(map_size)) != 0))
    status = FileStatus::IoError();
  if (status.ok() && mdb_txn_begin(env_, nullptr, MDB_RDONLY, &read_txn_) != 0)
    status = FileStatus::IoError();
  for (int k = 1; status.ok() && k <= kKeyCount; ++k)
    if (mdb_cursor_open(read_txn_, Dbi(static_cast<KeyNumber>(k)), &cursors_[k - 1]) != 0)
      status = FileStatus::IoError();
  if (!status.ok()) {
    Release();
    return status;
  }
  mdb_txn_reset(read_txn_);
  reading_ = false;
  cursor_on_pos_ = false;
  mode_ = mode;
  pos_ = Position();
  return FileStatus::Ok();
}

FileStatus KeyedFile::Impl::CreateNew(MDB_txn* txn) {
  Byte seq[kSeqSize];
  put_big_endian64(next_seq_ = 0, seq);
  int rc = mdb_dbi_open(txn, kFormatDb, MDB_CREATE, &format_);
  if (rc == 0) rc = mdb_dbi_open(txn, kRecordsDb, MDB_CREATE, &records_);
  for (int alt = 0; rc == 0 && alt < kAltKeyCount; ++alt)
    rc = mdb_dbi_open(txn, kIndexDbs[alt], MDB_CREATE, &index_[alt]);
  const std::pair<const char*, MDB_val> marks[] = {
      {kNameKey, Val(kFormatName, sizeof kFormatName - 1)},
      {kVersionKey, Val(kFormatVersion, sizeof kFormatVersion - 1)},
      {kSequenceKey, Val(seq, sizeof seq)},
  };
  for (const auto& [name, value] : marks) {
    if (rc != 0) break;
    MDB_val k = Val(name, std::strlen(name));
    MDB_val v = value;
    rc = mdb_put(txn, format_, &k, &v, 0);
  }
  return rc == 0 ? FileStatus::Ok() : FileStatus::IoError();
}

FileStatus KeyedFile::Impl::OpenExisting(MDB_txn* txn) {
  // A database that is missing or of another kind means the file is not ours.
  auto open_db = [&](const char* name, MDB_dbi* dbi) {
    unsigned db_flags = 0;
    int rc = mdb_dbi_open(txn, name, 0, dbi);
    if (rc == 0) rc = mdb_dbi_flags(txn, *dbi, &db_flags);
    if (rc == MDB_NOTFOUND || rc == MDB_INCOMPATIBLE || (rc == 0 && db_flags != 0))
      return FileStatus::Foreign();
    return rc == 0 ? FileStatus::Ok() : FileStatus::IoError();
  };
  FileStatus status = open_db(kFormatDb, &format_);
  if (!status.ok()) return status;
  auto mark_is = [&](const char* name, const char* want) {
    MDB_val k = Val(name, std::strlen(name)), v;
    return mdb_get(txn, format_, &k, &v) == 0 && v.mv_size == std::strlen(want) &&
           std::memcmp(v.mv_data, want, v.mv_size) == 0;
  };
  if (!mark_is(kNameKey, kFormatName) || !mark_is(kVersionKey, kFormatVersion))
    return FileStatus::Foreign();
  MDB_val k = Val(kSequenceKey, sizeof kSequenceKey - 1), v;
  if (mdb_get(txn, format_, &k, &v) != 0 || v.mv_size != kSeqSize) return FileStatus::Foreign();
  next_seq_ = get_big_endian64(static_cast<const Byte*>(v.mv_data));
  if (!(status = open_db(kRecordsDb, &records_)).ok()) return status;
  for (int alt = 0; alt < kAltKeyCount; ++alt)
    if (!(status = open_db(kIndexDbs[alt], &index_[alt])).ok()) return status;
  return FileStatus::Ok();
}

// Undoes whatever part of an open has been done; with `truncate_to`, cuts the file to
// that length once LMDB has let go of it. Closing our descriptor drops the lock,
// after LMDB has let go of the file.
void KeyedFile::Impl::Release(off_t truncate_to) {
  for (MDB_cursor*& c : cursors_) {
    if (c != nullptr) mdb_cursor_close(c);
    c = nullptr;
  }
  if (read_txn_ != nullptr) mdb_txn_abort(read_txn_);
  read_txn_ = nullptr;
  reading_ = false;
  cursor_on_pos_ = false;
  if (env_ != nullptr) mdb_env_close(env_);
  env_ = nullptr;
  // The map's unused tail: no page past the last one in use is ever read. Left in place
  // if this fails; it is harmless there.
  if (truncate_to > 0 && fd_ >= 0 && ftruncate(fd_, truncate_to) != 0) truncate_to = -1;
  if (registered_) Unregister(id_);
  registered_ = false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FileStatus KeyedFile::Impl::Close() {
  if (!is_open()) return FileStatus::NotOpen();
  EndRead();
  // An input environment has nothing to flush (and LMDB refuses to sync a read-only one).
  int rc = 0;
  off_t in_use = -1;
  if (mode_ != OpenMode::kInput) {
    rc = mdb_env_sync(env_, 1);
    MDB_envinfo info;
    MDB_stat stat;
    if (rc == 0 && mdb_env_info(env_, &info) == 0 && mdb_env_stat(env_, &stat) == 0)
      in_use = static_cast<off_t>((info.me_last_pgno + 1) * stat.ms_psize);
  }
  Release(in_use);
  return rc == 0 ? FileStatus::Ok() : FileStatus::IoError();
}

FileStatus KeyedFile::Impl::Fetch(MDB_txn* txn, const Byte* number, Stored* out) const {
  MDB_val k = Val(number, kNumberSize), v;
  int rc = mdb_get(txn, records_, &k, &v);
  if (rc == MDB_NOTFOUND) return FileStatus::NotFound();
  if (rc != 0 || !out->Load(v, number)) return FileStatus::IoError();
  return FileStatus::Ok();
}

FileStatus KeyedFile::Impl::FetchEntry(MDB_txn* txn, KeyNumber key, const MDB_val& k,
                                       const MDB_val& v, const Byte** out) const {
  if (key == KeyNumber::kNumber) {
    if (k.mv_size != kNumberSize || !Intact(v, static_cast<const Byte*>(k.mv_data)))
      return FileStatus::IoError();
    *out = static_cast<const Byte*>(v.mv_data);
    return FileStatus::Ok();
  }
  // An index entry must lead to a record that has this key and this sequence number.
  Field f = key_field(key);
  if (k.mv_size != f.length + kSeqSize || v.mv_size != kNumberSize) return FileStatus::IoError();
  MDB_val rk = v, rv;
  if (mdb_get(txn, records_, &rk, &rv) != 0 || !Intact(rv, static_cast<const Byte*>(v.mv_data)))
    return FileStatus::IoError();
  const Byte* stored = static_cast<const Byte*>(rv.mv_data);
  const Byte* entry = static_cast<const Byte*>(k.mv_data);
  if (std::memcmp(stored + f.offset, entry, f.length) != 0 ||
      get_big_endian64(stored + kSeqOffset + AltIndex(key) * kSeqSize) !=
          get_big_endian64(entry + f.length))
    return FileStatus::IoError();
  *out = stored;
  return FileStatus::Ok();
}

FileStatus KeyedFile::Impl::Read(AdrFileRecord& area) {
  if (!is_open()) return FileStatus::ReadNotAllowed();
  MDB_cursor* cursor = nullptr;
  if (!BeginRead() || (cursor = Cursor(KeyNumber::kNumber)) == nullptr) return FileStatus::IoError();
  if (pos_.key == KeyNumber::kNumber) cursor_on_pos_ = false;  // The cursor moves.
  MDB_val k = Val(area.data(), kNumberSize), v;
  int rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_KEY);
  if (rc == MDB_NOTFOUND) return FileStatus::NotFound();
  if (rc != 0 || !Intact(v, area.data())) return FileStatus::IoError();
  pos_.key = KeyNumber::kNumber;
  pos_.where = Where::kOn;
  pos_.entry.Assign(Val(area.data(), kNumberSize));
  cursor_on_pos_ = true;
  std::memcpy(area.data(), v.mv_data, kFileRecordSize);
  return FileStatus::Ok();
}

FileStatus KeyedFile::Impl::Start(KeyNumber key, Relation relation, const AdrFileRecord& area) {
  if (!is_open()) return FileStatus::ReadNotAllowed();
  if (!ValidKey(key)) return FileStatus::NotFound();
  Field f = key_field(key);
  Byte probe[kMaxKeyLength];
  std::memcpy(probe, area.data() + f.offset, f.length);
  switch (relation) {
    case Relation::kEqual:
    case Relation::kNotLess:
      break;
    case Relation::kGreater: {
      // Greater than v is not less than v + 1; nothing is greater than all 0xFF.
      std::size_t i = f.length;
      while (i > 0 && probe[i - 1] == 0xFF) probe[--i] = 0;
      if (i == 0) return FileStatus::NotFound();
      ++probe[i - 1];
      break;
    }
    default:
      return FileStatus::NotFound();
  }
  MDB_cursor* cursor = nullptr;
  if (!BeginRead() || (cursor = Cursor(key)) == nullptr) return FileStatus::IoError();
  if (key == pos_.key) cursor_on_pos_ = false;  // The cursor moves.
  MDB_val k = Val(probe, f.length), v;
  int rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
  FileStatus status = FileStatus::Ok();
  if (rc == MDB_NOTFOUND) {
    status = FileStatus::NotFound();
  } else if (rc != 0 || k.mv_size < f.length || std::memcmp(k.mv_data, probe, f.length) < 0) {
    status = FileStatus::IoError();  // A damaged tree can send a seek below its target.
  } else if (relation == Relation::kEqual && std::memcmp(k.mv_data, probe, f.length) != 0) {
    status = FileStatus::NotFound();
  } else {
    pos_.key = key;
    pos_.where = Where::kBefore;
    pos_.entry.Assign(k);
    cursor_on_pos_ = true;
  }
  return status;
}

FileStatus KeyedFile::Impl::Step(bool forward, AdrFileRecord& area) {
  if (!is_open()) return FileStatus::ReadNotAllowed();
  if (forward && pos_.where == Where::kAfterEnd) return FileStatus::AtEnd();
  if (!forward && pos_.where == Where::kBefore && pos_.entry.size == 0) return FileStatus::AtEnd();
  MDB_cursor* cursor = nullptr;
  if (!BeginRead() || (cursor = Cursor(pos_.key)) == nullptr) return FileStatus::IoError();
  // Where the cursor still stands on the position, it steps from there; else the
  // position is sought again from its bytes.
  const bool on = cursor_on_pos_;
  cursor_on_pos_ = false;
  MDB_val k = pos_.entry.val(), v;
  int rc;
  if (forward) {
    if (pos_.entry.size == 0) {
      rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
    } else if (on) {
      rc = mdb_cursor_get(cursor, &k, &v, pos_.where == Where::kOn ? MDB_NEXT : MDB_GET_CURRENT);
    } else {
      rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
      if (rc == 0 && pos_.where == Where::kOn && pos_.entry.Equals(k))
        rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
    }
  } else if (pos_.where == Where::kAfterEnd) {
    rc = mdb_cursor_get(cursor, &k, &v, MDB_LAST);
  } else if (on) {
    rc = mdb_cursor_get(cursor, &k, &v, MDB_PREV);
  } else {
    // The entry before E, whether the file stands on E or just before it.
    rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
    if (rc == 0) {
      rc = mdb_cursor_get(cursor, &k, &v, MDB_PREV);
    } else if (rc == MDB_NOTFOUND) {
      rc = mdb_cursor_get(cursor, &k, &v, MDB_LAST);
    }
  }
  FileStatus status = FileStatus::Ok();
  const Byte* found = nullptr;
  if (rc == MDB_NOTFOUND) {
    status = FileStatus::AtEnd();
    pos_.where = forward ? Where::kAfterEnd : Where::kBefore;
    pos_.entry.size = 0;
  } else if (rc != 0 || !MovesOn(forward, k)) {
    status = FileStatus::IoError();
  } else if ((status = FetchEntry(read_txn_, pos_.key, k, v, &found)).ok()) {
    pos_.where = Where::kOn;
    pos_.entry.Assign(k);
    cursor_on_pos_ = true;
    std::memcpy(area.data(), found, kFileRecordSize);
  }
  return status;
}

template <class Fn>
FileStatus KeyedFile::Impl::Update(Fn fn) {
  EndRead();
  for (;;) {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) return FileStatus::IoError();
    FileStatus status = FileStatus::Ok();
    int rc = fn(txn, &status);
    if (rc == 0 && status.ok()) {
      rc = mdb_txn_commit(txn);
    } else {
      mdb_txn_abort(txn);
    }
    if (rc == MDB_MAP_FULL) {
      // Nothing was written; enlarge the map (and with it the file) and do it again.
      MDB_envinfo info;
      if (mdb_env_info(env_, &info) != 0 || !Reserve(NextMapSize(info.me_mapsize)) ||
          mdb_env_set_mapsize(env_, NextMapSize(info.me_mapsize)) != 0)
        return FileStatus::IoError();
      continue;
    }
    return rc == 0 ? status : FileStatus::IoError();
  }
}

FileStatus KeyedFile::Impl::Write(const AdrFileRecord& area) {
  if (!is_open() || mode_ == OpenMode::kInput) return FileStatus::WriteNotAllowed();
  const std::uint64_t seq = next_seq_;
  FileStatus status = Update([&](MDB_txn* txn, FileStatus* st) {
    Stored stored;
    stored.Build(area.data(), {seq, seq, seq, seq});
    MDB_val k = Val(area.data(), kNumberSize), v = Val(stored.bytes.data(), kStoredSize);
    int rc = PutPacked(txn, records_, k, v);
    if (rc == MDB_KEYEXIST) {
      *st = FileStatus::DuplicateKey();
      return 0;
    }
    for (int alt = 0; rc == 0 && alt < kAltKeyCount; ++alt) {
      Entry e = IndexEntry(AltKey(alt), area.data(), seq);
      rc = PutPacked(txn, index_[alt], e.val(), Val(area.data(), kNumberSize));
    }
    Byte next[kSeqSize];
    put_big_endian64(seq + 1, next);
    MDB_val sk = Val(kSequenceKey, sizeof kSequenceKey - 1), sv = Val(next, kSeqSize);
    if (rc == 0) rc = mdb_put(txn, format_, &sk, &sv, 0);
    return rc;
  });
  if (status.ok()) next_seq_ = seq + 1;
  return status;
}

FileStatus KeyedFile::Impl::Rewrite(const AdrFileRecord& area) {
  if (!is_open() || mode_ != OpenMode::kInputOutput) return FileStatus::UpdateNotAllowed();
  if (is_end_marker_number(area.data())) return FileStatus::OutOfRange();
  const std::uint64_t seq = next_seq_;
  bool took_seq = false;
  FileStatus status = Update([&](MDB_txn* txn, FileStatus* st) {
    Stored old;
    took_seq = false;
    if (!(*st = Fetch(txn, area.data(), &old)).ok()) return 0;
    std::uint64_t seqs[kAltKeyCount];
    int rc = 0;
    for (int alt = 0; rc == 0 && alt < kAltKeyCount; ++alt) {
      Field f = key_field(AltKey(alt));
      seqs[alt] = old.seq(alt);
      if (std::memcmp(old.record() + f.offset, area.data() + f.offset, f.length) == 0) continue;
      // A changed key: its entry moves to the end of its new duplicates.
      Entry gone = IndexEntry(AltKey(alt), old.record(), old.seq(alt));
      MDB_val gk = gone.val();
      rc = mdb_del(txn, index_[alt], &gk, nullptr);
      seqs[alt] = seq;
      took_seq = true;
      Entry e = IndexEntry(AltKey(alt), area.data(), seq);
      if (rc == 0) rc = PutPacked(txn, index_[alt], e.val(), Val(area.data(), kNumberSize));
    }
    if (rc != 0) return rc;
    Stored stored;
    stored.Build(area.data(), seqs);
    MDB_val k = Val(area.data(), kNumberSize), v = Val(stored.bytes.data(), kStoredSize);
    rc = mdb_put(txn, records_, &k, &v, 0);
    if (rc == 0 && took_seq) {
      Byte next[kSeqSize];
      put_big_endian64(seq + 1, next);
      MDB_val sk = Val(kSequenceKey, sizeof kSequenceKey - 1), sv = Val(next, kSeqSize);
      rc = mdb_put(txn, format_, &sk, &sv, 0);
    }
    return rc;
  });
  if (status.ok() && took_seq) next_seq_ = seq + 1;
  return status;
}

FileStatus KeyedFile::Impl::Remove(const AdrFileRecord& area) {
  if (!is_open() || mode_ != OpenMode::kInputOutput) return FileStatus::UpdateNotAllowed();
  if (is_end_marker_number(area.data())) return FileStatus::OutOfRange();
  return Update([&](MDB_txn* txn, FileStatus* st) {
    Stored old;
    if (!(*st = Fetch(txn, area.data(), &old)).ok()) return 0;
    int rc = 0;
    for (int alt = 0; rc == 0 && alt < kAltKeyCount; ++alt) {
      Entry gone = IndexEntry(AltKey(alt), old.record(), old.seq(alt));
      MDB_val gk = gone.val();
      rc = mdb_del(txn, index_[alt], &gk, nullptr);
    }
    MDB_val k = Val(area.data(), kNumberSize);
    if (rc == 0) rc = mdb_del(txn, records_, &k, nullptr);
    return rc;
  });
}

// ---- KeyedFile --------------------------------------------------------------------------

KeyedFile::KeyedFile() : impl_(std::make_unique<Impl>()) {}
KeyedFile::~KeyedFile() = default;

FileStatus KeyedFile::open(const char* path, OpenMode mode) { return impl_->Open(path, mode); }
FileStatus KeyedFile::close() { return impl_->Close(); }
bool KeyedFile::is_open() const { return impl_->is_open(); }
FileStatus KeyedFile::read(AdrFileRecord& area) { return impl_->Read(area); }
FileStatus KeyedFile::start(KeyNumber key, Relation relation, const AdrFileRecord& area) {
  return impl_->Start(key, relation, area);
}
FileStatus KeyedFile::read_next(AdrFileRecord& area) { return impl_->Step(true, area); }
FileStatus KeyedFile::read_previous(AdrFileRecord& area) { return impl_->Step(false, area); }
FileStatus KeyedFile::write(const AdrFileRecord& area) { return impl_->Write(area); }
FileStatus KeyedFile::rewrite(const AdrFileRecord& area) { return impl_->Rewrite(area); }
FileStatus KeyedFile::remove(const AdrFileRecord& area) { return impl_->Remove(area); }

}  // namespace adr
