// The record of who holds a local file open: the side file `<real path>-holders` beside
// it, one line a slot ("<process number> <mode> <since>", padded with spaces), each slot
// held by an open file description lock on its first byte for as long as its holder has
// the file open. A slot whose lock is free is no holder's, whatever its line says: a
// process that dies lets go of its slot with its descriptors. The record tells, it keeps
// nobody out: an opener that cannot have a slot (the side file another user's, not a
// regular file, every slot taken) holds the file unrecorded.
#ifndef ADR_STORAGE_LMDB_HOLDER_RECORD_H_
#define ADR_STORAGE_LMDB_HOLDER_RECORD_H_

#include <sys/stat.h>

#include <string>
#include <vector>

#include "storage/file_services.h"

namespace adr {

// The record's name beside the file whose real path is `real_path`.
std::string holder_record_path(const std::string& real_path);

class HolderRecord {
 public:
  HolderRecord() = default;
  ~HolderRecord() { Leave(); }
  HolderRecord(const HolderRecord&) = delete;
  HolderRecord& operator=(const HolderRecord&) = delete;

  // Takes a slot of the record beside the file at `real_path` (of status `data`, whose
  // rights a new record gets) for this process, in `mode` ("reader", "updater",
  // "Create"). Nothing is waited for; where no slot can be had, nothing is recorded.
  void Join(const std::string& real_path, const struct stat& data, const char* mode);
  // Clears the slot's line and lets go of it.
  void Leave();
  // In a forked child: lets go of the descriptor without touching the slot, which is the
  // parent's (the lock stays with the parent's descriptor).
  void Drop();

 private:
  int fd_ = -1;
  int slot_ = -1;
};

// The holders the record beside `real_path` names in slots held now, in slot order; none
// where there is no record (or it is not a regular file).
std::vector<FileHolder> read_holder_record(const std::string& real_path);

// `status`, and where it is "61", its reason with the first holder the record names.
FileStatus with_holder(FileStatus status, const std::string& real_path);

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_HOLDER_RECORD_H_
