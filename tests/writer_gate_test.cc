// The writer gate of several updaters of one local file: a killed holder or waiter blocks
// nobody, an updater without the gate beside gate users keeps every change apart, the side
// file is opened under the rules of a file beside the address file, and under 8 updaters
// each gets its share of the Writes without long waits (the stress group).
#include "storage/lmdb/writer_gate.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/lmdb/lmdb_keyed_file.h"
#include "tests/fault_support.h"
#include "tests/test_support.h"

namespace adr::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;
constexpr char kPath[] = "PXADR.DAT";
constexpr char kGatePath[] = "PXADR.DAT-gate";

// What a child updater of the gate alone reports: whether it entered through the gate,
// and how long it waited for it.
struct Entered {
  bool inside = false;
  long waited_ms = 0;
};

// A child that joins the gate of kPath with `timing`, says so ('J'), enters, reports
// (Entered), holds the gate for `hold` (for ever when negative), leaves, and waits to be
// killed.
std::unique_ptr<ChildProcess> GateUser(WriterGate::Timing timing, std::chrono::milliseconds hold) {
  return std::make_unique<ChildProcess>([timing, hold](int out) {
    struct stat st;
    WriterGate gate(timing);
    if (stat(kPath, &st) != 0 || !gate.Join(kPath, st)) return 1;
    if (write(out, "J", 1) != 1) return 1;
    const auto start = Clock::now();
    Entered e;
    e.inside = gate.Enter();
    e.waited_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    if (write(out, &e, sizeof e) != sizeof e) return 1;
    if (hold.count() < 0) pause();
    std::this_thread::sleep_for(hold);
    if (e.inside) gate.Exit();
    pause();
    return 0;
  });
}

void AwaitJoined(ChildProcess& child) {
  char c = 0;
  ASSERT_TRUE(child.Read(&c, 1));
  ASSERT_EQ('J', c);
}
Entered AwaitEntered(ChildProcess& child) {
  Entered e;
  EXPECT_TRUE(child.Read(&e, sizeof e));
  return e;
}

class WriterGateTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    const int fd = open(kPath, O_RDWR | O_CREAT | O_CLOEXEC, 0664);
    ASSERT_GE(fd, 0);
    close(fd);
  }
};

// A waiter that would give up only after 10 s: entering before that is entering through
// the gate.
WriterGate::Timing Patient() {
  WriterGate::Timing t;
  t.give_up = Micros(10'000'000);
  return t;
}

