// The process registry of the local files held open, (st_dev, st_ino) -> the object holding
// each: a second object of this process may not open a file the first holds, which locks on
// open file descriptions alone would let it share; and a forked child finds there what it
// must let go of before it runs anything else (the fork rule of keyed_file.h). Thread-safe.
#ifndef ADR_STORAGE_LMDB_REGISTRY_H_
#define ADR_STORAGE_LMDB_REGISTRY_H_

#include <sys/types.h>

#include <utility>

namespace adr {

using FileId = std::pair<dev_t, ino_t>;

// What holds a registered file: told, in a forked child, to let go of it without writing.
class RegisteredHolder {
 public:
  // Frees what the object holds of the file, writing nothing; the object is closed then.
  virtual void AbandonAfterFork() = 0;

 protected:
  ~RegisteredHolder() = default;
};

// False when another holder has `id` already.
bool register_file(FileId id, RegisteredHolder* holder);
void unregister_file(FileId id);
bool held_in_this_process(FileId id);

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_REGISTRY_H_
