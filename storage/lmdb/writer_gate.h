// The writer gate: turns that the updaters of one local file take in front of LMDB's
// writer lock, so that the lock itself is never contended among them.
//
// LMDB's writer lock is a robust mutex in the lock file. Handed from process to process
// at every commit, it costs a wake-up and a context switch per change, and several
// updaters together write less than one alone. The gate gives them turns instead: while
// others wait, the updater whose turn it is takes LMDB's lock change after change for up
// to one turn, and the others sleep; as the turn ends the next waiting updater (in slot
// order, round the table) is woken a little early, spins, and takes the next turn at
// once. Each updater thus gets a turn in every round, and a change waits at most about
// one round (Timing::wait_bound). An updater alone takes the gate with one atomic
// exchange.
//
// The gate holds nothing that correctness rests on: every change is still made under
// LMDB's lock, which alone keeps changes apart, and which an updater of an earlier release
// or one without the gate takes as before. Where the gate cannot be had (its side file is
// not a regular file of the file's owner or group, or cannot be made; every slot is
// taken; a wait past Timing::give_up, longer than a round) the change goes straight to
// LMDB's lock.
//
// Nothing is held between calls: the gate is entered around each write transaction and
// left before the call returns. A turn is a priority, not a lock: an updater that goes
// idle or dies in its turn keeps the others waiting about Timing::idle; one killed inside
// the gate until a waiter finds the lock on its slot gone, which the kernel drops with the
// process.
//
// The side file `<real path>-gate` holds a header and kSlots slots, all zero when new,
// which is the gate's empty state. Each updater holds a slot for its session, marked by an
// open file description lock on the slot's byte of the side file: a slot's lock gone is
// an updater gone, in whatever process namespace it ran. A writer of the side file can
// delay the changes of every updater of the file (each at most Timing::give_up) and, by cutting
// the file, kill them, as a writer of LMDB's lock file can: both belong to the users who
// share the file.
#ifndef ADR_STORAGE_LMDB_WRITER_GATE_H_
#define ADR_STORAGE_LMDB_WRITER_GATE_H_

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace adr {

// The side file's layout, for the tests that hold slots or read the gate beside it.
namespace gate {
constexpr int kSlots = 126;
constexpr std::size_t kFileSize = 8192;  // The header's two lines and a line a slot.
std::string side_file_path(const std::string& real_path);
}  // namespace gate

class WriterGate {
 public:
  using Micros = std::chrono::microseconds;
  // How the gate hands over turns; the defaults serve callers, tests stretch them.
  struct Timing {
    // The longest turn while others wait: long enough that an updater's caches and page
    // tables warm again for many changes, so that fewer than one change in a hundred
    // waits for a turn.
    Micros turn{4000};
    Micros wait_bound{32000};  // a round of turns: each shortened so that all fit in it
    Micros prewake{100};       // the next waiter is woken this long before a turn ends
    Micros spin{20};           // a waiter for the holder spins this long before it sleeps
    // An owner out of the gate this long while others wait has gone idle (or lost its
    // core): the next waiter takes the turn.
    Micros idle{250};
    Micros give_up{100000};  // a waiter past this goes straight to LMDB's lock
  };

  WriterGate() = default;
  explicit WriterGate(Timing timing) : timing_(timing) {}
  ~WriterGate() { Leave(); }
  WriterGate(const WriterGate&) = delete;
  WriterGate& operator=(const WriterGate&) = delete;

  // Opens (or makes, with the rights of the file `data` describes) the side file of the
  // file whose real path is `real_path`, and takes a slot in it. False: no gate; every
  // Enter then returns false at once.
  bool Join(const std::string& real_path, const struct stat& data);
  // Unmaps the side file and lets go of the slot, touching nothing in it: also what a
  // forked child does with its parent's gate. REQUIRES: not inside the gate.
  void Leave();
  bool joined() const { return shared_ != nullptr; }

  // Waits for this updater's turn and enters the gate: true once inside, false without a
  // gate or after Timing::give_up (the caller goes on to LMDB's lock alone).
  bool Enter();
  // Leaves the gate, and at the end of its turn hands the turn to the next waiter.
  // REQUIRES: inside (Enter answered true).
  void Exit();

  // The frontier of the zeros written ahead of the pages in use (zero_ahead in map_size.h),
  // shared by the gate's updaters so that none writes again what another has written:
  // the gate's where it is joined, else `own`. Read and set in a write transaction,
  // which keeps them to one process at a time; the first updater to join finds it 0.
  std::size_t zeroed_to(std::size_t own) const;
  void set_zeroed_to(std::size_t frontier);

  // Inside the gate for a scope, where the gate can be had.
  class Scope {
   public:
    explicit Scope(WriterGate& gate) : gate_(gate), inside_(gate.Enter()) {}
    ~Scope() {
      if (inside_) gate_.Exit();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    WriterGate& gate_;
    const bool inside_;
  };

  struct Shared;

 private:
  std::uint64_t TurnLength() const;
  // Slots are named by their index + 1 (0: none), as the turn and the holder name them.
  // The next slot after `after`, round the table, that waits for a turn and whose updater
  // is alive (a dead one's mark is cleared); 0 when there is none. `check` false: by the
  // marks alone.
  std::uint32_t NextWaiter(std::uint32_t after, bool check);
  // Whether the updater of `slot` (another's) still holds the slot's lock.
  bool Alive(std::uint32_t slot) const;
  bool PassTurn(std::uint64_t turn, std::uint32_t next, std::uint64_t now);
  void Wake(std::uint32_t slot);
  void Queue();
  void Dequeue();
  // One wait of a queued updater for the turn `turn`, which is another's.
  void AwaitTurn(std::uint64_t turn, std::uint64_t now);
  // One wait for `holder` to leave the gate; clears it where its updater is gone.
  void AwaitHolder(std::uint32_t holder);

  Timing timing_;
  Shared* shared_ = nullptr;
  int fd_ = -1;
  std::uint32_t self_ = 0;           // this updater's slot + 1
  bool queued_ = false;              // marked as waiting in its slot
  std::uint64_t queued_at_ = 0;      // when it was, in µs
  std::uint64_t prewoken_turn_ = 0;  // the turn for whose end the next waiter was woken
};

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_WRITER_GATE_H_
