// Several updaters of the local file at once, in processes of their own, at the level of the
// keyed file: who may open beside whom without the reader table and beside the locks of the
// earlier release, which allowed one updater; numbers given out once, a change refused where
// another process changed the entry since it was handed over, updaters killed inside their
// changes, a growing file beside other maps, and the last updater's close.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "storage/lmdb/durability.h"
#include "storage/lmdb/file_open.h"
#include "storage/lmdb/lmdb_keyed_file.h"
#include "tests/fault_support.h"
#include "tests/stored_values.h"
#include "tests/test_support.h"

namespace adr::testing {
namespace {

constexpr char kPath[] = "PXADR.DAT";
constexpr OpenMode kIn = OpenMode::kInput, kIo = OpenMode::kInputOutput, kOut = OpenMode::kOutput;

AdrFileRecord Tagged(AdrFileRecord r, const std::string& tag) {
  std::memset(r.data() + rec::kFieldK.offset, ' ', rec::kFieldK.length);
  std::memcpy(r.data() + rec::kFieldK.offset, tag.data(),
              std::min(tag.size(), rec::kFieldK.length));
  return r;
}
std::string Tag(const AdrFileRecord& r) {
  std::string tag(reinterpret_cast<const char*>(r.data()) + rec::kFieldK.offset,
                  rec::kFieldK.length);
  return tag.substr(0, tag.find_last_not_of(' ') + 1);
}
// `r` with distinct alternate keys for each `i`, so that every index grows.
AdrFileRecord With(AdrFileRecord r, int i) {
  const std::string text = "k" + std::to_string(i * 7919 % 100003);
  for (const Field& f : {rec::kFieldC, rec::kFieldE, rec::kFieldG}) {
    std::memset(r.data() + f.offset, ' ', f.length);
    std::memcpy(r.data() + f.offset, text.data(), std::min(text.size(), f.length));
  }
  return r;
}
std::string Number(const AdrFileRecord& r) { return std::string(r.begin(), r.begin() + 8); }
AdrFileRecord ByNumber(const std::string& number) {
  AdrFileRecord r = Rec(0);
  std::memcpy(r.data(), number.data(), 8);
  return r;
}

// A Write's numbering and its write: the first of their statuses that is not a success.
FileStatus WriteNext(KeyedFile& f, AdrFileRecord& area) {
  AdrFileRecord last;
  last.fill(0xFF);
  const NumberedWrite done = f.write_next(area, last);
  if (!done.start.ok()) return done.start;
  if (!done.read.ok() && !done.read.is_at_end()) return done.read;
  return done.write;
}

// Makes the file anew: the end marker and records 1..n.
void MakeFile(int n) {
  LmdbKeyedFile f;
  ASSERT_EQ("00", f.open(kPath, kOut).ToString());
  AdrFileRecord end;
  end.fill(0xFF);
  ASSERT_EQ("00", f.write(end).ToString());
  for (int i = 1; i <= n; ++i) ASSERT_EQ("00", f.write(Tagged(Rec(i), "made")).ToString());
  ASSERT_EQ("00", f.close().ToString());
}

bool FileClosedCleanly() {
  const int fd = open(kPath, O_RDONLY);
  const bool clean = fd >= 0 && closed_cleanly(fd);
  if (fd >= 0) close(fd);
  return clean;
}

off_t FileSize() {
  struct stat st {};
  return stat(kPath, &st) == 0 ? st.st_size : -1;
}

std::string CheckFile() {
  LmdbKeyedFile f;
  KeyedFileCheck c = f.check(kPath, nullptr);
  return c.ok() ? "" : c.problems.empty() ? "check failed" : c.problems.front();
}

// What holds the file while another opens it.
enum class Holder { kReader, kUpdater, kReaderAlone, kCreate, kEarlierUpdater };

// A process that holds the file as `holder` until it is killed; it says "00" once it does.
std::unique_ptr<ChildProcess> Hold(Holder holder) {
  auto child = std::make_unique<ChildProcess>([holder](int out) {
    LmdbKeyedFile f;
    int fd = -1;
    std::string answer;
    switch (holder) {
      case Holder::kReader:
        answer = f.open(kPath, kIn).ToString();
        break;
      case Holder::kUpdater:
        answer = f.open(kPath, kIo).ToString();
        break;
      case Holder::kCreate:
        answer = f.open(kPath, kOut).ToString();
        break;
      case Holder::kReaderAlone:  // As a salvage, or a reader that cannot use the table.
        fd = open(kPath, O_RDONLY | O_CLOEXEC);
        answer = lock_file(fd, Sharing::kReadAlone).ToString();
        break;
      case Holder::kEarlierUpdater:
        answer = TakeEarlierUpdaterLocks(kPath, &fd);
        break;
    }
    if (write(out, answer.data(), 2) != 2) return 1;
    pause();
    return 0;
  });
  return child;
}

// Opens the file as `opener` in this process and lets go of it: "00" or the status.
enum class Opener { kInput, kInputOutput, kOutput, kReaderAlone, kEarlierUpdater };
std::string OpenAs(Opener opener) {
  if (opener == Opener::kEarlierUpdater || opener == Opener::kReaderAlone) {
    int fd = opener == Opener::kReaderAlone ? open(kPath, O_RDONLY | O_CLOEXEC) : -1;
    std::string answer = fd >= 0 ? lock_file(fd, Sharing::kReadAlone).ToString()
                                 : TakeEarlierUpdaterLocks(kPath, &fd);
    if (fd >= 0) close(fd);
    return answer;
  }
  LmdbKeyedFile f;
  const OpenMode mode = opener == Opener::kInput         ? kIn
                        : opener == Opener::kInputOutput ? kIo
                                                         : kOut;
  const FileStatus s = f.open(kPath, mode);
  if (s.ok() && !f.close().ok()) return "close failed";
  return s.ToString();
}

class LmdbUpdatersTest : public TempDirTest {};
// Kill storms, for the stress group.
class LmdbUpdatersStressTest : public TempDirTest {};

// What only the local file has beside the rules of every engine (shared_update_test.cc):
// the openers and holders that use no reader table, a salvage's reader alone and the locks
// of the earlier release's updater. A reader without the table keeps updaters out, an
// updater without it everyone; the earlier release's updater keeps every other updater
// out. A refused open leaves the file's bytes.
TEST_F(LmdbUpdatersTest, WhoMayOpenBesideWhom) {
  using H = Holder;
  constexpr const char* kShared = nullptr;  // A case of the table on every engine.
  struct Case {
    const char* name;
    std::vector<Holder> holders;
    bool table;
    // Input, input-output, output, a reader alone, the earlier release's updater.
    const char* expect[5];
  };
  const Case cases[] = {
      {"none", {}, true, {kShared, kShared, kShared, "00", kShared}},
      {"reader", {H::kReader}, true, {kShared, kShared, kShared, "00", kShared}},
      {"updater", {H::kUpdater}, true, {kShared, kShared, kShared, "61", kShared}},
      {"two updaters",
       {H::kUpdater, H::kUpdater},
       true,
       {kShared, kShared, kShared, "61", kShared}},
      {"updaters and a reader",
       {H::kUpdater, H::kReader, H::kUpdater},
       true,
       {kShared, kShared, kShared, "61", kShared}},
      {"create in progress", {H::kCreate}, true, {kShared, kShared, kShared, "61", kShared}},
      {"reader alone", {H::kReaderAlone}, true, {"00", "61", "61", "00", "61"}},
      {"earlier release's updater", {H::kEarlierUpdater}, true, {"00", "61", "61", "61", "61"}},
      // Without the table (its path taken by a folder).
      {"reader, no table", {H::kReader}, false, {"00", "61", "61", "00", "61"}},
      {"updater, no table", {H::kUpdater}, false, {"61", "61", "61", "61", "61"}},
  };
  const Opener openers[] = {Opener::kInput, Opener::kInputOutput, Opener::kOutput,
                            Opener::kReaderAlone, Opener::kEarlierUpdater};
  for (const Case& c : cases) {
    for (int o = 0; o < 5; ++o) {
      if (c.expect[o] == kShared) continue;
      SCOPED_TRACE(std::string(c.name) + ", opener " + std::to_string(o));
      ASSERT_NO_FATAL_FAILURE(MakeFile(2));
      ::unlink("PXADR.DAT-lock");
      ::rmdir("PXADR.DAT-lock");
      if (!c.table) {
        ASSERT_EQ(0, ::mkdir("PXADR.DAT-lock", 0755));
      }
      std::vector<std::unique_ptr<ChildProcess>> holders;
      for (Holder h : c.holders) {
        holders.push_back(Hold(h));
        char answer[3] = {};
        ASSERT_TRUE(holders.back()->Read(answer, 2));
        ASSERT_STREQ("00", answer);
      }
      const std::string before = FileBytes(kPath);
      EXPECT_EQ(c.expect[o], OpenAs(openers[o]));
      if (std::string(c.expect[o]) != "00") {
        EXPECT_TRUE(SameBytes(before, FileBytes(kPath))) << "a refused open changed bytes";
      }
    }
  }
}

// Each of several processes numbers its writes in the file at once: every number is given
// out once, each answered write is there as written, and the numbers run on without a gap.
// The sequence numbers the updaters took in turns left at most as many unused as were
// taken, and the last reservation ahead.
TEST_F(LmdbUpdatersTest, WritesOfSeveralUpdatersTakeEachNumberOnce) {
  constexpr int kUpdaters = 4, kWrites = 150;
  ASSERT_NO_FATAL_FAILURE(MakeFile(0));
  int go[2];
  ASSERT_EQ(0, pipe(go));
  std::vector<std::unique_ptr<ChildProcess>> updaters;
  for (int u = 0; u < kUpdaters; ++u) {
    updaters.push_back(std::make_unique<ChildProcess>([&, u](int out) {
      close(go[1]);
      LmdbKeyedFile f;
      char c;
      if (!f.open(kPath, kIo).ok() || read(go[0], &c, 1) != 1) return 1;
      for (int w = 0; w < kWrites; ++w) {
        AdrFileRecord r = Tagged(Rec(0), "u" + std::to_string(u) + " w" + std::to_string(w));
        if (!WriteNext(f, r).ok()) return 2;
        if (write(out, r.data(), 8) != 8) return 3;
      }
      return f.close().ok() ? 0 : 4;
    }));
  }
  close(go[0]);
  ASSERT_EQ(kUpdaters, write(go[1], "gggg", kUpdaters));
  close(go[1]);
  std::set<std::string> numbers;
  LmdbKeyedFile reader;
  ASSERT_EQ("00", reader.open(kPath, kIn).ToString());
  for (int u = 0; u < kUpdaters; ++u) {
    char number[9] = {};
    for (int w = 0; w < kWrites && updaters[u]->Read(number, 8); ++w) {
      EXPECT_TRUE(numbers.insert(number).second) << "number " << number << " given out twice";
      // Answered, so read there by a reader's next call.
      AdrFileRecord r = ByNumber(number);
      ASSERT_EQ("00", reader.read(r).ToString()) << number;
      EXPECT_EQ("u" + std::to_string(u) + " w" + std::to_string(w), Tag(r));
    }
    EXPECT_EQ("exit 0", DescribeWaitStatus(updaters[u]->Wait())) << "updater " << u;
  }
  ASSERT_EQ(static_cast<std::size_t>(kUpdaters * kWrites), numbers.size());
  EXPECT_EQ(RecordNumber(1), *numbers.begin());
  EXPECT_EQ(RecordNumber(kUpdaters * kWrites), *numbers.rbegin());
  EXPECT_EQ("00", reader.close().ToString());
  EXPECT_EQ("", CheckFile());
  EXPECT_LE(StoredNextSequence(kPath), 2u * kUpdaters * kWrites + 1024 + 2);
}

// An updater's rewrite or delete of the entry it was handed goes ahead only while the file
// holds that entry as handed over: "9C" after another process rewrote it (the other's
// entry stays), "23" after it deleted it; read again, the change goes ahead. A blind
// change (nothing handed over) goes ahead as ever.
TEST_F(LmdbUpdatersTest, ChangeOfAnEntryAnotherProcessChangedSinceItWasReadIsRefused) {
  ASSERT_NO_FATAL_FAILURE(MakeFile(3));
  LmdbKeyedFile f;
  ASSERT_EQ("00", f.open(kPath, kIo).ToString());
  AdrFileRecord handed[4];
  for (int n = 1; n <= 3; ++n) {
    handed[n] = Rec(n);
    ASSERT_EQ("00", f.read(handed[n]).ToString());
  }
  ASSERT_EQ("exit 0", DescribeWaitStatus(RunInChild([] {
              LmdbKeyedFile other;
              AdrFileRecord two = Rec(2);
              return other.open(kPath, kIo).ok() &&
                             other.rewrite(Tagged(Rec(1), "other's"), nullptr).ok() &&
                             other.remove(two, nullptr).ok() && other.close().ok()
                         ? 0
                         : 1;
            })));
  // This updater's next read sees the other's change, answered before it began.
  AdrFileRecord now = Rec(1);
  ASSERT_EQ("00", f.read(now).ToString());
  EXPECT_EQ("other's", Tag(now));
  EXPECT_EQ("9C", f.rewrite(Tagged(Rec(1), "mine"), &handed[1]).ToString());
  EXPECT_EQ("9C", f.remove(Rec(1), &handed[1]).ToString());
  EXPECT_EQ("23", f.rewrite(Tagged(Rec(2), "mine"), &handed[2]).ToString());
  EXPECT_EQ("23", f.remove(Rec(2), &handed[2]).ToString());
  now = Rec(1);
  ASSERT_EQ("00", f.read(now).ToString());
  EXPECT_EQ("other's", Tag(now)) << "the refused change touched the other's entry";
  EXPECT_EQ("00", f.rewrite(Tagged(Rec(1), "mine"), &now).ToString());
  EXPECT_EQ("00", f.remove(Rec(3), &handed[3]).ToString()) << "unchanged since it was handed over";
  EXPECT_EQ("00", f.rewrite(Tagged(Rec(1), "blind"), nullptr).ToString());
  EXPECT_EQ("00", f.close().ToString());
}

// An updater that changes the file until it is killed: each pass opens it, writes,
// rewrites and deletes, and closes it, so that a kill lands inside a change, a commit, a
// growth, an open or a close. It says "w" after its first answered write.
int ChangeUntilKilled(int out, unsigned seed, int stable) {
  std::mt19937 rng(seed);
  for (bool said = false;;) {
    LmdbKeyedFile f;
    if (!f.open(kPath, kIo).ok()) return 1;
    for (int i = 0; i < 20; ++i) {
      AdrFileRecord w = Tagged(Rec(0), "victim");
      if (!WriteNext(f, w).ok()) return 2;
      if (!said && write(out, "w", 1) != 1) return 3;
      said = true;
      if (!f.rewrite(Tagged(Rec(1 + static_cast<int>(rng() % stable)), "victim's"), nullptr).ok())
        return 4;
      if (i % 3 == 0 && !f.remove(w, nullptr).ok()) return 5;
    }
    if (!f.close().ok()) return 6;
  }
}

// A process killed wherever it is in its changes leaves the file whole and never blocks
// another updater: LMDB's writer lock is robust, and dead readers' slots are cleared. Each
// round kills one updater beside another that keeps the file open and must go on at once
// (a hang fails the test by its alarm). Bounded by ADR_UPDATER_KILL_ROUNDS (default 150)
// and ADR_UPDATER_KILL_SECONDS (default 5). Once the last updater is killed, the next open
// walks the file (and, for update, marks it clean at once when the walk passes).
TEST_F(LmdbUpdatersStressTest, KilledUpdatersLeaveTheFileWholeAndBlockNoOtherUpdater) {
  constexpr int kStable = 20;
  const int rounds = EnvInt("ADR_UPDATER_KILL_ROUNDS", 150);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(EnvInt("ADR_UPDATER_KILL_SECONDS", 5));
  ASSERT_NO_FATAL_FAILURE(MakeFile(kStable));
  LmdbKeyedFile survivor;
  ASSERT_EQ("00", survivor.open(kPath, kIo).ToString());
  std::vector<AdrFileRecord> answered;
  std::mt19937 rng(11);
  int round = 0;
  for (; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ChildProcess victim(
        [&](int out) { return ChangeUntilKilled(out, static_cast<unsigned>(round), kStable); });
    char c;
    ASSERT_TRUE(victim.Read(&c, 1)) << DescribeWaitStatus(victim.Wait());
    usleep(static_cast<useconds_t>(rng() % 8000));
    victim.Kill();
    ASSERT_EQ("signal 9 (Killed)", DescribeWaitStatus(victim.Wait()));
    alarm(10);  // A change that waits for the dead one ends the test program.
    AdrFileRecord w = Tagged(Rec(0), "survivor " + std::to_string(round));
    ASSERT_EQ("00", WriteNext(survivor, w).ToString());
    answered.push_back(w);
    ASSERT_EQ("00", survivor.rewrite(Tagged(Rec(1), "survivor's"), nullptr).ToString());
    alarm(0);
    ASSERT_EQ("", RunCheckInChild(CheckFile));  // Beside the survivor, in a process of its own.
  }
  for (AdrFileRecord want : answered) {
    AdrFileRecord got = ByNumber(Number(want));
    FileStatus read = survivor.read(got);
    ASSERT_EQ("00", read.ToString()) << read.reason();
    EXPECT_EQ(Tag(want), Tag(got));
  }
  ASSERT_EQ("00", survivor.close().ToString());
  EXPECT_TRUE(FileClosedCleanly()) << "the last updater's close";

  // The last updater makes one change and waits to be killed: a kill after a close of its
  // own would find the file marked again.
  ChildProcess last([&](int out) {
    LmdbKeyedFile f;
    AdrFileRecord w = Tagged(Rec(0), "last");
    if (!f.open(kPath, kIo).ok() || !WriteNext(f, w).ok() || write(out, "w", 1) != 1) return 1;
    for (;;) pause();
  });
  char c;
  ASSERT_TRUE(last.Read(&c, 1));
  last.Kill();
  last.Wait();
  EXPECT_FALSE(FileClosedCleanly()) << "the killed updater's first change removed the mark";
  LmdbKeyedFile next;
  ASSERT_EQ("00", next.open(kPath, kIo).ToString());
  EXPECT_TRUE(FileClosedCleanly()) << "the open walked the file and marked it";
  ASSERT_EQ("00", next.close().ToString());
  EXPECT_EQ("", CheckFile());
  std::printf("updaters killed: %d rounds\n", round);
}

// One updater grows the file step by step while another updater and a reader, whose maps
// were made at the smaller size or at some point of the growth (each opens the file again
// and again), go on: no map ever reaches past the file's end (SIGBUS), and every answered
// change is there.
TEST_F(LmdbUpdatersTest, AFileGrowingUnderOneUpdaterFaultsNoOtherProcess) {
  constexpr int kStable = 20, kGrowerWrites = 6000, kOtherChanges = 1500;
  ASSERT_NO_FATAL_FAILURE(MakeFile(kStable));
  const off_t made = FileSize();
  int go[2];
  ASSERT_EQ(0, pipe(go));
  auto await_go = [&] {
    close(go[1]);
    char c;
    return read(go[0], &c, 1) == 1;
  };
  ChildProcess grower([&](int) {
    LmdbKeyedFile f;
    if (!f.open(kPath, kIo).ok() || !await_go()) return 1;
    for (int i = 0; i < kGrowerWrites; ++i) {
      AdrFileRecord w = With(Tagged(Rec(0), "grower"), i);
      if (!WriteNext(f, w).ok()) return 2;
    }
    return f.close().ok() ? 0 : 3;
  });
  ChildProcess other([&](int out) {
    LmdbKeyedFile f;
    if (!f.open(kPath, kIo).ok() || !await_go()) return 1;
    for (int i = 0; i < kOtherChanges; ++i) {
      if (i % 100 == 99 && (!f.close().ok() || !f.open(kPath, kIo).ok())) return 5;
      AdrFileRecord w = Tagged(Rec(0), "other " + std::to_string(i));
      if (!WriteNext(f, w).ok()) return 2;
      if (write(out, w.data(), 8) != 8) return 3;
      if (!f.rewrite(Tagged(Rec(1 + i % kStable), "other's"), nullptr).ok()) return 4;
    }
    return f.close().ok() ? 0 : 5;
  });
  ChildProcess reader([&](int) {
    LmdbKeyedFile f;
    if (!f.open(kPath, kIn).ok() || !await_go()) return 1;
    for (int pass = 0; pass < 20; ++pass) {
      if (pass % 4 == 3 && (!f.close().ok() || !f.open(kPath, kIn).ok())) return 4;
      AdrFileRecord r = Rec(0);
      if (!f.start(KeyNumber::kNumber, Relation::kNotLess, r, 0).ok()) return 2;
      FileStatus s;
      while ((s = f.read_next(r)).ok()) {
      }
      if (s.ToString() != "10") return 3;
    }
    return f.close().ok() ? 0 : 4;
  });
  close(go[0]);
  ASSERT_EQ(3, write(go[1], "ggg", 3));
  close(go[1]);
  std::vector<std::string> others;
  for (char number[9] = {}; other.Read(number, 8);) others.push_back(number);
  EXPECT_EQ("exit 0", DescribeWaitStatus(grower.Wait())) << "the grower";
  EXPECT_EQ("exit 0", DescribeWaitStatus(other.Wait())) << "the other updater";
  EXPECT_EQ("exit 0", DescribeWaitStatus(reader.Wait())) << "the reader";
  EXPECT_EQ(static_cast<std::size_t>(kOtherChanges), others.size());
  LmdbKeyedFile f;
  ASSERT_EQ("00", f.open(kPath, kIn).ToString());
  for (std::size_t i = 0; i < others.size(); ++i) {
    AdrFileRecord got = ByNumber(others[i]);
    ASSERT_EQ("00", f.read(got).ToString()) << others[i];
    EXPECT_EQ("other " + std::to_string(i), Tag(got));
  }
  ASSERT_EQ("00", f.close().ToString());
  KeyedFileCheck check = f.check(kPath, nullptr);
  EXPECT_TRUE(check.ok());
  EXPECT_EQ(static_cast<std::uint64_t>(1 + kStable + kGrowerWrites + kOtherChanges), check.records);
  EXPECT_GT(FileSize(), made + 4 * (off_t{1} << 20)) << "the file grew by several steps";
}

// A growth that stops short of the length another updater's map already reaches (here: a
// process whose file size limit lies between its map and the other's) still never makes
// the file shorter than that map, which would fault (SIGBUS) at its next new page past the
// end: the short one answers "30" once it has no room left, and the other goes on.
TEST_F(LmdbUpdatersTest, AGrowthStoppedShortNeverCutsTheFileBelowAnotherMap) {
  ASSERT_NO_FATAL_FAILURE(MakeFile(20));
  int go_short[2], go_long[2];
  ASSERT_EQ(0, pipe(go_short));
  ASSERT_EQ(0, pipe(go_long));
  auto await = [](int fd) {
    char c;
    return read(fd, &c, 1) == 1;
  };
  // Opens with a map of the file's size then and takes part of it; once the other has
  // opened with a longer map, writes under a file size limit between the two until it
  // has no room left.
  ChildProcess short_of_room([&](int out) {
    close(go_short[1]);
    LmdbKeyedFile f;
    if (!f.open(kPath, kIo).ok()) return 1;
    const off_t map = FileSize();
    for (int i = 0; i < 400; ++i) {
      AdrFileRecord w = With(Tagged(Rec(0), "short"), i);
      if (!WriteNext(f, w).ok()) return 2;
    }
    off_t limit = 0;
    if (write(out, &map, sizeof map) != sizeof map ||
        read(go_short[0], &limit, sizeof limit) != sizeof limit)
      return 3;
    const struct rlimit size_limit = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (setrlimit(RLIMIT_FSIZE, &size_limit) != 0) return 4;
    FileStatus s = FileStatus::Ok();
    for (int i = 400; s.ok(); ++i) {
      AdrFileRecord w = With(Tagged(Rec(0), "short"), i);
      s = WriteNext(f, w);
    }
    return Kinded(s) == "30 input-output" && f.close().ok() ? 0 : 5;
  });
  off_t short_map = 0;
  ASSERT_TRUE(short_of_room.Read(&short_map, sizeof short_map));
  ChildProcess unlimited([&](int out) {
    close(go_long[1]);
    LmdbKeyedFile f;
    if (!f.open(kPath, kIo).ok() || write(out, "o", 1) != 1 || !await(go_long[0])) return 1;
    for (int i = 0; i < 4000; ++i) {
      AdrFileRecord w = With(Tagged(Rec(0), "unlimited"), i);
      if (!WriteNext(f, w).ok()) return 2;
    }
    return f.close().ok() ? 0 : 3;
  });
  char c;
  ASSERT_TRUE(unlimited.Read(&c, 1));
  const off_t long_map = FileSize();
  ASSERT_GT(long_map, short_map + 8192) << "the second open took no more room than the first";
  const off_t limit = (short_map + (long_map - short_map) / 2) & ~off_t{4095};
  ASSERT_EQ(static_cast<ssize_t>(sizeof limit), write(go_short[1], &limit, sizeof limit));
  EXPECT_EQ("exit 0", DescribeWaitStatus(short_of_room.Wait())) << "the updater short of room";
  EXPECT_GE(FileSize(), long_map) << "the file was cut below the other updater's map";
  ASSERT_EQ(1, write(go_long[1], "g", 1));
  EXPECT_EQ("exit 0", DescribeWaitStatus(unlimited.Wait())) << "the updater with the longer map";
  EXPECT_EQ("", CheckFile());
  for (int fd : {go_short[0], go_short[1], go_long[0], go_long[1]}) close(fd);
}

// The close of an updater beside another leaves the file as it is; the last one's flushes,
// marks the file clean, cuts it back to the pages in use and stamps it.
TEST_F(LmdbUpdatersTest, OnlyTheLastUpdatersCloseMarksAndCutsTheFile) {
  ASSERT_NO_FATAL_FAILURE(MakeFile(0));
  LmdbKeyedFile last;
  ASSERT_EQ("00", last.open(kPath, kIo).ToString());
  AdrFileRecord w = Rec(0);
  ASSERT_EQ("00", WriteNext(last, w).ToString());
  int release[2];
  ASSERT_EQ(0, pipe(release));
  ChildProcess first([&](int out) {
    close(release[1]);
    LmdbKeyedFile f;
    AdrFileRecord mine = Rec(0);
    char c;
    if (!f.open(kPath, kIo).ok() || !WriteNext(f, mine).ok() || write(out, "w", 1) != 1 ||
        read(release[0], &c, 1) != 1)
      return 1;
    return f.close().ok() ? 0 : 2;
  });
  close(release[0]);
  char c;
  ASSERT_TRUE(first.Read(&c, 1));
  const off_t open_size = FileSize();
  ::unlink(close_stamp_path(kPath).c_str());
  ASSERT_EQ(1, write(release[1], "c", 1));
  close(release[1]);
  ASSERT_EQ("exit 0", DescribeWaitStatus(first.Wait()));
  EXPECT_FALSE(FileClosedCleanly()) << "a close beside another updater marked the file";
  EXPECT_EQ(open_size, FileSize()) << "a close beside another updater cut the file";
  EXPECT_NE(0, access(close_stamp_path(kPath).c_str(), F_OK))
      << "a close beside another updater stamped the file";

  ASSERT_EQ("00", last.close().ToString());
  EXPECT_TRUE(FileClosedCleanly());
  EXPECT_LT(FileSize(), open_size);
  EXPECT_EQ(0, access(close_stamp_path(kPath).c_str(), F_OK));
  EXPECT_EQ("", CheckFile());
}

// An updater or a reader alone that arrives while the last updater's close holds the
// shared update byte exclusive (flushing, marking and cutting the file) waits for the close
// rather than answering "61", and then opens the file as the close left it.
TEST_F(LmdbUpdatersTest, AnOpenMeetingTheLastUpdatersCloseWaitsForIt) {
  constexpr int kCloseMs = 300;
  for (const Opener opener : {Opener::kInputOutput, Opener::kInput}) {
    const bool table = opener == Opener::kInputOutput;  // Without it, the reader is one alone.
    SCOPED_TRACE(table ? "updater" : "reader alone");
    ASSERT_NO_FATAL_FAILURE(MakeFile(2));
    ::unlink("PXADR.DAT-lock");
    ::rmdir("PXADR.DAT-lock");
    ChildProcess closing([](int out) {
      const int fd = open(kPath, O_RDWR | O_CLOEXEC);
      if (!lock_file(fd, Sharing::kUpdate).ok() || !hold_as_last_updater(fd)) return 1;
      if (write(out, "c", 1) != 1) return 2;
      usleep(kCloseMs * 1000);
      return 0;  // The descriptor closes with the process, as at the end of a close.
    });
    char c;
    ASSERT_TRUE(closing.Read(&c, 1)) << DescribeWaitStatus(closing.Wait());
    if (!table) {
      ASSERT_EQ(0, ::mkdir("PXADR.DAT-lock", 0755));
    }
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ("00", OpenAs(opener));
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(kCloseMs / 2));
    EXPECT_EQ("exit 0", DescribeWaitStatus(closing.Wait()));
  }
}

}  // namespace
}  // namespace adr::testing
