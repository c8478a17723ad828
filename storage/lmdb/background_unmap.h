// The unmapping of a large reader's map off the caller's path.
//
// Unmapping costs per page mapped, and most where the page cache holds the file in small
// folios, as it holds a file written through a writable map while it grew: 7 ms at the
// close of a reader that read a file of 200,000 entries from end to end (docs/performance.md).
// So a reader's close hands the pages of a large map to one thread of the process: their
// page tables are moved to an address of their own (mremap with MREMAP_DONTUNMAP, which
// moves no page and leaves the map where it was, empty), and LMDB's own close, still on the
// caller's path, unmaps an empty map and lets go of its descriptors and of its locks on the
// lock file as before. Another process sees nothing of the moved pages: every lock, reader
// slot and descriptor is let go of by the time the close returns, and the lock file is free
// for the next opener to reset the reader table as it does today. The process waits for the
// thread at exit; a forked child inherits none of the moved pages and forgets them.
#ifndef ADR_STORAGE_LMDB_BACKGROUND_UNMAP_H_
#define ADR_STORAGE_LMDB_BACKGROUND_UNMAP_H_

#include <lmdb.h>

namespace adr {

// Hands the pages of `env`'s map, which holds `inside` (the address of a value a read of
// `env` returned), to the unmapping thread. Where that cannot be done (a kernel that moves
// no file map that way, no address space left, the process exiting) the map stays as it is,
// for mdb_env_close to unmap. REQUIRES: no transaction of `env` is live, and the
// environment is closed next.
void unmap_in_background(MDB_env* env, const void* inside);

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_BACKGROUND_UNMAP_H_
