// The check of an LMDB file's pages, made before LMDB is handed the file. LMDB trusts every
// page it reads: a damaged offset, size or page number sends it outside the page or past
// the end of the file (SIGSEGV, SIGBUS), into one of its assertions, or, through a damaged
// free list, into writing over pages in use. Used by the open of the keyed file and by the
// consistency check alike.
#ifndef ADR_STORAGE_LMDB_PAGE_CHECK_H_
#define ADR_STORAGE_LMDB_PAGE_CHECK_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/layout.h"

namespace adr {

enum class PageVerdict {
  kGood,
  kForeign,  // Not an LMDB file of this data format, or too short for its own pages.
  kDamaged,  // A page that LMDB would trust is not what it must be.
  kIoError,  // The file could not be read.
  kGone,     // The snapshot asked for is no longer in a meta page.
};

struct PageCheckResult {
  PageVerdict verdict = PageVerdict::kGood;
  std::string problem;  // What is wrong, one line; empty when good.
  // The walk of the trees: every damaged page found, one line each (problem the first).
  std::vector<std::string> problems = {};
  bool good() const { return verdict == PageVerdict::kGood; }
};

// The two meta pages of the file open on `fd`, `file_size` bytes long: magic, version,
// page size, last page and roots within the file. Reads two small pieces of the file.
PageCheckResult check_meta_pages(int fd, std::uint64_t file_size);

// Walks, on a read-only mapping of its own, every tree of a meta page and checks each page
// it reaches (header, node bounds, key order within the page, child and overflow pages, the
// counts each database keeps) and each page number the free list holds. One pass over the
// file's used pages. The meta page is the one of transaction `txn_id`, or, when that is 0,
// the one LMDB will use (the larger transaction id). Beside an updater, the walk is of a
// snapshot that a read transaction holds, so that no page of it changes under the walk; the
// meta page of the snapshot is gone when the updater has committed twice since: kGone.
// With `only`, the walk is of the main database and the named databases it lists alone,
// and of the free list where it lists the empty name: the pages a reader of those reaches.
// REQUIRES: check_meta_pages found the meta pages good.
PageCheckResult check_pages(int fd, std::uint64_t file_size, std::uint64_t txn_id = 0,
                            const std::vector<std::string_view>* only = nullptr);

// What an open may read before it knows whether the trees need the walk: the transaction
// id of the meta page LMDB will use, and the value under `key` in the named database `db`.
// Read from the file's bytes, trusting nothing: the value is found only when the main
// database and `db` are each a single leaf page whose header and entries check. Reads
// the two meta pages and two pages more. REQUIRES: check_meta_pages found them good.
struct NamedValue {
  std::uint64_t txn_id = 0;
  bool found = false;
  std::string value;
};
NamedValue peek_named_value(int fd, std::string_view db, std::string_view key);
// Reads `size` bytes at `offset` of `fd`, retrying short reads; false at the end of the
// file or on an error.
bool read_fully(int fd, Byte* buf, std::size_t size, off_t offset);
// Where a search of the file on `fd` for stored records, in chunks of `chunk` bytes, goes
// on from the chunk at `from` (a multiple of `chunk`): the chunk that holds the next data
// at or after `from`, or `end` where only a hole is left. A hole holds only zero bytes,
// where no stored record's node begins; a system that cannot tell holes gives `from`.
std::uint64_t skip_hole(int fd, std::uint64_t from, std::uint64_t end, std::uint64_t chunk);
// Writes `size` bytes at `offset` of `fd`, retrying short writes; false on an error.
bool write_fully(int fd, const Byte* buf, std::size_t size, off_t offset);

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_PAGE_CHECK_H_
