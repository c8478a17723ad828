// The storage interface under the access module: an indexed file of fixed 350-byte
// records with five keys. Each engine (the local file, a database server) is one
// implementation of it; the module holds only this interface.
#ifndef ADR_STORAGE_KEYED_FILE_H_
#define ADR_STORAGE_KEYED_FILE_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "records/file_status.h"
#include "records/layout.h"
#include "storage/file_services.h"
#include "storage/open_options.h"

namespace adr {

enum class OpenMode { kOutput, kInput, kInputOutput };

// What a Write's numbering step and its write answered (see KeyedFile::write_next).
struct NumberedWrite {
  FileStatus start;  // the start on the end marker
  FileStatus read;   // the read of the entry before it, after a start that succeeded
  FileStatus write;  // the write, after a read that gave a number with a next one
};

// How a start chooses its record among the key values, compared with the probe over the
// start's length. kEqual, kGreater and kNotLess find the first record in key order that
// meets the relation; kLess and kNotGreater the last one that does; kFirst and kLast the
// first and the last record of the key, whatever the probe.
enum class Relation { kEqual, kGreater, kNotLess, kLess, kNotGreater, kFirst, kLast };

// Key 1 (the record number) is unique; keys 2 to 5 allow duplicates, which come back in
// the order their records were written. A rewrite that changes such a key puts the record
// last among its new duplicates; one that keeps the key keeps its place. Keys compare as
// unsigned bytes.
//
// Position: a start makes its key the key of reference and places the file just before
// the record it found; a read next or read previous moves onto the record it returns.
// Past either end the reads answer "10" and the file stands before the first or after
// the last record. A keyed read places the file on the record read, in key 1 order. A
// failed start, write, rewrite and delete leave the position as it was. A read that
// meets a damaged entry answers "30" and moves onto it, so the next read goes past it.
//
// Statuses: "00" success; "10" no next or previous record; "22" record number present
// already; "23" no such record; "24" the end marker's number (eight 0xFF bytes), which is
// never replaced or removed; "30" damage or an input/output failure; "35" the file is
// missing; "37" no access; "39" not an address file; "41" open already; "42" not open;
// "47", "48", "49" a read, write or update the open mode does not allow; "61" another
// process holds the file; "9C" the record changed since it was handed over (rewrite,
// remove).
//
// Durability: every write, rewrite and delete is one committed change before it returns,
// so a process killed at any moment loses no change that was answered "00" and leaves no
// change half made. What a machine crash or power loss costs is the engine's to state.
//
// Sharing: any number of readers (input) and updaters (input-output) may have the file
// open at once, each change one atomic step against the others'; output (a new file) is
// refused with "61" beside anyone, and anyone beside it. The limits an engine adds (an
// updater of an earlier release, a local file without its reader table) are the engine's
// to state. A reader sees every change answered before its call began and never a
// half-made one. One process opens a file once at a time.
//
// Fork: a child process does not hold what its parent opened. There the file counts as
// closed (is_open() is false and every operation answers as on a closed file), and nothing
// the child does, its exit included, changes, syncs, cuts or closes it; the child may open
// the file anew like any other process.
//
// Every method is pure: an engine that cannot do something answers its own status, and a
// wrapper forwards everything.
//
// Not thread-safe: one caller at a time.
class KeyedFile {
 public:
  KeyedFile() = default;
  virtual ~KeyedFile() = default;  // Closes the file if it is open.
  KeyedFile(const KeyedFile&) = delete;
  KeyedFile& operator=(const KeyedFile&) = delete;

  // kOutput starts a new, empty file (never one another process has open: "61"); the
  // other modes need an existing address file ("35" missing, "37" no access, "39" not an
  // address file of this format, "30" damaged; its bytes left unchanged). `options` hold
  // for this open until the close; an engine ignores those that are not for it.
  virtual FileStatus open(const char* path, OpenMode mode, const OpenOptions& options) = 0;
  // An open with the default options. A class that overrides open names this one too
  // (`using KeyedFile::open;`).
  FileStatus open(const char* path, OpenMode mode) { return open(path, mode, OpenOptions{}); }
  // "42" when not open; "30" when the flush fails.
  virtual FileStatus close() = 0;
  virtual bool is_open() const = 0;

