// Against LMDB's data format 1, as a 64-bit build writes it.
#include "storage/lmdb/page_check.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "records/layout.h"
#include "storage/lmdb/format.h"
#include "storage/lmdb/page_layout.h"

namespace adr {
namespace {

PageCheckResult Verdict(PageVerdict verdict, std::string problem) {
  return {verdict, std::move(problem)};
}

class TreeWalk {
 public:
  // `only`, where not null: the named databases walked, the others left out, and the free
  // list when it holds the empty name (the pages a reader of those reaches).
  TreeWalk(const Byte* map, std::uint64_t last_page, std::size_t page_size,
           const std::vector<std::string_view>* only = nullptr)
      : map_(map), last_(last_page), size_(page_size), used_(last_page + 1, false), only_(only) {}

  // Empty when every page checks; else a problem for each damaged page found. A damaged
  // page's own entries are not followed; the walk goes on with the pages beside it.
  std::vector<std::string> Run(const Byte* meta) {
    using namespace lmdb_page;
    // The main database's flags choose its key order; ours are LMDB's default.
    if (Native<std::uint16_t>(meta + kMainDb + kDbFlags) != 0)
      return {"the main database has flags of another format"};
    const bool free_list =
        !Walked(nullptr, 0) || Tree(meta + kFreeDb, Kind::kFreeList, "the free list");
    const bool trees = Tree(meta + kMainDb, Kind::kMain, "the main database");
    if (only_ == nullptr && free_list && trees) {
      // A free page must be in no tree and listed once, or LMDB would hand it out twice.
      for (std::uint64_t p : free_) Claim(p, 1, "the free list");
    }
    return std::move(problems_);
  }

 private:
  enum class Kind { kFreeList, kMain, kNamed };

  bool Fail(const char* tree, std::uint64_t pgno, const char* what) {
    if (problems_.size() < kMaxProblems)
      problems_.push_back(std::string("damaged page ") + std::to_string(pgno) + " in " + tree +
                          ": " + what);
    return false;
  }

  // Marks pages first .. first + count - 1 as used; fails when one is outside the pages
  // LMDB has written (0 and 1 are the metas) or used already.
  bool Claim(std::uint64_t first, std::uint64_t count, const char* tree) {
    if (first < 2 || count == 0 || first > last_ || count > last_ + 1 - first)
      return Fail(tree, first, "a page number outside the file's pages");
    bool whole = true;
    for (std::uint64_t p = first; p < first + count; ++p) {
      if (used_[p]) whole = Fail(tree, p, "a page reached twice");
      used_[p] = true;
    }
    return whole;
  }

  const Byte* Page(std::uint64_t pgno) const { return map_ + pgno * size_; }

  // A key that bounds the keys of a page, as its parent's entries give them; none where
  // `key` is null.
  struct Bound {
    const Byte* key = nullptr;
    std::size_t size = 0;
  };
  // Whether `key` lies in [low, high): a branch entry's key is the least of its child's
  // keys, and the next entry's key is above them all. A page outside its range is an old
  // copy in the place of the page its parent leads to (a crash that wrote the parent but
  // not the child), whose keys a search would never find where they stand.
  static bool Within(const Byte* key, std::size_t size, Bound low, Bound high) {
    return (low.key == nullptr || format::compare_keys(key, size, low.key, low.size) >= 0) &&
           (high.key == nullptr || format::compare_keys(key, size, high.key, high.size) < 0);
  }

  // A database record: its flags (0 for ours), depth and root.
  bool Tree(const Byte* db, Kind kind, const char* tree) {
    using namespace lmdb_page;
    std::uint16_t depth = Native<std::uint16_t>(db + kDbDepth);
    std::uint64_t root = Native<std::uint64_t>(db + kDbRoot);
    if (kind == Kind::kNamed && Native<std::uint16_t>(db + kDbFlags) != 0)
      return Fail(tree, root, "a database with flags of another format");
    std::uint64_t recorded[4];  // Branch, leaf and overflow pages, entries.
    for (int i = 0; i < 4; ++i) recorded[i] = Native<std::uint64_t>(db + kDbBranchPages + 8 * i);
    if (root == lmdb_meta::kInvalidPage) {
      if (depth == 0 && std::all_of(recorded, recorded + 4, [](std::uint64_t n) { return n == 0; }))
        return true;
      return Fail(tree, root, "an empty database with pages counted");
    }
    if (depth < 1 || depth > kMaxDepth) return Fail(tree, root, "a database of impossible depth");
    // The counts the database record keeps must be those found: a damaged page that
    // claims fewer entries would otherwise lose them without a trace.
    std::uint64_t counted[4] = {};
    std::swap(counts_, counted);
    bool good = Node(root, 1, depth, kind, tree, Bound(), Bound());
    std::swap(counts_, counted);
    if (good && !std::equal(counted, counted + 4, recorded))
      return Fail(tree, root, "its pages and entries are not those its database counts");
    return good;
  }

