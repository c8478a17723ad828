// The open-lock-verify sequence of an address file on LMDB, shared by the keyed file and
// its consistency check: open a descriptor of our own, lock it, check every page LMDB will
// trust, let LMDB map the file, make sure LMDB found the file that was locked, and read
// the format mark.
#ifndef ADR_STORAGE_LMDB_FILE_OPEN_H_
#define ADR_STORAGE_LMDB_FILE_OPEN_H_

#include <lmdb.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "records/file_status.h"
#include "storage/keyed_file.h"
#include "storage/lmdb/page_check.h"

namespace adr {

// Opens `path` for `mode` (read-only for input; for output created, never through a
// symbolic link) into `*fd`, with
// `*st` its status: "35" missing, "37" no access, "39" not a regular file (input modes),
// "30" otherwise. A FIFO cannot hang the open.
FileStatus open_descriptor(const char* path, OpenMode mode, int* fd, struct stat* st);

// flock() shared or exclusive without waiting: "61" while another process holds it.
FileStatus lock_descriptor(int fd, bool shared);

// Whether `path` still names the file at `st`. Between the open of a path and the lock
// another process's Create may have renamed a new file over it; the lock then holds a
// file no one will find again.
bool still_named(const char* path, const struct stat& st);

// `path` with every symbolic link at its end followed: the name a Create replaces, so
// that a link keeps standing and leads to the new file. The target need not exist.
std::string link_target(const char* path);

// Gives the new file at `fd` the permission bits, owner and group of the file it
// replaces, `old`, as far as the caller may: owner and group for root or the owner,
// the group alone for a member of it; otherwise the file is the caller's.
void keep_owner_and_mode(int fd, const struct stat& old);

// The meta pages, then every page of the trees. REQUIRES: `fd` locked.
PageCheckResult verify_pages(int fd, std::uint64_t file_size);
// The status a verdict answers: "39" for a file that is not ours, "30" for damage.
FileStatus page_status(const PageCheckResult& result);

// Whether LMDB, which opens the file again by name, found the one at `st`.
bool same_file(MDB_env* env, const struct stat& st);

// The format mark in the "format" database, and the next sequence number it holds.
enum class FormatMark { kGood, kWrongName, kWrongVersion, kNoSequence };
FormatMark read_format_mark(MDB_txn* txn, MDB_dbi format_db, std::uint64_t* next_sequence);

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_FILE_OPEN_H_
