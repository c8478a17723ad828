// The address file as tables on a database server, and every statement the engine sends.
//
// In the schema the session's search path names first (pinned to it at open):
//
//   adr_format    one row: name "ADR-ADDRESS-TABLES", version "2" (the layout of this
//                 release) or "1" (the earlier layout, without adr_change)
//   adr_sequence  the sequence number the next index entry takes; it only grows
//   adr_record    data    bytea, the 350-byte record
//                 key1    bytea, bytes 0..7 of data (generated), the primary key
//                 keyN    bytea, key N's bytes of data (generated), N = 2..5
//                 seqN    bigint, the sequence number of the record's entry in key N
//                 an index on (keyN, seqN) for each N = 2..5
//   adr_change    token   bytea, the primary key: the change token of a committed change
//                 number  bytea, key1 of the record it changed
//
// Keys are bytea, so they compare as unsigned bytes over their full length, with no
// collation in between. An index entry of key N is (keyN, seqN): duplicates stand in the
// order their sequence numbers were taken. Each key column is generated from the record,
// so a record and its index entries cannot disagree.
//
// Every statement is fixed text, prepared once per session; the caller's bytes travel
// only as parameters, in binary.
#ifndef ADR_STORAGE_PG_SCHEMA_H_
#define ADR_STORAGE_PG_SCHEMA_H_

#include <cstddef>
#include <string>
#include <vector>

#include "records/layout.h"
#include "storage/keyed_file.h"

