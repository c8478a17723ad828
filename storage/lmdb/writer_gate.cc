#include "storage/lmdb/writer_gate.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "storage/lmdb/side_file.h"

namespace adr {

// All zero is the empty gate: nobody inside, no turn, nobody waiting.
struct WriterGate::Shared {
  struct alignas(64) Slot {
    std::atomic<std::uint32_t> waiting;  // 1: its updater waits for a turn
    std::atomic<std::uint32_t> wake;     // bumped to wake its updater (a futex)
  };
  alignas(64) std::atomic<std::uint32_t> holder;  // slot + 1 of the updater inside; 0: none
  std::atomic<std::uint32_t> holder_sleepers;     // waiters asleep on `holder` (a futex)
  alignas(64) std::atomic<std::uint64_t> turn;    // (slot + 1) << 48 | the turn's end in µs
  std::atomic<std::uint32_t> waiting;             // slots marked waiting: a hint, never trusted
  std::atomic<std::uint64_t> zeroed_to;           // see WriterGate::zeroed_to
  std::atomic<std::uint64_t> left_at;             // when the turn's owner last left, in µs
  Slot slots[gate::kSlots];
};
static_assert(sizeof(WriterGate::Shared) == gate::kFileSize);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
              std::atomic<std::uint64_t>::is_always_lock_free);

namespace gate {
std::string side_file_path(const std::string& real_path) { return real_path + "-gate"; }
}  // namespace gate

namespace {

using Slot = WriterGate::Shared::Slot;

// The turn word: its owner's slot + 1 above a 48-bit clock of microseconds (CLOCK_MONOTONIC
// is the machine's, the same in every process), compared across its wrap.
constexpr int kClockBits = 48;
constexpr std::uint64_t kClockMask = (std::uint64_t{1} << kClockBits) - 1;
std::uint32_t Owner(std::uint64_t turn) { return static_cast<std::uint32_t>(turn >> kClockBits); }
std::uint64_t End(std::uint64_t turn) { return turn & kClockMask; }
std::uint64_t MakeTurn(std::uint32_t owner, std::uint64_t end) {
  return std::uint64_t{owner} << kClockBits | (end & kClockMask);
}
// a - b on the clock, in microseconds.
std::int64_t Diff(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::int64_t>((a - b) << (64 - kClockBits)) >> (64 - kClockBits);
}
std::uint64_t NowMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 +
          static_cast<std::uint64_t>(ts.tv_nsec) / 1000) &
         kClockMask;
}

// Futexes on the shared map: never the private kind, which would not reach other processes.
void FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t seen, std::int64_t micros) {
  micros = std::max<std::int64_t>(micros, 1);
  timespec timeout{static_cast<time_t>(micros / 1'000'000),
                   static_cast<long>(micros % 1'000'000) * 1000};
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT, seen, &timeout, nullptr,
          0);
}
void FutexWake(std::atomic<std::uint32_t>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, count, nullptr, nullptr,
          0);
}

