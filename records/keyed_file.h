// The keyed-file services under the access module: an indexed file of fixed 350-byte
// records with five keys, held in one LMDB file.
#ifndef ADR_RECORDS_KEYED_FILE_H_
#define ADR_RECORDS_KEYED_FILE_H_

#include <memory>

#include "records/file_status.h"
#include "records/layout.h"

namespace adr {

enum class OpenMode { kOutput, kInput, kInputOutput };
enum class Relation { kEqual, kGreater, kNotLess };

// Key 1 (the record number) is unique; keys 2 to 5 allow duplicates, which come back in
// the order their records were written. A rewrite that changes such a key puts the record
// last among its new duplicates; one that keeps the key keeps its place. Keys compare as
// unsigned bytes over their full length.
//
// Position: a start makes its key the key of reference and places the file just before
// the record it found; a read next or read previous moves onto the record it returns.
// Past either end the reads answer "10" and the file stands before the first or after
// the last record. A keyed read places the file on the record read, in key 1 order. A
// failed start, write, rewrite and delete leave the position as it was.
//
// Every write, rewrite and delete is one committed transaction before it returns: a
// process killed at any moment loses no change that was answered "00". A successful
// close flushes the file to disk. Commits go through a writable map and are not flushed
// one by one, so an operating-system crash while the file is open for update can lose the
// changes made since the last close and can leave pages damaged; an open checks every
// page and refuses a damaged file with "30".
//
// The file is locked against other processes: shared for input, exclusive for output and
// input-output ("61" when the lock is taken). One process opens a file once at a time.
//
// Not thread-safe: one caller at a time.
class KeyedFile {
 public:
  KeyedFile();
  ~KeyedFile();  // Closes the file if it is open.
  KeyedFile(const KeyedFile&) = delete;
  KeyedFile& operator=(const KeyedFile&) = delete;

  // kOutput starts a new, empty file (never one another process has open: "61");
  // the other modes need an existing address file ("35" missing, "37" no access,
  // "39" not an address file of this format, "30" damaged pages; its bytes left
  // unchanged). Reads every page of the file once, before trusting any.
  FileStatus open(const char* path, OpenMode mode);
  FileStatus close();  // "42" when not open; "30" when the flush fails (the file is closed).
  bool is_open() const;

  // Keyed read on key 1: the record whose number equals bytes 0..7 of `area`, read into
  // `area`. "23" when there is none; `area` unchanged on every failure.
  FileStatus read(AdrFileRecord& area);
  // Makes `key` the key of reference and finds the first record in its order whose key
  // meets `relation` against the key's bytes in `area`, over the key's full length.
  // "23" when none does. Reads nothing.
  FileStatus start(KeyNumber key, Relation relation, const AdrFileRecord& area);
  // The next or previous record in the key of reference, read into `area`; "10" past
  // the end; `area` unchanged on every failure.
  FileStatus read_next(AdrFileRecord& area);
  FileStatus read_previous(AdrFileRecord& area);
  // Adds the record in `area`; "22" when its record number is present already.
  FileStatus write(const AdrFileRecord& area);
  // Replaces the record with the number in `area`; "23" when there is none; "24" for the
  // end marker's number (eight 0xFF bytes), which is never replaced or removed.
  FileStatus rewrite(const AdrFileRecord& area);
  // Removes the record with the number in `area`; "23" when none, "24" as for rewrite.
  FileStatus remove(const AdrFileRecord& area);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace adr

#endif  // ADR_RECORDS_KEYED_FILE_H_