  // Page `pgno` at `level` (1 = the root) of a tree `depth` levels deep: branch pages
  // above the last level, leaf pages on it; its keys in [low, high).
  bool Node(std::uint64_t pgno, int level, int depth, Kind kind, const char* tree, Bound low,
            Bound high) {
    using namespace lmdb_page;
    if (!Claim(pgno, 1, tree)) return false;
    const Byte* p = Page(pgno);
    const bool leaf = level == depth;
    std::uint16_t lower = Native<std::uint16_t>(p + kLower);
    std::uint16_t upper = Native<std::uint16_t>(p + kUpper);
    if (Native<std::uint64_t>(p) != pgno)
      return Fail(tree, pgno, "its header holds another number");
    if (Native<std::uint16_t>(p + kFlags) != (leaf ? kLeaf : kBranch))
      return Fail(tree, pgno, "its header holds the wrong kind of page");
    if (lower < kHeader || (lower - kHeader) % 2 != 0 || lower > upper || upper > size_)
      return Fail(tree, pgno, "its header's bounds are out of the page");
    const std::size_t n = (lower - kHeader) / 2;
    ++counts_[leaf ? 1 : 0];
    if (leaf) counts_[3] += n;
    if (n == 0 && !(leaf && level == 1)) return Fail(tree, pgno, "an empty page inside a tree");
    const Byte* previous = nullptr;
    std::size_t previous_size = 0;
    bool whole = true;  // False once a page below this one is damaged.
    // A branch page's child is walked once the next entry's key, its upper bound, is known.
    std::uint64_t child = 0;
    Bound child_low;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t at = Native<std::uint16_t>(p + kHeader + 2 * i);
      if (at < upper || at + kNode > size_) return Fail(tree, pgno, "an entry out of the page");
      const Byte* node = p + at;
      std::uint64_t lo =
          Native<std::uint16_t>(node) | std::uint64_t{Native<std::uint16_t>(node + 2)} << 16;
      std::uint16_t flags = Native<std::uint16_t>(node + 4);
      std::size_t key_size = Native<std::uint16_t>(node + 6);
      if (at + kNode + key_size > size_) return Fail(tree, pgno, "a key out of the page");
      const Byte* key = node + kNode;
      // Keys rise within a page (the first key of a branch page is empty and not compared).
      if (kind != Kind::kFreeList && (leaf || i > 1) &&
          format::compare_keys(previous, previous_size, key, key_size) >= 0)
        return Fail(tree, pgno, "keys out of order");
      if (kind != Kind::kFreeList && (leaf || i > 0) && !Within(key, key_size, low, high))
        return Fail(tree, pgno, "a key outside the range its parent gives the page");
      previous = key;
      previous_size = key_size;
      const Byte* data = key + key_size;
      std::size_t room = size_ - (at + kNode + key_size);
      if (!leaf) {
        const Bound here = i == 0 ? low : Bound{key, key_size};
        if (i > 0) whole = Node(child, level + 1, depth, kind, tree, child_low, here) && whole;
        child = lo | std::uint64_t{flags} << 32;
        child_low = here;
        if (i + 1 == n) whole = Node(child, level + 1, depth, kind, tree, child_low, high) && whole;
        continue;
      }
      std::uint64_t data_size = lo;
      if (flags == kBigData) {
        // The value lies on overflow pages: their count must cover it.
        if (room < 8) return Fail(tree, pgno, "an overflow reference out of the page");
        std::uint64_t first = Native<std::uint64_t>(data);
        if (first < 2 || first > last_)
          return Fail(tree, pgno, "an overflow page outside the file");
        const Byte* ov = Page(first);
        std::uint64_t count = Native<std::uint32_t>(ov + kOverflowCount);
        if (Native<std::uint64_t>(ov) != first || Native<std::uint16_t>(ov + kFlags) != kOverflow)
          return Fail(tree, first, "not the overflow page its entry names");
        if (!Claim(first, count, tree)) return false;
        if (count * size_ - kHeader < data_size)
          return Fail(tree, first, "overflow pages too few for their value");
        counts_[2] += count;
        data = ov + kHeader;
      } else if (kind == Kind::kMain && flags == kSubData) {
        if (data_size != kDb || room < kDb)
          return Fail(tree, pgno, "a database record out of size");
        if (Walked(key, key_size)) whole = Tree(data, Kind::kNamed, "a named database") && whole;
        continue;
      } else if (flags != 0 || data_size > room) {
        return Fail(tree, pgno, "a value out of the page");
      }
      if (kind == Kind::kFreeList) {
        // A list of page numbers: its length, then the numbers.
        if (key_size != 8 || data_size < 8 || data_size % 8 != 0)
          return Fail(tree, pgno, "a free-list entry of the wrong size");
        std::uint64_t count = Native<std::uint64_t>(data);
        if (count != data_size / 8 - 1)
          return Fail(tree, pgno, "a free-list entry of the wrong length");
        for (std::uint64_t j = 1; j <= count; ++j)
          free_.push_back(Native<std::uint64_t>(data + 8 * j));
      }
    }
    return whole;
  }

