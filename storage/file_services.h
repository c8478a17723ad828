// What the engines' services for the tools take and give back, whichever engine holds the
// file: the record with its duplicate order (bulk load, unload, salvage), the check's
// findings, the salvage's findings, and the one progress callback they all report through.
#ifndef ADR_STORAGE_FILE_SERVICES_H_
#define ADR_STORAGE_FILE_SERVICES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "records/file_status.h"
#include "records/layout.h"

namespace adr {

// A record with the sequence numbers of its entries in keys 2 to 5: among duplicates of a
// key, the entries stand in the order of these numbers.
struct LoadRecord {
  AdrFileRecord record;
  DuplicateOrder seqs;
};
// Every engine holds sequence numbers below this one (0 is the end marker's).
constexpr std::uint64_t kSequenceLimit = std::uint64_t{1} << 48;

// Called now and then during a long service with the items done so far and their total.
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

struct KeyedFileCheck {
  // False when the file could not be opened as an address file at all (missing, no
  // access, in use by a process that keeps readers out, not an address file of the
  // engine's format); the problems say why.
  bool opened = false;
  // False when its records could not be walked (damaged pages, a table, a database or
  // the format mark missing); the problems say why.
  bool readable = false;
  std::uint64_t records = 0;                       // Stored records, the end marker included.
  std::uint64_t index_entries[kAltKeyCount] = {};  // Entries of the indexes of keys 2 to 5.
  std::uint64_t problem_count = 0;
  std::vector<std::string> problems;  // The first kMaxReported, one line each.
  static constexpr std::size_t kMaxReported = 100;

  bool ok() const { return readable && problem_count == 0; }
};

struct SalvageResult {
  // Nothing found, for `why`.
  static SalvageResult Failed(FileStatus why) {
    SalvageResult r;
    r.status = std::move(why);
    return r;
  }

  FileStatus status;  // "00", or why the file could not be searched (nothing found then).
  // The newest copy of each record number, in number order, the end marker among them
  // when a copy of it was found.
  std::vector<LoadRecord> records;
  std::uint64_t copies = 0;  // Intact copies found, old ones included.
  // Numbers found in copies of several ages: the newest was kept. Copy-on-write leaves old
  // copies behind, so a record deleted before the damage can come back from one.
  std::uint64_t several_ages = 0;
  // Of those, numbers whose copies differ and have no stamp to tell their age (version 1
  // stored records): the one with the highest sequence number was kept.
  std::uint64_t undecided = 0;
};

// A listing: the entries of one key's order from the first whose key is not less than
// `from`'s bytes of that key (all 0x00: from the first), the end marker among them.
struct ListingRequest {
  KeyNumber key = KeyNumber::kNumber;
  AdrFileRecord from{};
  bool count_only = false;  // The entries counted, none handed over.
};

// What a listing calls. `begin` (where given) once the file is open and the listing's
// moment taken, before any entry: false ends the listing there. `entry` for each entry in
// turn (not with count_only): false ends the listing there.
struct ListingVisitor {
  std::function<bool()> begin;
  std::function<bool(const AdrFileRecord& record, const DuplicateOrder& order)> entry;
};

struct ListingResult {
  FileStatus opened;  // The open's answer: nothing was listed unless "00".
  // "00" when the listing reached the last entry or a visitor ended it; else why it
  // stopped, after the entries handed over.
  FileStatus read;
  std::uint64_t entries = 0;  // Listed or counted, the end marker not counted.
  bool end_marker = false;    // The end marker was among them.
};

// Where a rebuild of a file in place takes its entries from: its trees, checked first (a
// compaction), or the search of every byte of a damaged file (a salvage).
enum class RebuildSource { kEntries, kSalvage };

struct RebuildResult {
  FileStatus status;          // "00" once the new file stands in the old one's place.
  std::uint64_t entries = 0;  // Of the new file, the end marker not counted.
  // Of a salvage, as SalvageResult counts them.
  std::uint64_t copies = 0, several_ages = 0, undecided = 0;
};

// The file's figures for monitoring: one (name, value) a line, in a fixed order with fixed
// names, which the engine chooses (entries, its sizes, its format version, ...).
struct FileFigures {
  FileStatus status;
  std::vector<std::pair<std::string, std::string>> lines;
};

// One process or session that holds the file, as far as the engine can tell.
struct FileHolder {
  std::string pid;    // Its process number (on a server, the backend's).
  std::string mode;   // "updater", "reader" or "Create".
  std::string since;  // When it began, where known.
  std::string more;   // Who it is beyond that, "name value" pairs; may be empty.
};
struct FileHolders {
  FileStatus status;
  std::vector<FileHolder> holders;
};

}  // namespace adr

#endif  // ADR_STORAGE_FILE_SERVICES_H_
