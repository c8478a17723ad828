// Readers beside updaters, in processes of their own through the C entry: a reader sees
// every change answered before its request; browse passes over a file that two updaters
// change stay in key order, meet no entry twice and every untouched entry once; readers
// and updaters are killed at random and leave nothing that stops the others.
#include <lmdb.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/address_model.h"
#include "tests/fault_support.h"
#include "tests/test_support.h"

namespace adr::testing {
namespace {

constexpr int kStable = 150;  // Entries 1..kStable: never deleted, rewritten in place only.

void SetText(CRequest& r, const Field& f, const std::string& text) {
  std::memset(r.record.data() + f.offset, ' ', f.length);
  std::memcpy(r.record.data() + f.offset, text.data(), std::min(text.size(), f.length));
}
void SetNumber(CRequest& r, int n) { std::memcpy(r.record.data(), RecordNumber(n).data(), 8); }
std::string Key01(const CRequest& r) {
  return std::string(reinterpret_cast<const char*>(r.record.data()) + rec::kKey01.offset,
                     rec::kKey01.length);
}

// Makes the file: the end marker and kStable entries with keys spread over the alphabet.
void MakeFile() {
  ASSERT_EQ("exit 0", DescribeWaitStatus(RunInChild([] {
              CRequest r;
              if (r.Call(action::kCreate) != "S10" || r.Call(action::kClose)[0] != 'S' ||
                  r.Call(action::kOpenInputOutput)[0] != 'S')
                return 1;
              for (int i = 1; i <= kStable; ++i) {
                std::memset(r.record.data(), ' ', r.record.size());
                SetText(
                    r, rec::kFieldC,
                    std::string(1, static_cast<char>('a' + i % 26)) + "stable" + std::to_string(i));
                if (r.Call(action::kWrite) != "S00") return 2;
              }
              return r.Call(action::kClose)[0] == 'S' ? 0 : 3;
            })));
}

// The updater: writes new entries with random keys among the stable ones, deletes some of
// them again, rewrites stable entries in place; reports each number it was answered for,
// negative for a delete, and then, with `ack` given, waits for a byte from it before the
// next change. Runs until killed or `changes` are made.
int Updater(int out, unsigned seed, int changes, int ack = -1) {
  CRequest r;
  if (r.Call(action::kOpenInputOutput)[0] != 'S') return 1;
  std::mt19937 rng(seed);
  std::vector<int> mine;
  for (int i = 0; i < changes; ++i) {
    std::memset(r.record.data(), ' ', r.record.size());
    unsigned pick = rng() % 4;
    int reported;
    // A delete takes any entry of its own but the newest, so that no number comes back.
    if (pick == 0 && mine.size() > 1) {
      std::size_t at = rng() % (mine.size() - 1);
      int n = mine[at];
      mine.erase(mine.begin() + static_cast<long>(at));
      SetNumber(r, n);
      // Unacknowledged (an updater that may be killed), a delete is reported before it is
      // made: a kill between the two then leaves an entry uncounted, never one counted that
      // is gone.
      reported = -n;
      if (ack < 0 && write(out, &reported, sizeof reported) != sizeof reported) return 6;
      if (r.Call(action::kDelete) != "S00") return 2;
      if (ack < 0) continue;
    } else if (pick == 1) {
      int n = 1 + static_cast<int>(rng() % kStable);
      SetNumber(r, n);
      if (r.Call(action::kRead) != "S00") return 3;
      SetText(r, rec::kFieldK, "rewritten " + std::to_string(i));
      // Beside another updater the entry may have changed since the read: refused, and
      // left as the other left it.
      if (const std::string answer = r.Call(action::kRewrite); answer != "S00" && answer != "F9C")
        return 4;
      continue;
    } else {
      SetText(r, rec::kFieldC,
              std::string(1, static_cast<char>('a' + rng() % 26)) + "new" + std::to_string(i));
      if (r.Call(action::kWrite) != "S00") return 5;
      reported = std::stoi(std::string(reinterpret_cast<const char*>(r.record.data()), 8));
      mine.push_back(reported);
    }
    if (write(out, &reported, sizeof reported) != sizeof reported) return 6;
    char c;
    if (ack >= 0 && read(ack, &c, 1) != 1) return 8;
  }
  return r.Call(action::kClose)[0] == 'S' ? 0 : 7;
}

// A reader's passes over key "01", forward from 0 % and backward from 100 %, until killed or
// `passes` are done. Exits non-zero at the first broken rule, having said which.
int Reader(int out, int passes) {
  CRequest r;
  auto fail = [&](const std::string& why) {
    (void)!write(out, why.data(), why.size());
    return 2;
  };
  if (std::string opened = r.Call(action::kOpenInput); opened[0] != 'S')
    return fail("open answered " + opened);
  for (int pass = 0; pass < passes; ++pass) {
    const bool forward = pass % 2 == 0;
    std::memcpy(r.block.data() + fc::kKey.offset, "01", 2);
    std::memcpy(r.block.data() + fc::kPercent.offset, forward ? "000000000" : "100000000", 9);
    if (r.Call(action::kStartAtPercent)[0] != 'S') return fail("start at percent failed");
    std::set<int> seen;
    std::string last_key;
    for (;;) {
      std::string reply = r.Call(forward ? "06" : "07");
      if (reply[0] == 'E') break;
      if (reply != "S00") return fail("browse read answered " + reply);
      int n = std::stoi(std::string(reinterpret_cast<const char*>(r.record.data()), 8));
      std::string key = Key01(r);
      if (!last_key.empty() && (forward ? key < last_key : key > last_key))
        return fail("out of key order: " + last_key + " then " + key);
      if (!seen.insert(n).second) return fail("entry " + std::to_string(n) + " twice in one pass");
      last_key = key;
    }
    for (int n = 1; n <= kStable; ++n)
      if (!seen.count(n)) return fail("untouched entry " + std::to_string(n) + " missed");
  }
  return r.Call(action::kClose)[0] == 'S' ? 0 : 3;
}

class SharingTest : public TempDirTest {};
// Churns with kills, for the stress group.
class SharingStressTest : public TempDirTest {};

TEST_F(SharingTest, AReaderSeesEveryChangeAnsweredBeforeItsRequest) {
  ASSERT_NO_FATAL_FAILURE(MakeFile());
  int to_reader[2], to_updater[2];
  ASSERT_EQ(0, pipe(to_reader));
  ASSERT_EQ(0, pipe(to_updater));
  // The reader opens first and then looks up each number the updater was answered for.
  ChildProcess reader([&](int out) {
    ::close(to_reader[1]);
    ::close(to_updater[0]);
    ::close(to_updater[1]);
    CRequest r;
    if (r.Call(action::kOpenInput)[0] != 'S') return 1;
    int n;
    while (read(to_reader[0], &n, sizeof n) == sizeof n) {
      SetNumber(r, n < 0 ? -n : n);
      std::string want = n < 0 ? "F23" : "S00";
      std::string got = r.Call(action::kRead);
      if (got != want) {
        std::fprintf(stderr, "reader: number %d answered %s\n", n, got.c_str());
        return 2;
      }
      if (write(out, "k", 1) != 1) return 3;
    }
    return 0;
  });
  ::close(to_reader[0]);
  ChildProcess updater([&](int out) {
    ::close(to_reader[1]);
    ::close(to_updater[1]);
    return Updater(out, 11, 60, to_updater[0]);
  });
  ::close(to_updater[0]);
  int n;
  while (updater.Read(&n, sizeof n)) {
    ASSERT_EQ(static_cast<ssize_t>(sizeof n), write(to_reader[1], &n, sizeof n));
    char ack;
    ASSERT_TRUE(reader.Read(&ack, 1)) << "the reader did not find change " << n;
    ASSERT_EQ(1, write(to_updater[1], "k", 1));
  }
  ::close(to_reader[1]);
  ::close(to_updater[1]);
  EXPECT_EQ("exit 0", DescribeWaitStatus(updater.Wait()));
  EXPECT_EQ("exit 0", DescribeWaitStatus(reader.Wait()));
}

// Bounded by ADR_SHARING_ROUNDS (default 8) and ADR_SHARING_SECONDS (default 20).
TEST_F(SharingStressTest, BrowsesOverAChangingFileKeepTheRulesAndKillsStopNoOne) {
  ASSERT_NO_FATAL_FAILURE(MakeFile());
  const int rounds = EnvInt("ADR_SHARING_ROUNDS", 8);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(EnvInt("ADR_SHARING_SECONDS", 20));
  std::mt19937 rng(5);
  std::set<int> present;  // Entries above kStable that answered writes left.
  int round = 0, killed = 0;
  for (; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<ChildProcess>> readers;
    for (int i = 0; i < 3; ++i)
      readers.push_back(std::make_unique<ChildProcess>([](int out) { return Reader(out, 6); }));
    // Each updater deletes only entries of its own, so the other's answers stand.
    std::vector<std::unique_ptr<ChildProcess>> updaters;
    for (int i = 0; i < 2; ++i) {
      unsigned seed = rng();
      updaters.push_back(
          std::make_unique<ChildProcess>([seed](int out) { return Updater(out, seed, 400); }));
    }
    // Some of them are killed at a random moment; the rest run to their end.
    usleep(static_cast<useconds_t>(rng() % 40000));
    bool kill_updater[2];
    for (int i = 0; i < 2; ++i) {
      kill_updater[i] = rng() % 2 == 0;
      if (kill_updater[i]) updaters[i]->Kill(), ++killed;
    }
    for (auto& r : readers)
      if (rng() % 3 == 0) r->Kill(), ++killed;
    for (int i = 0; i < 2; ++i) {
      int n;
      while (updaters[i]->Read(&n, sizeof n)) {
        if (n > 0) {
          present.insert(n);
        } else {
          present.erase(-n);
        }
      }
      int status = updaters[i]->Wait();
      if (!kill_updater[i]) {
        EXPECT_EQ("exit 0", DescribeWaitStatus(status));
      }
    }
    for (auto& r : readers) {
      int s = r->Wait();
      if (WIFSIGNALED(s)) continue;
      char why[200] = {};
      r->Read(why, sizeof why - 1);
      EXPECT_EQ("exit 0", DescribeWaitStatus(s)) << why;
    }
    // Nothing the killed processes left stops a new updater; every answered change is in
    // the file and the file is whole.
    AddressModel content;
    ASSERT_EQ("", CheckWholeFile("PXADR.DAT", &content));
    for (int e : present)
      EXPECT_TRUE(content.Has(RecordNumber(e))) << "answered write of " << e << " lost";
    ASSERT_EQ(
        "exit 0", DescribeWaitStatus(RunInChild([] {
          CRequest r;
          return r.Call(action::kOpenInputOutput)[0] == 'S' && r.Call(action::kClose)[0] == 'S' ? 0
                                                                                                : 1;
        })));
  }
  std::printf("sharing rounds: %d, %d processes killed, %zu new entries kept\n", round, killed,
              present.size());
}

// Runs `body` in the folder `folder` of the test's directory; returns to it afterwards.
template <class Fn>
auto InFolder(const char* folder, Fn body) {
  struct Back {
    ~Back() { (void)!chdir(".."); }
  };
  EXPECT_EQ(0, chdir(folder)) << folder;
  Back back;
  return body();
}

// An updater and browsing readers through different names of one file: a symbolic link, the
// real path, a path through "..". Every name finds one reader table, beside the real path:
// with a table per name the updater reused pages the readers were still reading, which
// killed them or showed damage that is not there to the consistency check beside them.
TEST_F(SharingTest, EveryNameOfTheFileSharesOneReaderTable) {
  ASSERT_EQ(0, mkdir("real", 0755));
  ASSERT_EQ(0, mkdir("link", 0755));
  ASSERT_EQ(0, mkdir("dots", 0755));
  ASSERT_NO_FATAL_FAILURE(InFolder("real", [] { MakeFile(); }));
  ASSERT_EQ(0, symlink("../real/PXADR.DAT", "link/PXADR.DAT"));
  ASSERT_EQ(0, symlink("../dots/../real/PXADR.DAT", "dots/PXADR.DAT"));
  struct Case {
    const char* updater;
    const char* readers;
  };
  const Case cases[] = {{"link", "real"}, {"real", "link"}, {"dots", "link"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("updater in ") + c.updater + ", readers in " + c.readers);
    std::vector<std::unique_ptr<ChildProcess>> readers;
    for (int i = 0; i < 3; ++i) {
      readers.push_back(std::make_unique<ChildProcess>(
          [&](int out) { return chdir(c.readers) == 0 ? Reader(out, 6) : 9; }));
    }
    ChildProcess updater([&](int out) { return chdir(c.updater) == 0 ? Updater(out, 7, 400) : 9; });
    const std::string checked = std::string(c.readers) + "/PXADR.DAT";
    int checks = 0;
    for (int n; updater.Read(&n, sizeof n);) {
      if (n % 8 != 0) continue;
      ProgramRun check = RunProgram(ADR_DUMP_PATH, {"--check", "--file", checked});
      ++checks;
      ASSERT_EQ(0, check.exit_status) << check.out << check.err;
    }
    EXPECT_EQ("exit 0", DescribeWaitStatus(updater.Wait()));
    for (auto& r : readers) {
      char why[200] = {};
      const int status = r->Wait();
      r->Read(why, sizeof why - 1);
      EXPECT_EQ("exit 0", DescribeWaitStatus(status)) << why;
    }
    EXPECT_GT(checks, 0);
    AddressModel content;
    EXPECT_EQ("", InFolder("real", [&] { return CheckWholeFile("PXADR.DAT", &content); }));
  }
  struct stat st;
  EXPECT_EQ(0, stat("real/PXADR.DAT-lock", &st));
  for (const char* folder : {"link", "dots"})
    EXPECT_NE(0, lstat((std::string(folder) + "/PXADR.DAT-lock").c_str(), &st))
        << "a second table in " << folder;
}

// Holds the file open with `action` in `count` processes of their own at once, run in
// `folder` of the working directory, until Release or the end of the object.
class HeldOpens {
 public:
  HeldOpens(int count, const char* action, const char* folder = ".") {
    if (pipe(release_) != 0) return;
    for (int i = 0; i < count; ++i) {
      holders_.push_back(std::make_unique<ChildProcess>([this, action, folder](int out) {
        ::close(release_[1]);
        CRequest r;
        const std::string got = chdir(folder) == 0 ? r.Call(action) : "no folder";
        if (write(out, got.data(), 3) != 3) return 1;
        char byte;
        (void)!read(release_[0], &byte, 1);
        return got[0] != 'S' || r.Call(action::kClose)[0] == 'S' ? 0 : 2;
      }));
    }
    ::close(release_[0]);
  }
  ~HeldOpens() { Release(); }
  // How many of the opens succeeded.
  int Opened() {
    int n = 0;
    for (auto& h : holders_) {
      char got[3];
      n += h->Read(got, 3) && got[0] == 'S';
    }
    return n;
  }
  // Lets them close; whether every close that followed an open succeeded.
  bool Release() {
    if (release_[1] >= 0) ::close(release_[1]);
    release_[1] = -1;
    bool closed = true;
    for (auto& h : holders_) closed = DescribeWaitStatus(h->Wait()) == "exit 0" && closed;
    return closed;
  }