// One step of a spin: a pause, and now and then the processor to another process, so that
// on a machine with fewer cores than updaters the one at work is not kept off its core.
void SpinStep(int i) {
  if (i % 64 == 63) {
    sched_yield();
  } else {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

// The waiting hint, one less, never below zero.
void DecrementWaiting(std::atomic<std::uint32_t>& waiting) {
  std::uint32_t n = waiting.load();
  while (n != 0 && !waiting.compare_exchange_weak(n, n - 1)) {
  }
}

// An open file description lock on byte `byte` of `fd`, without waiting.
bool LockByte(int fd, off_t byte) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Whether another open file description holds a slot's lock. Of two updaters joining at
// once, each locks its slot before it looks, so at least one sees the other.
bool OthersJoined(int fd) {
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = gate::kSlots;
  return fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
}

// Opens the gate's side file at `path` as a file beside the data file `data` (side_file.h:
// never through a link, only a regular file, one made new with the data file's rights),
// where it belongs to the data file's owner or group, or to this user, and is the gate's
// size: one just made is empty until its maker sizes it, and whoever comes first does, to
// the same size. -1 where it cannot be had.
int OpenGateFile(const std::string& path, const struct stat& data) {
  int fd = -1;
  if (!open_side_file(path, data, true, &fd).ok()) return -1;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && side_file_ours(st, data);
  if (ok && st.st_size == 0) ok = ftruncate(fd, gate::kFileSize) == 0 && fstat(fd, &st) == 0;
  if (ok && st.st_size == static_cast<off_t>(gate::kFileSize)) return fd;
  close(fd);
  return -1;
}

}  // namespace

bool WriterGate::Join(const std::string& real_path, const struct stat& data) {
  Leave();
  fd_ = OpenGateFile(gate::side_file_path(real_path), data);
  if (fd_ < 0) return false;
  void* map = mmap(nullptr, gate::kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (map == MAP_FAILED) {
    Leave();
    return false;
  }
  shared_ = static_cast<Shared*>(map);
  // A slot whose lock is free, from one the process id picks, so that updaters opening
  // together seldom try the same ones.
  for (int i = 0; i < gate::kSlots && self_ == 0; ++i) {
    const int slot = static_cast<int>((static_cast<unsigned>(getpid()) + i) % gate::kSlots);
    if (LockByte(fd_, slot)) self_ = static_cast<std::uint32_t>(slot) + 1;
  }
  if (self_ == 0) {
    Leave();
    return false;
  }
  if (!OthersJoined(fd_)) {
    // The first updater of a session: what an earlier session left no longer holds (the
    // file may have been cut or replaced since). One joining at the same moment may find
    // it cleared under its first turn, which costs at most a wait at LMDB's lock.
    std::memset(static_cast<void*>(shared_), 0, gate::kFileSize);
    return true;
  }
  // What an updater gone from this slot may have left: a mark of its wait, the gate held.
  if (shared_->slots[self_ - 1].waiting.exchange(0) != 0) DecrementWaiting(shared_->waiting);
  std::uint32_t held_by_slot = self_;
  shared_->holder.compare_exchange_strong(held_by_slot, 0);
  return true;
}

void WriterGate::Leave() {
  if (shared_ != nullptr) munmap(shared_, gate::kFileSize);
  if (fd_ >= 0) close(fd_);  // Lets go of the slot's lock.
  shared_ = nullptr;
  fd_ = -1;
  self_ = 0;
  queued_ = false;
  prewoken_turn_ = 0;
}

std::size_t WriterGate::zeroed_to(std::size_t own) const {
  return shared_ != nullptr ? shared_->zeroed_to.load(std::memory_order_relaxed) : own;
}

void WriterGate::set_zeroed_to(std::size_t frontier) {
  if (shared_ != nullptr) shared_->zeroed_to.store(frontier, std::memory_order_relaxed);
}

std::uint64_t WriterGate::TurnLength() const {
  const std::uint64_t waiting =
      std::clamp<std::uint64_t>(shared_->waiting.load(std::memory_order_relaxed), 1, gate::kSlots);
  const std::uint64_t shortest = 2 * static_cast<std::uint64_t>(timing_.prewake.count());
  return std::max(shortest, std::min<std::uint64_t>(timing_.turn.count(),
                                                    timing_.wait_bound.count() / waiting));
}

bool WriterGate::Alive(std::uint32_t slot) const {
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = slot - 1;
  probe.l_len = 1;
  // A probe that fails counts the slot's updater as alive: the safe side is to wait.
  return fcntl(fd_, F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
}

std::uint32_t WriterGate::NextWaiter(std::uint32_t after, bool check) {
  if (after > gate::kSlots) after = 0;
  for (std::uint32_t i = 0; i < gate::kSlots; ++i) {
    const std::uint32_t slot = (after + i) % gate::kSlots + 1;
    if (slot == after) continue;
    Slot& s = shared_->slots[slot - 1];
    if (s.waiting.load(std::memory_order_relaxed) == 0) continue;
    if (slot == self_ || !check || Alive(slot)) return slot;
    std::uint32_t marked = 1;
    if (s.waiting.compare_exchange_strong(marked, 0)) DecrementWaiting(shared_->waiting);
  }
  return 0;
}

bool WriterGate::PassTurn(std::uint64_t turn, std::uint32_t next, std::uint64_t now) {
  if (!shared_->turn.compare_exchange_strong(turn, MakeTurn(next, now + TurnLength())))
    return false;
  if (next != self_) Wake(next);
  return true;
}

void WriterGate::Wake(std::uint32_t slot) {
  Slot& s = shared_->slots[slot - 1];
  s.wake.fetch_add(1);
  FutexWake(&s.wake, 1);
}

void WriterGate::Queue() {
  if (queued_) return;
  queued_at_ = NowMicros();
  shared_->slots[self_ - 1].waiting.store(1);
  shared_->waiting.fetch_add(1);
  queued_ = true;
}

void WriterGate::Dequeue() {
  if (!queued_) return;
  if (shared_->slots[self_ - 1].waiting.exchange(0) != 0) DecrementWaiting(shared_->waiting);
  queued_ = false;
}

bool WriterGate::Enter() {
  if (shared_ == nullptr) return false;
  Shared& g = *shared_;
  // Alone: the turn is this updater's and nobody waits for one.
  std::uint64_t turn = g.turn.load(std::memory_order_acquire);
  std::uint32_t free = 0;
  if (Owner(turn) == self_ && g.waiting.load(std::memory_order_relaxed) == 0 &&
      g.holder.compare_exchange_strong(free, self_, std::memory_order_acquire))
    return true;
  const std::uint64_t start = NowMicros();
  for (;;) {
    turn = g.turn.load(std::memory_order_acquire);
    const std::uint64_t now = NowMicros();
    const std::uint32_t owner = Owner(turn);
    // A turn ending further ahead than any turn is made is none: a damaged side file.
    const bool ended = Diff(now, End(turn)) >= 0 || Diff(End(turn), now) > timing_.turn.count();
    if (owner == self_ && !ended) {
      std::uint32_t holder = 0;
      if (g.holder.compare_exchange_strong(holder, self_, std::memory_order_acquire)) {
        Dequeue();
        return true;
      }
      if (Diff(now, start) > timing_.give_up.count()) break;
      AwaitHolder(holder);
      continue;
    }
    if (owner == self_) {
      // This updater's turn ended: to the next waiter, or on for another turn.
      if (const std::uint32_t next = NextWaiter(self_, true); next != 0)
        PassTurn(turn, next, now);
      else
        g.turn.compare_exchange_strong(turn, MakeTurn(self_, now + TurnLength()));
      continue;
    }
    // No turn, or another's that ended: this updater's where no one else waits before it.
    if (owner == 0 || owner > gate::kSlots || ended) {
      if (const std::uint32_t next = NextWaiter(owner, true); next == 0 || next == self_)
        g.turn.compare_exchange_strong(turn, MakeTurn(self_, now + TurnLength()));
      else
        Queue();
      continue;
    }
    if (!queued_) {
      Queue();  // Then a second look: the owner may have passed the turn on before it saw the mark.
      continue;
    }
    if (Diff(now, start) > timing_.give_up.count()) break;
    AwaitTurn(turn, now);
  }
  Dequeue();
  return false;
}

void WriterGate::Exit() {
  Shared& g = *shared_;
  g.holder.store(0);
  if (g.holder_sleepers.load() != 0) FutexWake(&g.holder, INT_MAX);
  if (g.waiting.load(std::memory_order_relaxed) == 0) return;
  const std::uint64_t turn = g.turn.load(std::memory_order_acquire);
  if (Owner(turn) != self_) return;
  const std::uint64_t now = NowMicros();
  shared_->left_at.store(now, std::memory_order_relaxed);
  const std::int64_t left = Diff(End(turn), now);
  if (left <= 0) {
    if (const std::uint32_t next = NextWaiter(self_, true); next != 0) PassTurn(turn, next, now);
  } else if (left <= timing_.prewake.count() && prewoken_turn_ != turn) {
    // The next waiter wakes now and spins, so that it takes the turn without a sleep's delay.
    prewoken_turn_ = turn;
    if (const std::uint32_t next = NextWaiter(self_, true); next != 0) Wake(next);
  }
}

void WriterGate::AwaitTurn(std::uint64_t turn, std::uint64_t now) {
  Slot& mine = shared_->slots[self_ - 1];
  const std::int64_t left = Diff(End(turn), now);
  const std::int64_t prewake = timing_.prewake.count();
  const bool next = NextWaiter(Owner(turn), false) == self_;
  const std::int64_t idle = timing_.idle.count();
  if (next && left > prewake && shared_->holder.load() == 0 && Diff(now, queued_at_) > idle &&
      Diff(now, shared_->left_at.load(std::memory_order_relaxed)) > idle) {
    // The owner has left the gate and not come back since: its turn is over.
    shared_->turn.compare_exchange_strong(turn, MakeTurn(self_, now + TurnLength()));
    return;
  }
  if (!next || left > prewake) {
    // The next waiter sleeps until it is woken to spin, looking now and then whether the
    // owner went idle (or, should it not come back, until the turn is about to end); the
    // others until the turn after.
    const std::uint32_t seen = mine.wake.load();
    if (shared_->turn.load() != turn) return;
    FutexWait(
        &mine.wake, seen,
        std::min<std::int64_t>(next ? std::min(left - prewake, 2 * idle) : left + TurnLength(),
                               timing_.give_up.count()));
    if (mine.wake.load() == seen) return;
  }
  // Woken, or the turn ends within `prewake`: it comes to this updater, or ends unpassed.
  for (int i = 0;
       shared_->turn.load(std::memory_order_relaxed) == turn && Diff(NowMicros(), End(turn)) < 0;
       ++i)
    SpinStep(i);
}

void WriterGate::AwaitHolder(std::uint32_t holder) {
  Shared& g = *shared_;
  // No updater of this slot's is inside (this one is not): left by one gone, or damage.
  if (holder == self_ || holder > gate::kSlots) {
    g.holder.compare_exchange_strong(holder, 0);
    return;
  }
  const std::uint64_t spin_end = NowMicros() + static_cast<std::uint64_t>(timing_.spin.count());
  for (int i = 0;
       g.holder.load(std::memory_order_relaxed) == holder && Diff(NowMicros(), spin_end) < 0; ++i)
    SpinStep(i);
  if (g.holder.load() != holder) return;
  constexpr std::int64_t kLookAgain = 1000;  // µs between looks at a holder's slot lock
  g.holder_sleepers.fetch_add(1);
  FutexWait(&g.holder, holder, kLookAgain);
  g.holder_sleepers.fetch_sub(1);
  if (g.holder.load() == holder && !Alive(holder)) g.holder.compare_exchange_strong(holder, 0);
}

}  // namespace adr
