// The process registry of the files held open, and the fork rule: a child lets go of
// every file its parent held, before it runs anything else.

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "storage/lmdb/lmdb_impl.h"
#include "storage/lmdb/reason.h"

namespace adr {

const int LmdbKeyedFile::Impl::kForkHandler =
    pthread_atfork(nullptr, nullptr, &LmdbKeyedFile::Impl::AbandonAllAfterFork);

std::mutex& LmdbKeyedFile::Impl::RegistryMutex() {
  static std::mutex mu;
  return mu;
}

std::map<LmdbKeyedFile::Impl::FileId, LmdbKeyedFile::Impl*>& LmdbKeyedFile::Impl::Registry() {
  static auto* files = new std::map<FileId, Impl*>;  // Never destroyed: no exit order.
  return *files;
}

bool LmdbKeyedFile::Impl::Register(FileId id) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  return Registry().emplace(id, this).second;
}

bool held_in_this_process(dev_t dev, ino_t ino) { return LmdbKeyedFile::Impl::HeldHere(dev, ino); }

bool LmdbKeyedFile::Impl::HeldHere(dev_t dev, ino_t ino) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  return Registry().count(FileId(dev, ino)) != 0;
}

void LmdbKeyedFile::Impl::Unregister(FileId id) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registry().erase(id);
}

FileStatus LmdbKeyedFile::Impl::Hold(const char* path, OpenMode mode, Sharing sharing, Held* held,
                                     struct stat* st) {
  constexpr int kAttempts = 8;  // Each one lost to a Create elsewhere, which then holds it.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    FileStatus status = open_descriptor(path, mode, &held->fd, st);
    if (!status.ok()) return status;
    held->id = FileId(st->st_dev, st->st_ino);
    held->registered = Register(held->id);
    status = held->registered ? lock_file(held->fd, sharing)
                              : FileStatus::InUse("the file is open already in this process");
    // The size as the lock found it: the last updater's close may have cut the file while
    // the lock waited for it.
    if (status.ok() && fstat(held->fd, st) != 0) status = io_error("fstat", errno);
    if (status.ok() && still_named(path, *st)) return status;
    LetGo(held);
    if (!status.ok()) return status;
  }
  return FileStatus::InUse("the file was replaced by another process at each attempt to open it");
}

void LmdbKeyedFile::Impl::LetGo(Held* held) {
  if (held->registered) Unregister(held->id);
  if (held->fd >= 0) ::close(held->fd);
  *held = Held();
}

void LmdbKeyedFile::Impl::Abandon() {
  // Closing cursors and transactions frees memory, and closing the environment unmaps the
  // file and closes LMDB's descriptors; none of it writes to the file. In the reader table
  // LMDB clears only the slots of this process's own id, which the child has none of,
  // and the parent's lock on the lock file keeps it from resetting the table. The read
  // transaction is dropped, not ended: ending it would free the reader slot it shares
  // with the parent's, in the table both see. No write transaction is ever open between
  // calls.
  for (MDB_cursor*& c : cursors_) {
    if (c != nullptr) mdb_cursor_close(c);
    c = nullptr;
  }
  // The child's copy of its memory is kept, never used again, and stays reachable so that
  // leak checkers do not count it.
  static auto* dropped = new std::vector<MDB_txn*>;
  if (read_txn_ != nullptr) dropped->push_back(read_txn_);
  read_txn_ = nullptr;
  Release();
}

void LmdbKeyedFile::Impl::AbandonAllAfterFork() {
  // The child has one thread, this one; the lock of the C entry keeps every request out
  // while the parent forks, so no other thread was changing the registry.
  std::set<Impl*> inherited;
  for (const auto& [id, file] : Registry()) inherited.insert(file);
  for (Impl* file : inherited) file->Abandon();
}

}  // namespace adr