  // Whether the named database `name` (the free list: none) is walked.
  bool Walked(const Byte* name, std::size_t size) const {
    if (only_ == nullptr) return true;
    const std::string_view n = name == nullptr
                                   ? std::string_view()
                                   : std::string_view(reinterpret_cast<const char*>(name), size);
    return std::find(only_->begin(), only_->end(), n) != only_->end();
  }

  const Byte* map_;
  std::uint64_t last_;
  std::size_t size_;
  std::vector<bool> used_;
  const std::vector<std::string_view>* only_;
  std::vector<std::uint64_t> free_;
  std::uint64_t counts_[4] = {};  // Of the tree being walked, as in a database record.
  // The problems kept; a walk of a file damaged throughout finds one on nearly every page.
  static constexpr std::size_t kMaxProblems = 1000;
  std::vector<std::string> problems_;
};

// A meta page into `meta`: the one of transaction `txn_id`, or, when that is 0, the one
// LMDB will use (the larger transaction id). kGone when neither holds `txn_id`.
PageVerdict ReadMeta(int fd, std::uint64_t txn_id, Byte (&meta)[lmdb_meta::kSize],
                     std::size_t* page_size) {
  using namespace lmdb_meta;
  Byte other[kSize];
  if (!read_fully(fd, meta, kSize, 0)) return PageVerdict::kIoError;
  *page_size = Native<std::uint32_t>(meta + kPageSize);
  if (!read_fully(fd, other, kSize, static_cast<off_t>(*page_size))) return PageVerdict::kIoError;
  const std::uint64_t first = Native<std::uint64_t>(meta + kTxnId),
                      second = Native<std::uint64_t>(other + kTxnId);
  if (txn_id == 0 ? first < second : second == txn_id) {
    std::memcpy(meta, other, kSize);
  } else if (txn_id != 0 && first != txn_id) {
    return PageVerdict::kGone;
  }
  return PageVerdict::kGood;
}
bool ReadNewestMeta(int fd, Byte (&meta)[lmdb_meta::kSize], std::size_t* page_size) {
  return ReadMeta(fd, 0, meta, page_size) == PageVerdict::kGood;
}

// The entry under `key` on page `pgno`, which must be a leaf page of a one-page tree whose
// header and entries lie within it; nullptr when it is not, or holds no such key. On
// success the value is at the pointer returned, `*data_size` bytes; `*flags` its node flags.
const Byte* FindOnLeaf(const std::vector<Byte>& page, std::uint64_t pgno, std::string_view key,
                       std::uint16_t* flags, std::size_t* data_size) {
  using namespace lmdb_page;
  const std::size_t size = page.size();
  const Byte* p = page.data();
  std::uint16_t lower = Native<std::uint16_t>(p + kLower);
  std::uint16_t upper = Native<std::uint16_t>(p + kUpper);
  if (Native<std::uint64_t>(p) != pgno || Native<std::uint16_t>(p + kFlags) != kLeaf ||
      lower < kHeader || lower > upper || upper > size)
    return nullptr;
  for (std::size_t i = 0; i < (lower - kHeader) / 2u; ++i) {
    std::size_t at = Native<std::uint16_t>(p + kHeader + 2 * i);
    if (at < upper || at + kNode > size) return nullptr;
    const Byte* node = p + at;
    std::size_t value_size =
        Native<std::uint16_t>(node) | std::size_t{Native<std::uint16_t>(node + 2)} << 16;
    std::size_t key_size = Native<std::uint16_t>(node + 6);
    if (at + kNode + key_size + value_size > size) return nullptr;
    if (std::string_view(reinterpret_cast<const char*>(node + kNode), key_size) != key) continue;
    *flags = Native<std::uint16_t>(node + 4);
    *data_size = value_size;
    return node + kNode + key_size;
  }
  return nullptr;
}

// Page `pgno` of a one-page tree (depth 1) whose database record is at `db`, read into
// `page`; false when the tree has more pages or the page lies outside the file.
bool ReadSingleLeaf(int fd, const Byte* db, std::uint64_t last, std::vector<Byte>& page,
                    std::uint64_t* pgno) {
  using namespace lmdb_page;
  *pgno = Native<std::uint64_t>(db + kDbRoot);
  return Native<std::uint16_t>(db + kDbDepth) == 1 && *pgno >= 2 && *pgno <= last &&
         read_fully(fd, page.data(), page.size(), static_cast<off_t>(*pgno * page.size()));
}

}  // namespace

