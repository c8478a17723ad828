#include "storage/lmdb/registry.h"

#include <pthread.h>

#include <map>
#include <mutex>
#include <set>

namespace adr {
namespace {

std::mutex& registry_mutex() {
  static std::mutex mu;
  return mu;
}

std::map<FileId, RegisteredHolder*>& registry() {
  static auto* files = new std::map<FileId, RegisteredHolder*>;  // Never destroyed: no exit order.
  return *files;
}

void abandon_all_after_fork() {
  // The child has one thread, this one; the lock of the C entry keeps every request out
  // while the parent forks, so no other thread was changing the registry.
  std::set<RegisteredHolder*> inherited;
  for (const auto& [id, holder] : registry()) inherited.insert(holder);
  for (RegisteredHolder* holder : inherited) holder->AbandonAfterFork();
}

// Registered when the program or library is loaded.
[[maybe_unused]] const int kForkHandler = pthread_atfork(nullptr, nullptr, &abandon_all_after_fork);

}  // namespace

bool register_file(FileId id, RegisteredHolder* holder) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  return registry().emplace(id, holder).second;
}

void unregister_file(FileId id) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry().erase(id);
}

bool held_in_this_process(FileId id) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  return registry().count(id) != 0;
}

}  // namespace adr
