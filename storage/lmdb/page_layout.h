// The byte layout of an LMDB file's pages as this engine reads it (a 64-bit LMDB): the
// meta pages, the header of every other page, its nodes and the database records. Read by
// the page check before LMDB is handed a file, by the Write's check of a page's room and by
// the Close that finds where the map starts. Private to storage/lmdb.
#ifndef ADR_STORAGE_LMDB_PAGE_LAYOUT_H_
#define ADR_STORAGE_LMDB_PAGE_LAYOUT_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "records/layout.h"

namespace adr {

// The meta pages, the first two pages of the file.
namespace lmdb_meta {
constexpr std::size_t kPageFlags = 10;  // uint16 in the page header
constexpr std::uint16_t kPageIsMeta = 0x08;
constexpr std::size_t kMagic = 16;     // uint32
constexpr std::size_t kVersion = 20;   // uint32
constexpr std::size_t kPageSize = 40;  // uint32: the free DB's md_pad
constexpr std::size_t kFreeRoot = 80;  // pgno_t
constexpr std::size_t kMainRoot = 128;
constexpr std::size_t kLastPage = 136;
constexpr std::size_t kTxnId = 144;
constexpr std::size_t kSize = 152;
constexpr std::uint32_t kMagicValue = 0xBEEFC0DE;
constexpr std::uint32_t kVersionValue = 1;
constexpr std::uint64_t kInvalidPage = ~std::uint64_t{0};
}  // namespace lmdb_meta
static_assert(sizeof(std::size_t) == 8, "the meta page offsets are those of a 64-bit LMDB");

// The other pages and the database records.
namespace lmdb_page {
constexpr std::size_t kHeader = 16;  // pgno 8, pad 2, flags 2, lower 2 and upper 2
constexpr std::size_t kNumber = 0;   // the page's own number
constexpr std::size_t kFlags = 10;
constexpr std::size_t kLower = 12;
constexpr std::size_t kUpper = 14;
constexpr std::size_t kOverflowCount = 12;  // uint32, in place of lower and upper
constexpr std::uint16_t kBranch = 0x01;
constexpr std::uint16_t kLeaf = 0x02;
constexpr std::uint16_t kOverflow = 0x04;
constexpr std::uint16_t kDirty = 0x10;  // changed by the write transaction under way
constexpr std::size_t kNode = 8;        // lo 2, hi 2, flags 2, key size 2
constexpr std::uint16_t kBigData = 0x01;
constexpr std::uint16_t kSubData = 0x02;
constexpr std::size_t kDb = 48;  // A database record: pad 4, flags 2, depth 2, ..., root 8
constexpr std::size_t kDbFlags = 4;
constexpr std::size_t kDbDepth = 6;
constexpr std::size_t kDbBranchPages = 8;  // Then leaf pages, overflow pages, entries.
constexpr std::size_t kDbRoot = 40;
constexpr std::size_t kFreeDb = 40;  // The two database records in a meta page.
constexpr std::size_t kMainDb = 88;
constexpr int kMaxDepth = 32;  // LMDB's cursor stack
}  // namespace lmdb_page

template <class T>
T Native(const Byte* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_PAGE_LAYOUT_H_