NamedValue peek_named_value(int fd, std::string_view db, std::string_view key) {
  using namespace lmdb_meta;
  NamedValue result;
  Byte m[kSize];
  std::size_t page_size = 0;
  if (!ReadNewestMeta(fd, m, &page_size)) return result;
  result.txn_id = Native<std::uint64_t>(m + kTxnId);
  const std::uint64_t last = Native<std::uint64_t>(m + kLastPage);
  std::vector<Byte> page(page_size);
  std::uint64_t pgno = 0;
  std::uint16_t flags = 0;
  std::size_t size = 0;
  if (!ReadSingleLeaf(fd, m + lmdb_page::kMainDb, last, page, &pgno)) return result;
  const Byte* record = FindOnLeaf(page, pgno, db, &flags, &size);
  if (record == nullptr || flags != lmdb_page::kSubData || size != lmdb_page::kDb) return result;
  Byte db_record[lmdb_page::kDb];
  std::memcpy(db_record, record, sizeof db_record);
  if (!ReadSingleLeaf(fd, db_record, last, page, &pgno)) return result;
  const Byte* value = FindOnLeaf(page, pgno, key, &flags, &size);
  if (value == nullptr || flags != 0) return result;
  result.found = true;
  result.value.assign(reinterpret_cast<const char*>(value), size);
  return result;
}

bool read_fully(int fd, Byte* buf, std::size_t size, off_t offset) {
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

std::uint64_t skip_hole(int fd, std::uint64_t from, std::uint64_t end, std::uint64_t chunk) {
  const off_t data = lseek(fd, static_cast<off_t>(from), SEEK_DATA);
  if (data < 0) return errno == ENXIO ? end : from;
  const auto at = static_cast<std::uint64_t>(data);
  return std::min(end, std::max(from, at - at % chunk));
}

bool write_fully(int fd, const Byte* buf, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = pwrite(fd, buf, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

namespace {

// Meta page `i` (0 or 1) of a file of `file_size` bytes, when its page size is
// `page_size`: the problem, empty when it is whole. *read_failed on a read error.
std::string CheckMeta(int fd, int i, std::uint64_t page_size, std::uint64_t file_size,
                      bool* read_failed) {
  using namespace lmdb_meta;
  Byte m[kSize];
  const std::uint64_t offset = i * page_size;
  if (file_size < offset + kSize) return "too short for the header of an LMDB file";
  if (!read_fully(fd, m, kSize, static_cast<off_t>(offset))) {
    *read_failed = true;
    return "cannot read the file's header";
  }
  if (Native<std::uint64_t>(m) != static_cast<std::uint64_t>(i) ||
      !(Native<std::uint16_t>(m + kPageFlags) & kPageIsMeta) ||
      Native<std::uint32_t>(m + kMagic) != kMagicValue ||
      Native<std::uint32_t>(m + kVersion) != kVersionValue)
    return "no LMDB header of this version";
  if (Native<std::uint32_t>(m + kPageSize) != page_size)
    return "an LMDB header with an impossible page size";
  // LMDB takes the meta with the larger transaction id; each must fit the file.
  const std::uint64_t last = Native<std::uint64_t>(m + kLastPage);
  if (last < 1 || last >= file_size / page_size) {
    return "truncated: " + std::to_string(file_size) + " bytes, its pages need " +
           std::to_string((last + 1) * page_size);
  }
  for (std::size_t root : {kFreeRoot, kMainRoot}) {
    const std::uint64_t r = Native<std::uint64_t>(m + root);
    if (r != kInvalidPage && (r < 2 || r > last))
      return "an LMDB header whose root lies outside the file";
  }
  return "";
}

// The page size the header gives: the first meta page's, or where that one is damaged, the
// one at which a whole second meta page stands; 0 when neither tells.
std::uint64_t HeaderPageSize(int fd, std::uint64_t file_size) {
  using namespace lmdb_meta;
  Byte m[kSize];
  if (read_fully(fd, m, kSize, 0)) {
    const std::uint32_t ps = Native<std::uint32_t>(m + kPageSize);
    if (ps >= 512 && ps <= 65536 && (ps & (ps - 1)) == 0) return ps;
  }
  bool ignored = false;
  for (std::uint64_t ps = 512; ps <= 65536; ps *= 2)
    if (CheckMeta(fd, 1, ps, file_size, &ignored).empty()) return ps;
  return 0;
}

// Whether an intact stored record lies anywhere in the file, in the leaf node LMDB keeps
// it in (data size, flags, key size 8, the number, the stored record), its size, number
// and checksum holding: what tells a damaged address file from a foreign one.
bool HoldsIntactRecord(int fd, std::uint64_t file_size) {
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::vector<Byte> buf(kChunk + format::kLongestScannedNode);
  for (std::uint64_t base = 0; (base = skip_hole(fd, base, file_size, kChunk)) < file_size;
       base += kChunk) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), file_size - base));
    if (!read_fully(fd, buf.data(), size, static_cast<off_t>(base))) return false;
    bool found = false;
    format::scan_stored(buf.data(), size, std::min(size, kChunk),
                        [&](const format::ScannedRecord&) {
                          found = true;
                          return false;
                        });
    if (found) return true;
  }
  return false;
}

}  // namespace

