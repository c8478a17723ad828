#include "storage/lmdb/background_unmap.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "storage/lmdb/map_size.h"

namespace adr {
namespace {

// A step of the unmapping, and the alignment that lets the kernel move the page tables of
// a map whole, one table of 512 pages at a time.
constexpr std::size_t kStep = std::size_t{2} << 20;

struct Region {
  void* address;
  std::size_t size;
};

// The thread and the moved maps it has still to unmap.
struct Unmapper {
  std::mutex mu;
  std::condition_variable work;
  std::deque<Region> regions;
  std::thread thread;
  std::condition_variable running_now;
  bool running = false;  // The thread is in Run: its start, which allocates, is over.
  bool exiting = false;
  Unmapper* before_fork = nullptr;  // What a forked child forgot, kept reachable for leak checkers.
};

// Never destroyed: no exit order; a forked child replaces it.
Unmapper*& Current() {
  static Unmapper* unmapper = new Unmapper;
  return unmapper;
}

// The pages go in steps, each one brief: while a step holds the process's map lock, the
// caller's own maps and unmaps (the close unmapping the reader table) wait for it.
void Unmap(const Region& r) {
  for (std::size_t at = 0; at < r.size; at += kStep)
    madvise(static_cast<char*>(r.address) + at, std::min(kStep, r.size - at), MADV_DONTNEED);
  munmap(r.address, r.size);
}

// Everything the thread allocates or frees (its start, the queue's nodes) happens before
// `running` or under `mu`, so that a fork, which holds `mu` from a running thread, never
// copies an allocator's lock the thread holds into the child.
void Run(Unmapper* u) {
  std::unique_lock<std::mutex> lock(u->mu);
  u->running = true;
  u->running_now.notify_all();
  for (;;) {
    u->work.wait(lock, [u] { return u->exiting || !u->regions.empty(); });
    if (u->regions.empty()) return;
    const Region r = u->regions.front();
    u->regions.pop_front();
    lock.unlock();
    Unmap(r);
    lock.lock();
  }
}

// At exit the thread unmaps what it was given and ends; later closes unmap their own maps.
void FinishAtExit() {
  Unmapper* u = Current();
  {
    std::lock_guard<std::mutex> lock(u->mu);
    if (!u->thread.joinable()) return;
    u->exiting = true;
  }
  u->work.notify_one();
  u->thread.join();
}

// A fork waits for the thread to have started and holds `mu` across it: the thread is then
// between allocations (an allocator that does not lock itself around a fork, as
// AddressSanitizer's, left a child's first allocation waiting forever).
void HoldForFork() {
  Unmapper* u = Current();
  std::unique_lock<std::mutex> lock(u->mu);
  if (u->thread.joinable()) u->running_now.wait(lock, [u] { return u->running; });
  lock.release();
}

void ReleaseAfterFork() { Current()->mu.unlock(); }

// The child has no thread, and its copy of `mu` is held: it starts afresh. The moved maps
// are not in it (MADV_DONTFORK).
void ForgetAfterFork() {
  Unmapper* fresh = new Unmapper;
  fresh->before_fork = Current();
  Current() = fresh;
}

[[maybe_unused]] const int kForkHandler =
    pthread_atfork(&HoldForFork, &ReleaseAfterFork, &ForgetAfterFork);

// The thread takes none of the program's signals: it starts with every one blocked. False
// when no thread can be made.
bool StartThread(Unmapper* u) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  bool started = true;
  try {
    u->thread = std::thread(Run, u);
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

}  // namespace

void unmap_in_background(MDB_env* env, const void* inside) {
  std::size_t size = 0;
  unsigned char* start = map_start(env, inside, &size);
  if (start == nullptr) return;
  Unmapper* u = Current();
  std::lock_guard<std::mutex> lock(u->mu);
  if (u->exiting) return;
  if (!u->thread.joinable()) {
    if (!StartThread(u)) return;  // The close unmaps, as without the thread.
    static const bool at_exit = std::atexit(&FinishAtExit) == 0;
    (void)at_exit;  // Without it the exit ends the thread wherever it is, as a kill would.
  }
  // To a place of its own, taken first (left to choose, the kernel refuses some file maps),
  // as far from a 2 MiB boundary as the map is. Fails, moving nothing, where the range is
  // not one map (EFAULT) or the kernel does not move file maps so.
  const std::size_t reserved = size + kStep;
  void* place =
      mmap(nullptr, reserved, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (place == MAP_FAILED) return;
  const auto offset =
      (reinterpret_cast<std::uintptr_t>(start) - reinterpret_cast<std::uintptr_t>(place)) % kStep;
  void* moved = mremap(start, size, size, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP,
                       static_cast<char*>(place) + offset);
  if (moved == MAP_FAILED) {
    munmap(place, reserved);
    return;
  }
  (void)madvise(moved, size, MADV_DONTFORK);  // Without it a child merely keeps a copy.
  u->regions.push_back({place, reserved});    // The moved map, and the reservation around it.
  u->work.notify_one();
}

}  // namespace adr