 private:
  int release_[2] = {-1, -1};
  std::vector<std::unique_ptr<ChildProcess>> holders_;
};

// A file with a second hard link may have a reader table beside each name: it is shared
// without one, readers beside readers, and an updater alone ("61" for whoever comes
// second), whichever name each uses.
TEST_F(SharingTest, AFileWithTwoHardLinksIsSharedWithoutATable) {
  ASSERT_EQ(0, mkdir("real", 0755));
  ASSERT_EQ(0, mkdir("hard", 0755));
  ASSERT_NO_FATAL_FAILURE(InFolder("real", [] { MakeFile(); }));
  ASSERT_EQ(0, unlink("real/PXADR.DAT-lock"));
  ASSERT_EQ(0, link("real/PXADR.DAT", "hard/PXADR.DAT"));
  struct Case {
    const char* first_folder;
    const char* first;  // The action of the process that holds the file.
    const char* second_folder;
    const char* second;
    const char* answer;  // FC-STATUS and FC-FILE-STATUS of the second's open.
  };
  const Case cases[] = {
      {"real", action::kOpenInput, "hard", action::kOpenInput, "S"},
      {"real", action::kOpenInput, "hard", action::kOpenInputOutput, "F61"},
      {"hard", action::kOpenInputOutput, "real", action::kOpenInput, "F61"},
      {"real", action::kOpenInputOutput, "hard", action::kOpenInputOutput, "F61"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first_folder) + " " + c.first + ", then " + c.second_folder + " " +
                 c.second);
    HeldOpens holder(1, c.first, c.first_folder);
    ASSERT_EQ(1, holder.Opened());
    const std::string answer = InFolder(c.second_folder, [&] {
      return RunCheckInChild([&]() -> std::string {
        CRequest r;
        std::string got = r.Call(c.second);
        if (got[0] == 'S') r.Call(action::kClose);
        return got[0] == 'S'     ? std::string(c.answer) == "S" ? "" : "opened"
               : got == c.answer ? ""
                                 : got;
      });
    });
    EXPECT_EQ("", answer);
    EXPECT_TRUE(holder.Release());
  }
  struct stat st;
  for (const char* folder : {"real", "hard"})
    EXPECT_NE(0, lstat((std::string(folder) + "/PXADR.DAT-lock").c_str(), &st))
        << "a table in " << folder;
}

// Readers beside an updater that grows the file all the time: each of the readers' calls
// takes a new snapshot, and many of them find the map grown since their last, some while
// it grows again. None may meet damage that is not there. Bounded by ADR_GROWTH_SECONDS
// (default 2); a long run: ADR_GROWTH_SECONDS=600.
TEST_F(SharingTest, ReadersBesideAGrowingUpdaterMeetNoFalseDamage) {
  ASSERT_NO_FATAL_FAILURE(MakeFile());
  const int seconds = EnvInt("ADR_GROWTH_SECONDS", 2);
  // Browsing readers, whose every read takes a new snapshot, and one reading by number;
  // each runs until it is stopped, or exits at the first broken rule.
  std::vector<std::unique_ptr<ChildProcess>> readers;
  for (int i = 0; i < 3; ++i)
    readers.push_back(std::make_unique<ChildProcess>([](int out) { return Reader(out, 1 << 30); }));
  readers.push_back(std::make_unique<ChildProcess>([](int out) {
    CRequest r;
    if (r.Call(action::kOpenInput)[0] != 'S') return 1;
    for (int n = 0;; ++n) {
      SetNumber(r, 1 + n % kStable);
      if (const std::string reply = r.Call(action::kRead); reply != "S00") {
        const std::string why = "read of " + std::to_string(1 + n % kStable) + " answered " + reply;
        (void)!write(out, why.data(), why.size());
        return 2;
      }
    }
  }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int grown = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each session begins at the size its last close cut the file to, and grows step by
    // step; the check beside it reads the file as the readers do. It deletes what it wrote
    // but its newest entry, so that no number comes back: a pass that met an entry must
    // not meet a new one of the same number, however slowly it goes.
    ASSERT_EQ("exit 0", DescribeWaitStatus(RunInChild([] {
                CRequest r;
                if (r.Call(action::kOpenInputOutput)[0] != 'S') return 1;
                std::vector<std::string> written;
                for (int i = 0; i < 3000; ++i) {
                  std::memset(r.record.data(), ' ', r.record.size());
                  SetText(
                      r, rec::kFieldC,
                      std::string(1, static_cast<char>('a' + i % 26)) + "grow" + std::to_string(i));
                  if (r.Call(action::kWrite) != "S00") return 2;
                  written.emplace_back(reinterpret_cast<const char*>(r.record.data()), 8);
                }
                written.pop_back();
                for (const std::string& number : written) {
                  std::memcpy(r.record.data(), number.data(), 8);
                  if (r.Call(action::kDelete) != "S00") return 4;
                }
                return r.Call(action::kClose)[0] == 'S' ? 0 : 3;
              })));
    ++grown;
  }
  for (auto& r : readers) {
    r->Kill();
    char why[200] = {};
    const int status = r->Wait();
    r->Read(why, sizeof why - 1);
    EXPECT_TRUE(WIFSIGNALED(status)) << DescribeWaitStatus(status) << ": " << why;
  }
  std::printf("growing sessions beside the readers: %d\n", grown);
}

// A single file mounted over another name (a bind mount of the file, not of its folder)
// has no table beside that name: a reader through it is kept from the updater that holds
// the file by its real path ("61"), where a table of its own would have let both in.
TEST_F(SharingTest, ASingleFileMountedElsewhereIsNotReadBesideAnUpdater) {
  ASSERT_EQ(0, mkdir("real", 0755));
  ASSERT_EQ(0, mkdir("mounted", 0755));
  ASSERT_NO_FATAL_FAILURE(InFolder("real", [] { MakeFile(); }));
  WriteBytes("mounted/PXADR.DAT", "");
  HeldOpens updater(1, action::kOpenInputOutput, "real");
  ASSERT_EQ(1, updater.Opened());
  ChildProcess reader([](int out) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("real/PXADR.DAT", "mounted/PXADR.DAT", nullptr, MS_BIND, nullptr) != 0)
      return 9;
    CRequest r;
    const std::string got = chdir("mounted") == 0 ? r.Call(action::kOpenInput) : "no folder";
    return write(out, got.data(), 3) == 3 ? 0 : 1;
  });
  char answer[4] = {};
  const bool got = reader.Read(answer, 3);
  const int status = reader.Wait();
  EXPECT_TRUE(updater.Release());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 9)
    GTEST_SKIP() << "cannot bind-mount a file here";
  ASSERT_TRUE(got) << DescribeWaitStatus(status);
  EXPECT_STREQ("F61", answer);
  struct stat st;
  EXPECT_NE(0, lstat("mounted/PXADR.DAT-lock", &st)) << "a second table beside the mounted name";
}