// The holder killed inside the gate while the next updater spins on it, and while it
// sleeps on it: the waiter finds the holder's slot lock gone and enters.
TEST_F(WriterGateTest, AHolderKilledInsideBlocksNobody) {
  struct Case {
    const char* name;
    Micros waiter_spin;
  };
  const Case cases[] = {
      {"waiter spinning", Micros(300'000)},
      {"waiter asleep", Micros(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = GateUser(Patient(), std::chrono::milliseconds(-1));
    AwaitJoined(*holder);
    ASSERT_TRUE(AwaitEntered(*holder).inside);
    WriterGate::Timing timing = Patient();
    timing.spin = c.waiter_spin;
    auto waiter = GateUser(timing, std::chrono::milliseconds(0));
    AwaitJoined(*waiter);
    // The holder's turn (4 ms) ends: the waiter takes the turn and waits for the holder.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    holder->Kill();
    holder->Wait();
    const Entered e = AwaitEntered(*waiter);
    EXPECT_TRUE(e.inside);
    EXPECT_LT(e.waited_ms, 2000);
  }
}

// A waiter killed while it waits for a turn, asleep and spinning: the turn passes over it
// to the next one once the holder leaves.
TEST_F(WriterGateTest, AWaiterKilledInTheQueueBlocksNobody) {
  struct Case {
    const char* name;
    Micros prewake;  // the killed waiter's: as long as the turn, it spins through it
  };
  const Case cases[] = {
      {"asleep", Micros(100)},
      {"spinning", Micros(10'000'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterGate::Timing holding = Patient();
    holding.turn = holding.wait_bound = Micros(200'000);
    auto holder = GateUser(holding, std::chrono::milliseconds(300));
    AwaitJoined(*holder);
    ASSERT_TRUE(AwaitEntered(*holder).inside);
    WriterGate::Timing timing = Patient();
    timing.prewake = c.prewake;
    auto killed = GateUser(timing, std::chrono::milliseconds(0));
    AwaitJoined(*killed);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    killed->Kill();
    killed->Wait();
    auto next = GateUser(Patient(), std::chrono::milliseconds(0));
    AwaitJoined(*next);
    const Entered e = AwaitEntered(*next);
    EXPECT_TRUE(e.inside);
    EXPECT_LT(e.waited_ms, 2000);
    holder->Kill();
  }
}

// An owner that left the gate and went idle keeps its turn, however long, only until it
// has been idle for Timing::idle: the next waiter takes it.
TEST_F(WriterGateTest, AnIdleOwnerKeepsNoTurn) {
  WriterGate::Timing long_turns = Patient();
  long_turns.turn = long_turns.wait_bound = Micros(10'000'000);
  auto idle = GateUser(long_turns, std::chrono::milliseconds(0));
  AwaitJoined(*idle);
  ASSERT_TRUE(AwaitEntered(*idle).inside);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // It has left by now.
  auto waiter = GateUser(Patient(), std::chrono::milliseconds(0));
  AwaitJoined(*waiter);
  const Entered e = AwaitEntered(*waiter);
  EXPECT_TRUE(e.inside);
  EXPECT_LT(e.waited_ms, 1000);
}

// ---- Through the keyed file ----

std::string Number(const AdrFileRecord& r) { return std::string(r.begin(), r.begin() + 8); }

// Makes the file anew: the end marker alone.
void MakeFile() {
  LmdbKeyedFile f;
  ASSERT_EQ("00", f.open(kPath, OpenMode::kOutput).ToString());
  AdrFileRecord end;
  end.fill(0xFF);
  ASSERT_EQ("00", f.write(end).ToString());
  ASSERT_EQ("00", f.close().ToString());
}

// What an updater child did: its Writes' numbers in the order answered, and its Writes'
// times.
struct Writes {
  std::vector<std::string> numbers;
  std::vector<double> micros;
};

// A child updater that opens the file, says so, writes numbered entries until `until`,
// closes, and reports every number it was given and each Write's time.
std::unique_ptr<ChildProcess> Writer(Clock::time_point until) {
  return std::make_unique<ChildProcess>([until](int out) {
    LmdbKeyedFile f;
    if (!f.open(kPath, OpenMode::kInputOutput).ok() || write(out, "J", 1) != 1) return 1;
    std::vector<char> numbers;
    std::vector<double> times;
    for (int i = 0; Clock::now() < until; ++i) {
      AdrFileRecord area = Rec(1 + i % 97), last;
      last.fill(0xFF);
      const auto t0 = Clock::now();
      const NumberedWrite done = f.write_next(area, last);
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (!done.write.ok()) return 2;
      numbers.insert(numbers.end(), area.begin(), area.begin() + 8);
    }
    if (!f.close().ok()) return 3;
    const std::size_t count = times.size();
    return write(out, &count, sizeof count) == sizeof count &&
                   write(out, numbers.data(), numbers.size()) ==
                       static_cast<ssize_t>(numbers.size()) &&
                   write(out, times.data(), count * sizeof(double)) ==
                       static_cast<ssize_t>(count * sizeof(double))
               ? 0
               : 4;
  });
}

Writes Collect(ChildProcess& child) {
  Writes w;
  std::size_t count = 0;
  if (!child.Read(&count, sizeof count)) return w;
  std::string numbers(count * 8, '\0');
  w.micros.resize(count);
  if (!child.Read(numbers.data(), numbers.size()) ||
      !child.Read(w.micros.data(), count * sizeof(double)))
    return {};
  for (std::size_t i = 0; i < count; ++i) w.numbers.push_back(numbers.substr(i * 8, 8));
  return w;
}

// Runs `updaters` writers for `seconds`, with `before_others` run once the first has
// opened and before the others do; what each did, checked: every number given once,
// rising in each updater, each one in the file.
std::vector<Writes> RunWriters(
    int updaters, double seconds, const std::function<void()>& before_others = [] {}) {
  MakeFile();
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
  std::vector<std::unique_ptr<ChildProcess>> children;
  for (int i = 0; i < updaters; ++i) {
    children.push_back(Writer(until));
    char c = 0;
    EXPECT_TRUE(children.back()->Read(&c, 1)) << "updater " << i << " did not open";
    if (i == 0) before_others();
  }
  std::vector<Writes> all;
  std::set<std::string> given;
  std::size_t total = 0;
  for (auto& child : children) {
    all.push_back(Collect(*child));
    EXPECT_EQ("exit 0", DescribeWaitStatus(child->Wait()));
    const Writes& w = all.back();
    EXPECT_TRUE(std::is_sorted(w.numbers.begin(), w.numbers.end()));
    given.insert(w.numbers.begin(), w.numbers.end());
    total += w.numbers.size();
  }
  EXPECT_EQ(total, given.size()) << "a number was given out twice";
  LmdbKeyedFile f;
  EXPECT_TRUE(f.check(kPath, nullptr).ok());
  EXPECT_EQ("00", f.open(kPath, OpenMode::kInput).ToString());
  std::size_t stored = 0;
  for (AdrFileRecord r; f.read_next(r).ok();) stored += Number(r) != std::string(8, '\xFF');
  EXPECT_EQ(total, stored) << "an answered Write is not in the file";
  return all;
}

// The first updater opens while the gate's side file cannot be had (a folder stands in
// its place): it writes straight through LMDB's writer lock, as an updater of the earlier
// release does, beside three that use the gate once the folder is gone.
TEST_F(WriterGateTest, AnUpdaterWithoutTheGateBesideGateUsers) {
  ASSERT_EQ(0, mkdir(kGatePath, 0755));
  RunWriters(4, 0.5, [] { ASSERT_EQ(0, rmdir(kGatePath)); });
  struct stat st;
  EXPECT_EQ(0, lstat(kGatePath, &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The side file: never followed through a link or opened as a FIFO (the updater goes on
// without the gate, and the other file is untouched), never taken where it is another
// size; a new one has the data file's read and write bits whatever the umask.
TEST_F(WriterGateTest, TheSideFileIsOpenedAsAFileOfTheAddressFile) {
  MakeFile();
  ASSERT_EQ(0, chmod(kPath, 0664));
  auto open_and_write = [] {
    LmdbKeyedFile f;
    AdrFileRecord area = Rec(1), last;
    last.fill(0xFF);
    std::string answer = f.open(kPath, OpenMode::kInputOutput).ToString();
    if (answer == "00") answer = f.write_next(area, last).write.ToString();
    if (answer == "00") answer = f.close().ToString();
    return answer;
  };
  {
    SCOPED_TRACE("a new side file, umask 077");
    const mode_t old = umask(077);
    EXPECT_EQ("00", open_and_write());
    umask(old);
    struct stat st;
    ASSERT_EQ(0, stat(kGatePath, &st));
    EXPECT_EQ(0664u, st.st_mode & 07777);
    EXPECT_EQ(gate::kFileSize, static_cast<std::size_t>(st.st_size));
  }
  ASSERT_EQ(0, unlink(kGatePath));
  {
    SCOPED_TRACE("a link to another file");
    ASSERT_EQ(0, symlink("victim", kGatePath));
    const int fd = open("victim", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ("00", open_and_write());
    struct stat st;
    ASSERT_EQ(0, stat("victim", &st));
    EXPECT_EQ(0, st.st_size);
    ASSERT_EQ(0, unlink(kGatePath));
  }
  {
    SCOPED_TRACE("a FIFO");
    ASSERT_EQ(0, mkfifo(kGatePath, 0664));
    EXPECT_EQ("00", open_and_write());
    ASSERT_EQ(0, unlink(kGatePath));
  }
  {
    SCOPED_TRACE("a file of another size");
    const int fd = open(kGatePath, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(3, write(fd, "abc", 3));
    close(fd);
    EXPECT_EQ("00", open_and_write());
    struct stat st;
    ASSERT_EQ(0, stat(kGatePath, &st));
    EXPECT_EQ(3, st.st_size);
  }
}

class WriterGateStressTest : public WriterGateTest {};

// Eight updaters for two seconds: each gets between half and twice an even share of the
// Writes, and 99 in 100 Writes take less than 10 ms.
TEST_F(WriterGateStressTest, EightUpdatersShareTheWritesWithoutLongWaits) {
  constexpr int kUpdaters = 8;
  const std::vector<Writes> all = RunWriters(kUpdaters, 2.0);
  std::size_t total = 0;
  std::vector<double> times;
  for (const Writes& w : all) {
    total += w.numbers.size();
    times.insert(times.end(), w.micros.begin(), w.micros.end());
  }
  ASSERT_GT(total, 0u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const double share = static_cast<double>(all[i].numbers.size()) * kUpdaters / total;
    EXPECT_GE(share, 0.5) << "updater " << i << " of " << total << " Writes";
    EXPECT_LE(share, 2.0) << "updater " << i << " of " << total << " Writes";
  }
  std::sort(times.begin(), times.end());
  EXPECT_LT(times[times.size() * 99 / 100], 10'000.0) << "the 99th percentile, in µs";
}

}  // namespace
}  // namespace adr::testing
