// The keyed file on a PostgreSQL server: the address file is the tables of one schema
// (schema.h), reached through a libpq connection string.
//
// The connection string is libpq's (keywords or a URI); the schema is the first one of the
// session's search path that exists, so several address files can share a database. The
// path given to open is not used: the connection string names the file.
//
// Durability: every write, rewrite and delete is one transaction committed by the server
// before it returns, as durable as the server's synchronous_commit makes it (on, the
// default: flushed to the server's disk; off: a server crash can lose the last commits,
// never half of one). A lost session during a change leaves its outcome unknown to the
// caller ("30"): the server committed all of it or none of it.
//
// Locking: a table lock on adr_lock held by a second session beside the file's, in a
// transaction open until Close (schema.h, hold_script), which needs rights on the file; on
// a file of the earlier layout (and on a hot standby) advisory locks held by the session
// (claim_script): any number of readers and updaters beside each other; Create while
// anyone has the file open, any open while a Create or a load holds it, and an updater
// beside one of an earlier release get "61", at once (the locks are tried, never waited
// for). The lock's session lost fails the file as the file's own would.
//
// Resends: a change whose session was lost during it is kept, through Close and Open, until
// the next change request; the same change then is its resend, with the same change token
// (schema.h), applied once.
//
// Fork: a child's copy of its parent's open file counts as closed, and the child never
// speaks on the parent's session (its exit included); it may open a session of its own.
//
// Create: the new tables are one transaction, committed with the first change (or at
// Close): a Create cut off before that leaves the earlier file.
//
// Deadline: every request, and the connection, waits at most the open's server deadline
// (OpenOptions: default 30 s, 0 for no bound); one that expires ends the session, lost,
// with its outcome unknown. The bulk load and the check wait as long as the server takes.
//
// Failures: "30" when the server cannot be reached at open, and for every failed
// statement. A statement that fails on a live session (a timeout, a serialization
// failure) changes nothing and the file stays open. A lost session loses the locks, so
// the file counts as failed: every later request answers "30" until a close (which then
// answers "00") and a new open; there is no reconnection behind the caller's back. So does
// a file made anew under a reader (possible on a standby, whose locks are its own): the
// reader's statements are bound to the tables it opened.
#ifndef ADR_STORAGE_PG_PG_KEYED_FILE_H_
#define ADR_STORAGE_PG_PG_KEYED_FILE_H_

#include <memory>
#include <string>

#include "storage/keyed_file.h"

namespace adr {

// load() empties the tables as Create does and copies the records in, in one transaction
// (the path is not used: the connection string names the file); check() verifies the
// tables in one read-only snapshot (pg_check.h); salvage() is for a local file's pages and
// answers "30" with that reason.
std::unique_ptr<KeyedFile> make_pg_keyed_file(std::string conninfo);

}  // namespace adr

#endif  // ADR_STORAGE_PG_PG_KEYED_FILE_H_
