// Salvage: the records of an address file read back without trusting its trees. Every
// byte of the file is searched for stored records whose checks hold (size, CRC, number),
// wherever they lie: in the trees, in free pages, in pages no tree reaches any more.
#ifndef ADR_STORAGE_LMDB_SALVAGE_H_
#define ADR_STORAGE_LMDB_SALVAGE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "records/file_status.h"
#include "records/layout.h"

namespace adr {

// A record found, with the sequence numbers of its entries in keys 2 to 5.
struct SalvagedRecord {
  AdrFileRecord record;
  std::uint64_t seqs[4];
};

struct SalvageResult {
  FileStatus status;  // "00", or why the file could not be read (nothing found then).
  // The newest copy of each record number, in number order, the end marker among them
  // when a copy of it was found.
  std::vector<SalvagedRecord> records;
  std::uint64_t copies = 0;  // Intact copies found, old ones included.
  // Numbers found in copies of several ages: the newest was kept. Copy-on-write leaves old
  // copies behind, so a record deleted before the damage can come back from one.
  std::uint64_t several_ages = 0;
  // Of those, numbers whose copies differ and have no stamp to tell their age (version 1
  // stored records): the one with the highest sequence number was kept.
  std::uint64_t undecided = 0;
};

// Called now and then with the bytes searched so far and the file's size.
using SalvageProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Searches the file at `path`, opened read-only under a shared lock ("61" while a process
// has it open for update, "35" missing, "37" no access, "30" a read failure). The file is
// never changed. One pass over the file; memory in proportion to the copies found.
SalvageResult salvage_file(const char* path, const SalvageProgress& progress = {});

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_SALVAGE_H_