  // Keyed read on key 1: the record whose number equals bytes 0..7 of `area`, read into
  // `area`. "23" when there is none; `area` unchanged on every failure.
  virtual FileStatus read(AdrFileRecord& area) = 0;
  // Makes `key` the key of reference and finds the record that `relation` chooses, the
  // key's bytes in `area` being the probe over its first `length` bytes (0: the key's
  // full length; more than the key's length counts as its full length). "23" when no
  // record meets the relation. Reads nothing.
  virtual FileStatus start(KeyNumber key, Relation relation, const AdrFileRecord& area,
                           std::size_t length = 0) = 0;
  // The next or previous record in the key of reference, read into `area`; "10" past
  // the end; `area` unchanged on every failure.
  virtual FileStatus read_next(AdrFileRecord& area) = 0;
  virtual FileStatus read_previous(AdrFileRecord& area) = 0;
  // Moves on in the key of reference straight to the entry of the record numbered as
  // bytes 0..7 of `area` and reads that record into `area`, as read_next would once past
  // every entry before it (which are not read). "23" when there is no such record, its
  // entry does not lie after the position, or its record is damaged: nothing moves, and
  // reads next are the way there.
  virtual FileStatus read_next_to(AdrFileRecord& area) = 0;
  // Adds the record in `area`; "22" when its record number is present already.
  virtual FileStatus write(const AdrFileRecord& area) = 0;
  // A Write's numbering and the write in one change. First as start(kNumber, kEqual, the
  // end marker) and then read_previous(last) would: their statuses in `start` and `read`,
  // the position and `last` as they leave them (`last` unchanged when the start fails).
  // Then, when the read found a record ("00") or none before the end marker ("10") and its
  // number has a next one (next_record_number), `area` is stored under that number, which
  // goes into bytes 0..7 of `area`: the status in `write` ("24" when there is no next
  // number; "00" unchanged when the start or the read failed, nothing stored). No other
  // change comes between the read and the write, so updaters beside each other never give
  // out one number twice, and a deleted highest number is given out again.
  virtual NumberedWrite write_next(AdrFileRecord& area, AdrFileRecord& last) = 0;
  // write_next's numbering step where no write can follow it (a file open for input, or
  // without an end marker): the start and the read previous as calls of their own, and
  // `write` for the write.
  NumberedWrite number_alone(AdrFileRecord& last, FileStatus write) {
    NumberedWrite done{start(KeyNumber::kNumber, Relation::kEqual, last, 0), {}, std::move(write)};
    if (done.start.ok()) done.read = read_previous(last);
    return done;
  }
  // Replaces the record with the number in `area`; "23" when there is none, "24" for the
  // end marker's number. With `handed_over`, only while the stored record is byte for
  // byte that one (as a read returned it): "9C" when another process changed it since,
  // which is found out in the same change and leaves the record as that process left it.
  virtual FileStatus rewrite(const AdrFileRecord& area, const AdrFileRecord* handed_over) = 0;
  // Removes the record with the number in `area`; "23" when none, "24" and "9C" as for
  // rewrite.
  virtual FileStatus remove(const AdrFileRecord& area, const AdrFileRecord* handed_over) = 0;

  // The services for the tools, one shape on every engine.

  // The sequence numbers of the record the last successful read returned, in keys 2 to
  // 5: its place among the duplicates of each key, as load() takes it back.
  virtual void last_order(DuplicateOrder& seqs) const = 0;
  // Replaces the file at `path` whole with `records`, stored as they are (no derived key
  // is made here), the end marker among them, each entry standing among its duplicates in
  // the order of its sequence number; the next Write's sequence number is above them all.
  // All or nothing: on any failure the earlier file stays as it was. Refused with "41"
  // while this object has a file open and "61" while anyone has that one open.
  // REQUIRES: the records in rising record-number order, none twice ("22" otherwise).
  virtual FileStatus load(const char* path, std::span<const LoadRecord> records,
                          const Progress& progress) = 0;
  // A consistency check of the file at `path`, which it never changes, beside any
  // readers (and, where the engine allows it, an updater).
  virtual KeyedFileCheck check(const char* path, const Progress& progress) = 0;
  // The records of a damaged file read back without trusting its structure; an engine
  // whose file has no pages of its own to search answers with the reason in the status.
  virtual SalvageResult salvage(const char* path, const Progress& progress) = 0;
  // The file at `path` opened for input and listed as it stood at one moment: every entry
  // the request asks for read in one snapshot, whatever updaters change meanwhile, and the
  // file closed again. Each changed entry is met once, as it stood then; the snapshot is
  // let go of when the listing ends. The pages the listing reads are checked in that
  // snapshot before they are trusted. The open is made with `options`. "41" while this
  // object has a file open.
  virtual ListingResult list(const char* path, const OpenOptions& options,
                             const ListingRequest& request, const ListingVisitor& visitor) = 0;
  // The file at `path` built anew from its own entries, held alone from the first read to
  // the moment the new file takes its place: record numbers, every key's order and the
  // order of duplicates kept, and the room of deleted entries given back. "61" while
  // anyone has it open, "35" when there is none; on any failure, and when the process is
  // killed, the file stays as it was. An engine that cannot take a source answers with
  // the reason.
  virtual RebuildResult rebuild(const char* path, RebuildSource source,
                                const Progress& progress) = 0;
  // A compacted copy of the file at `path` as it stood at one moment, beside updaters that
  // go on, made at `destination` in the file's format version and closed cleanly: it
  // replaces what stands there as load() does ("61" while another process has that one
  // open; on any failure it stays as it was). The source is opened with `options`. An
  // engine whose file is not a local file answers with the reason.
  virtual FileStatus copy(const char* path, const char* destination, const OpenOptions& options,
                          const Progress& progress) = 0;
  // The file's figures and who holds it, read without the file's locks, so that they
  // answer also while a Create or a compaction holds the file. An engine that keeps no
  // record of its holders answers holders() with the reason.
  virtual FileFigures figures(const char* path, const OpenOptions& options) = 0;
  virtual FileHolders holders(const char* path, const OpenOptions& options) = 0;
};

// The interface's version: an engine built into a library of its own is used only when it
// was built against this version. Raised whenever KeyedFile or what it takes or gives
// changes (FileStatus, whose kind the library sets, among them), or the library's entry
// (engine_library.h).
constexpr unsigned kKeyedFileInterfaceVersion = 5;

}  // namespace adr

#endif  // ADR_STORAGE_KEYED_FILE_H_
