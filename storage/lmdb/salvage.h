// Salvage: the records of an address file read back without trusting its trees. Every
// byte of the file is searched for stored records whose checks hold (size, CRC, number),
// wherever they lie: in the trees, in free pages, in pages no tree reaches any more.
#ifndef ADR_STORAGE_LMDB_SALVAGE_H_
#define ADR_STORAGE_LMDB_SALVAGE_H_

#include "storage/file_services.h"

namespace adr {

// Searches the file at `path`, opened read-only under a shared lock ("61" while a process
// has it open for update, "35" missing, "37" no access, "30" a read failure). The file is
// never changed. One pass over the file; memory in proportion to the copies found.
SalvageResult salvage_file(const char* path, const Progress& progress = {});
// The search of the file open on `fd`, which no updater changes meanwhile (the caller
// holds it so).
SalvageResult salvage_descriptor(int fd, const Progress& progress = {});

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_SALVAGE_H_