// An open that changes the file while `readers` are held: the updater's slot is kept.
std::string UpdaterBeside() {
  return RunCheckInChild([]() -> std::string {
    CRequest r;
    std::string opened = r.Call(action::kOpenInputOutput);
    if (opened[0] != 'S') return "open answered " + opened;
    std::memset(r.record.data(), ' ', r.record.size());
    if (std::string wrote = r.Call(action::kWrite); wrote != "S00")
      return "write answered " + wrote;
    return r.Call(action::kClose)[0] == 'S' ? "" : "close failed";
  });
}

// An online inquiry's readers, a thousand at once, and an updater beside them.
TEST_F(SharingTest, AThousandReadersAndAnUpdaterAtOnce) {
  ASSERT_NO_FATAL_FAILURE(MakeFile());
  HeldOpens readers(1000, action::kOpenInput);
  EXPECT_EQ(1000, readers.Opened());
  EXPECT_EQ("", UpdaterBeside());
}

// A reader table made smaller (by an older engine, here by a program that keeps its lock
// file open): a reader that would take its last slot answers "61", the file in use by too
// many, not "30"; the updater still finds the slot kept for it.
TEST_F(SharingTest, AFullReaderTableAnswers61AndKeepsTheUpdatersSlot) {
  ASSERT_NO_FATAL_FAILURE(MakeFile());
  ASSERT_EQ(0, unlink("PXADR.DAT-lock"));
  MDB_env* env = nullptr;
  ASSERT_EQ(0, mdb_env_create(&env));
  ASSERT_EQ(0, mdb_env_set_maxreaders(env, 4));
  ASSERT_EQ(0, mdb_env_open(env, "PXADR.DAT", MDB_NOSUBDIR | MDB_RDONLY, 0644));
  {
    HeldOpens readers(3, action::kOpenInput);
    EXPECT_EQ(3, readers.Opened());
    EXPECT_EQ("", RunCheckInChild([]() -> std::string {
                CRequest r;
                const std::string got = r.Call(action::kOpenInput);
                return got == "F61" ? "" : "open answered " + got;
              }));
    EXPECT_EQ("", UpdaterBeside());
  }
  mdb_env_close(env);
}
}  // namespace
}  // namespace adr::testing