namespace adr::pg {

constexpr char kFormatName[] = "ADR-ADDRESS-TABLES";
constexpr char kFormatVersion[] = "2";
constexpr char kEarlierFormatVersion[] = "1";

// The layouts this release opens: the earlier one has no change tokens.
enum class Layout { kEarlier, kCurrent };

// A change token: 8 bytes, the caller's clock in microseconds since 1970 (big-endian, so
// tokens sort by age), then 8 random bytes. Each change of the current layout notes its
// token in adr_change in its own transaction; the primary key lets a token commit once,
// so of two attempts of one change (the first one's answer lost, then a resend) whichever
// comes second fails or finds the first. Every kPruneEvery-th change of a session is
// followed by kPruneTokens, which deletes up to kTokensPruned tokens older than
// kTokenLifeHours (by the callers' clocks): twice as many as the changes add, so the table
// holds about kTokenLifeHours of changes, at a statement per kPruneEvery changes.
constexpr std::size_t kTokenSize = 16;
constexpr int kTokenLifeHours = 24;
constexpr int kPruneEvery = 64;
constexpr int kTokensPruned = 2 * kPruneEvery;

struct Statement {
  std::string name;
  std::string sql;
};

// The columns of key N's index entry: "keyN", and "seqN" (keys 2 to 5 only).
std::string key_column(KeyNumber key);
std::string seq_column(KeyNumber key);
// The SQL expression of key N's bytes within the record expression `record`.
std::string key_bytes(const std::string& record, KeyNumber key);

// The steps along one key's order from an index entry (key bytes, sequence number; key 1
// has no sequence number): each is one index range query, LIMIT 1, answering the entry it
// finds as (key bytes, sequence number, record, then the record's sequence numbers in keys
// 2 to 5: its order).
enum class Seek {
  kAfter,   // the first entry above the given one
  kFrom,    // the first entry not below it
  kBefore,  // the last entry below it
  kLast,    // the last entry of the key (no parameters)
};
const std::string& seek_statement(KeyNumber key, Seek seek);
// The entry of one record in one key's order when it lies after (`after`) or not below a
// given entry: $1 the record number, then the entry as for Seek; answers as Seek does.
const std::string& reach_statement(KeyNumber key, bool after);

// The record operations; each changes one row in one transaction of its own. Of the
// current layout each takes the change's token as its last parameter ($T below) and notes
// it with the row it changed; of the earlier one, none.
constexpr char kRead[] = "adr_read";        // $1 number -> data, its order
constexpr char kWrite[] = "adr_write";      // $1 data, $2 T; no row when the number is taken
constexpr char kRewrite[] = "adr_rewrite";  // $1 data, $2 T; no row when the number is absent
constexpr char kDelete[] = "adr_delete";    // $1 number, $2 T
// $1 data, $2 T; stored under the highest number below the end marker's plus one, found in
// the same statement, when the end marker is there: one row, the entry of key 1 before the
// end marker as an entry query answers it (its columns empty when there is none), then
// the number stored (empty when none was) and whether the end marker is there. Fails on
// kNumberConstraint when another session stored that number first.
constexpr char kWriteNext[] = "adr_write_next";
// Run first in a numbered Write's transaction: waits for the Writes before it to commit (a
// row lock on the end marker, held to the commit), so that kWriteNext, in a snapshot of
// its own after it, holds their numbers. Updaters at once then go on one after the other
// instead of racing for one number and running again. No parameters.
constexpr char kTakeTurn[] = "adr_take_turn";
// As kRewrite and kDelete, only while the stored record is $2.
constexpr char kRewriteIf[] = "adr_rewrite_if";  // $1 data, $2 the record handed over, $3 T
constexpr char kDeleteIf[] = "adr_delete_if";    // $1 number, $2 the record handed over, $3 T
// $1 a token -> the number of the change that committed with it; no row when none did.
// Current layout only.
constexpr char kChangeDone[] = "adr_change_done";
// Deletes up to kTokensPruned tokens past their life (no parameters). Current layout only.
constexpr char kPruneTokens[] = "adr_prune_tokens";
// The constraint a record number stored twice violates (SQLSTATE 23505).
constexpr char kNumberConstraint[] = "adr_record_pkey";
// The constraint a token noted twice violates (SQLSTATE 23505).
constexpr char kTokenConstraint[] = "adr_change_pkey";

// Every statement above for a file of `layout`, prepared at open.
const std::vector<Statement>& prepared_statements(Layout layout);

// The bulk load: the records copied in (COPY, binary: data, then its sequence numbers in
// keys 2 to 5), and the sequence set to go on from a number ($1) on.
const std::string& load_copy();
const Statement& load_sequence();

// One row: the format's name and version, and whether this session may change the file.
const std::string& format_query();

// Claims the file for `mode`: checks the session may have it, pins the session's search
// path to its current schema and takes the file's locks, without waiting for any of them.
// One anonymous code block that fails with the first thing that does not hold, so that in
// a pipeline it skips what would follow it in the same transaction (nothing waits on the
// tables of a Create or a load that holds the file):
//   42501  the search path names schemas that exist but this role may not use (and none
//          it may);
//   25006  an open that changes the file (input-output, Create) on a session that cannot
//          write: a hot standby, or read-only transactions by default;
//   3F000  no schema of the search path exists;
//   55P03  a lock is held by another session; the message says whose it is ("in use: ...").
// The search path's pin is the transaction's: it holds once that commits.
//
// Two session advisory locks per schema, the file lock and the update lock. Every open
// holds the file lock shared and Create holds it exclusive: readers and updaters share the
// file with each other, any number of each, and Create has it to itself ("61" for Create
// while anyone has the file open, for every open while a Create runs). Each change is one
// transaction of its own, so updaters need no lock of their own against each other.
// An open for input-output also holds the update lock, shared. An updater of an earlier
// release holds it exclusive and changes the file as its only updater: an exclusive holder
// and a shared one refuse each other, so the two never update the file together. The
// server drops a session's locks when the session ends, however it ends.
//
// Any role that may connect can take advisory locks, so these bind (`binds`) only where the
// file has no lock table (a file of the earlier layout, and every file on a hot standby,
// whose locks are its own). Beside a lock table they are taken as a courtesy, never
// failing: an earlier release's Create still finds the file in use, and a role without
// rights that holds them keeps no one out.
const std::string& claim_script(OpenMode mode, bool binds = true);

// The file's lock where the schema has the table adr_lock (every file of the current
// layout): a table lock held by a session of its own, in a transaction that stays open
// while the file is open (idle_in_transaction_session_timeout set to 0 for that session
// alone). An open holds ACCESS SHARE, which needs SELECT on adr_lock; Create and a load
// hold ACCESS EXCLUSIVE, which needs UPDATE, DELETE or TRUNCATE on it (its owner has them):
// a role without rights on the file can neither take it nor keep anyone out. NOWAIT: a lock
// held answers 55P03 at once; a schema without adr_lock, 42P01. adr_lock has no columns, is
// never dropped by a Create or a load (so a Create keeps holding it after its commit), and
// is made by the first Create that finds it missing.
const std::string& hold_script(OpenMode mode);
// After a hold that failed for want of adr_lock: ends that transaction and makes the table,
// with SELECT on it for every role that has SELECT on adr_format.
const std::string& make_lock_table_script();
// The claim's pin of the search path alone, for an open that needs a second transaction.
const std::string& pin_query();

// The sessions holding the file's locks (claim_script: the advisory locks) in the schema of the
// search path, in text, one row each, oldest first: the backend's process number, its mode
// ("Create" for the exclusive file lock, "updater" for the update lock, else "reader"), when the
// session began, its role, its application_name (the module's sessions carry "adrio pid N"
// unless the connection string names one) and its client's address ("local" for a socket).
// Takes no lock of the tables, so it answers while a Create or a compaction holds them.
const std::string& holders_query();
// The file's figures in text, one row, without the file's locks: its entries (the end
// marker not counted), the format version, the bytes of the records' table, of its
// indexes and of every table of the file with their indexes, and how many sessions hold
// the file. Waits for the tables' lock (a compaction holds it): holders_query does not.
const std::string& figures_query();

// Drops whatever tables of these names the schema holds: afterwards there is no file.
const std::string& drop_script();
// Drops whatever tables of these names the schema holds and makes the file anew, empty:
// one transaction.
const std::string& create_script();
// The same in two parts, for a bulk load that fills the table before it indexes it: the
// tables (key 1's index among them), then the indexes of keys 2 to 5. The tables' part keeps
// the privileges of the objects it replaces (keep_grants_script before the drop,
// restore_grants_script once the new objects are made).
const std::string& create_tables_script();
const std::string& create_indexes_script();

// Any rebuild of the file's objects in one transaction keeps the privileges granted on them
// with these two: the first, before the old objects are dropped, notes the grants of every
// object of the file (tables, sequence) in the transaction's settings; the second, once the
// new ones are made, grants the same on the objects of the same names (a role that could
// change adr_record of a file without adr_change gets what it needs of the new adr_change).
// The role that rebuilds owns the new objects; other grants are made by it.
const std::string& keep_grants_script();
const std::string& restore_grants_script();

}  // namespace adr::pg

#endif  // ADR_STORAGE_PG_SCHEMA_H_
