// The size of the map of the keyed file on LMDB, and with it of the file.
//
// With MDB_WRITEMAP a commit changes the mapped file pages in place and the file is as
// long as the map, so the map starts at the file's size (a new file: kMapStep) and grows
// by kMapStep or a sixteenth, whichever is more, whenever a write finds it full; a
// successful close cuts the file back to the pages in use.
#ifndef ADR_STORAGE_LMDB_MAP_SIZE_H_
#define ADR_STORAGE_LMDB_MAP_SIZE_H_

#include <cstddef>

namespace adr {

constexpr std::size_t kMapStep = std::size_t{1} << 20;

// The map size after `size`, one growth step on, in whole pages.
std::size_t next_map_size(std::size_t size);

// Makes the file at `fd` at least `size` bytes long with all its blocks allocated, before
// the map grows to that size (for a new file, just after LMDB has made it). LMDB would
// lengthen it with ftruncate, leaving holes that a full disk turns into SIGBUS at the
// first write to them, and when that ftruncate fails (a file size limit) LMDB is left
// with no map at all, so the next call faults. Allocated here, a full disk is a failed
// write ("30") with the map as it was. 0, or the error number.
int reserve_file(int fd, std::size_t size);

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_MAP_SIZE_H_