PageCheckResult check_meta_pages(int fd, std::uint64_t file_size) {
  const std::uint64_t page_size = HeaderPageSize(fd, file_size);
  bool read_failed = false;
  std::string problems[2];
  const char* unknown = file_size < lmdb_meta::kSize ? "too short for the header of an LMDB file"
                                                     : "no LMDB header of this version";
  for (int i = 0; i < 2; ++i)
    problems[i] = page_size == 0 ? unknown : CheckMeta(fd, i, page_size, file_size, &read_failed);
  if (read_failed) return Verdict(PageVerdict::kIoError, "cannot read the file's header");
  if (problems[0].empty() && problems[1].empty()) return {};
  // One header page whole, or a record of ours in the file: an address file, damaged.
  for (int i = 0; i < 2; ++i) {
    if (!problems[i].empty() && problems[1 - i].empty())
      return Verdict(PageVerdict::kDamaged, "damaged header page " + std::to_string(i) + ": " +
                                                problems[i] + "; the other header page is whole");
  }
  if (HoldsIntactRecord(fd, file_size))
    return Verdict(PageVerdict::kDamaged,
                   "damaged header: " + problems[0] + "; yet intact stored records lie in it");
  return Verdict(PageVerdict::kForeign, problems[0]);
}

PageCheckResult check_pages(int fd, std::uint64_t file_size, std::uint64_t txn_id,
                            const std::vector<std::string_view>* only) {
  using namespace lmdb_meta;
  Byte m[kSize];
  std::size_t page_size = 0;
  switch (ReadMeta(fd, txn_id, m, &page_size)) {
    case PageVerdict::kGood:
      break;
    case PageVerdict::kGone:
      return Verdict(PageVerdict::kGone, "the snapshot changed under the check");
    default:
      return Verdict(PageVerdict::kIoError, "cannot read the file's header");
  }
  std::uint64_t last = Native<std::uint64_t>(m + kLastPage);
  std::size_t length = static_cast<std::size_t>((last + 1) * page_size);
  if (length > file_size) return Verdict(PageVerdict::kForeign, "truncated");
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED)
    return Verdict(PageVerdict::kIoError,
                   std::string("cannot map the file: ") + std::strerror(errno));
  std::vector<std::string> problems =
      TreeWalk(static_cast<const Byte*>(map), last, page_size, only).Run(m);
  munmap(map, length);
  if (problems.empty()) return {};
  PageCheckResult result = Verdict(PageVerdict::kDamaged, problems.front());
  result.problems = std::move(problems);
  return result;
}

}  // namespace adr
