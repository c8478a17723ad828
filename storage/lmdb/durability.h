// How the keyed file on LMDB makes its changes durable and knows, at open, whether its
// trees need the page walk: the two settings from the environment, the clean mark, the
// durable commit, and the second write of pages after a failed flush.
//
// The clean mark ("closed-at" in the "format" database, format.h) holds the id of the
// LMDB transaction that wrote it. It is written, durably, by a close that has flushed
// everything and by an open for update whose walk passed; it is removed, durably, before
// the first change of an update session reaches the file. A file counts as closed cleanly
// only when the meta page LMDB will use is that very transaction: every later commit, and
// every stale page a machine crash may leave, shows as another id.
#ifndef ADR_STORAGE_LMDB_DURABILITY_H_
#define ADR_STORAGE_LMDB_DURABILITY_H_

#include <lmdb.h>

namespace adr {

// ADR_SYNC=commit: every commit reaches the disk before it returns. Any other value, or
// none: commits reach the page cache, a close flushes them.
bool sync_every_commit();
// ADR_VERIFY=full: every open walks every page. Any other value, or none: only a file that
// was not closed cleanly is walked.
bool verify_every_open();

// Whether the file on `fd` carries a clean mark that names the transaction LMDB will open
// on. Reads the meta pages and two small pages. REQUIRES: check_meta_pages found it good.
bool closed_cleanly(int fd);

// Commits `txn` with its pages, then the meta page that makes them current, on disk
// before it returns (LMDB's synced commit, whatever the environment's own setting).
int commit_durably(MDB_env* env, MDB_txn* txn);

// The clean mark's change in `txn`, which must then commit durably.
int put_clean_mark(MDB_txn* txn, MDB_dbi format_db);
int delete_clean_mark(MDB_txn* txn, MDB_dbi format_db);

// After a failed flush the kernel may have dropped the dirty state of pages it could not
// write. Writes the pages in use again through `fd`, so that the next flush
// covers every one of them. False when that fails.
bool rewrite_pages_in_use(MDB_env* env, int fd);

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_DURABILITY_H_
