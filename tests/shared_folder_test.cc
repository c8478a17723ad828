// Several users of one local file in a folder they share: the files beside the address file
// cannot be turned against the file or its users. A second user is a forked child switched
// to a uid and gid no account has; the tests need root for that and are skipped without it.
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "records/layout.h"
#include "tests/address_model.h"
#include "tests/fault_support.h"
#include "tests/test_support.h"

namespace adr::testing {
namespace {

constexpr char kFile[] = "PXADR.DAT";
constexpr char kTable[] = "PXADR.DAT-lock";
constexpr char kStamp[] = "PXADR.DAT-closed";
constexpr char kVictim[] = "the other user's own file\n";

// A uid and gid no account and no group has.
uid_t UnusedId() {
  for (uid_t id = 47000; id < 48000; ++id)
    if (getpwuid(id) == nullptr && getgrgid(id) == nullptr) return id;
  return 0;
}

// Makes this process user `uid` in group `gid` alone, with umask `mask`.
bool SwitchTo(uid_t uid, gid_t gid, mode_t mask) {
  umask(mask);
  return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
         setresuid(uid, uid, uid) == 0;
}

// `body` run in a child as user `uid` in group `gid`, with umask `mask`.
std::string AsUser(uid_t uid, gid_t gid, const std::function<std::string()>& body,
                   mode_t mask = 022) {
  return RunCheckInChild([&]() -> std::string {
    if (!SwitchTo(uid, gid, mask)) return std::string("switching user: ") + std::strerror(errno);
    return body();
  });
}

class SharedFolderTest : public TempDirTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a second user needs root to switch to it";
    other_ = UnusedId();
    if (other_ == 0) GTEST_SKIP() << "no unused uid between 47000 and 48000";
    TempDirTest::SetUp();
    // A folder everyone may write, sticky as a shared temporary folder is.
    ASSERT_EQ(0, chmod(".", 01777));
  }

  // `body` run in a child as the other user, in a group of his own.
  std::string AsOther(const std::function<std::string()>& body) const {
    return AsUser(other_, other_, body);
  }
  // The Create and the close of a file holding the end marker, as this user, 0664 and in
  // the other user's group.
  void MakeSharedFile() {
    CreateEmptyFile();
    ASSERT_EQ(0, chmod(kFile, 0664));
    ASSERT_EQ(0, chown(kFile, 0, other_));
    unlink(kTable);
  }

  uid_t other_ = 0;
};

// A request through the C entry in a child of its own; its answer, or how it ended. A child
// that hangs is stopped by an alarm after `seconds`.
std::string Answer(const std::function<std::string(CRequest&)>& requests, unsigned seconds = 20) {
  return RunCheckInChild([&]() -> std::string {
    alarm(seconds);
    CRequest r;
    return requests(r);
  });
}

// The outcomes (FC-STATUS) of `actions`, sent in turn, and the file status of the last.
std::string Calls(CRequest& r, std::initializer_list<const char*> actions) {
  std::string outcomes, last = "   ";
  for (const char* action : actions) {
    last = r.Call(action);
    outcomes += last[0];
  }
  return outcomes + last.substr(1);
}

std::string Mode(const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return "missing";
  char text[32];
  std::snprintf(text, sizeof text, "%04o gid %u", st.st_mode & 07777, unsigned(st.st_gid));
  return text;
}

// A link planted at the reader table's name, before an open and swapped in and out while
// others open: no open, of either user, and no listing writes the file it leads to.
TEST_F(SharedFolderTest, ALinkAtTheTableIsNeverWrittenThrough) {
  ASSERT_NO_FATAL_FAILURE(MakeSharedFile());
  const std::string victim = dir() + "/victim";
  WriteBytes(victim.c_str(), kVictim);
  ASSERT_EQ(0, symlink(victim.c_str(), kTable));
  for (const char* action : {"02", "03"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ("", Answer([&](CRequest& r) -> std::string {
                const std::string opened = r.Call(action);
                return opened[0] == 'S' && r.Call("04") == "S00" ? "" : "open answered " + opened;
              }));
    EXPECT_EQ("", AsOther([&]() -> std::string {
                CRequest r;
                return r.Call("02")[0] == 'S' ? "" : "the other user's open failed";
              }));
  }
  EXPECT_EQ(kVictim, FileBytes(victim.c_str()).substr(0, 80));

  // The link comes and goes while both users open and close.
  unlink(kTable);
  ChildProcess swapper([&](int) {
    for (;;) {
      symlink(victim.c_str(), "link");
      rename("link", kTable);
      unlink(kTable);
    }
    return 0;
  });
  for (int round = 0; round < 50; ++round) {
    const std::string ended = Answer([&](CRequest& r) -> std::string {
      r.Call(round % 2 == 0 ? "02" : "03");
      r.Call("04");
      return "";
    });
    ASSERT_EQ("", ended) << "round " << round;
  }
  swapper.Kill();
  EXPECT_EQ(kVictim, FileBytes(victim.c_str()).substr(0, 80));
}

// A link another user planted in the shared folder leads no copy (made as a Create makes
// its file) and no listing to the file it names: both are refused and it stays as it was.
// This user's own link is followed.
TEST_F(SharedFolderTest, AnotherUsersLinkLeadsNoNewFileElsewhere) {
  ASSERT_NO_FATAL_FAILURE(MakeSharedFile());
  const std::string victim = dir() + "/victim";
  WriteBytes(victim.c_str(), kVictim);
  EXPECT_EQ("", AsOther([&] {
              return symlink(victim.c_str(), "COPY.DAT") == 0 && symlink(victim.c_str(), "out") == 0
                         ? std::string()
                         : "could not plant them";
            }));
  const std::vector<std::vector<std::string>> runs = {{"--copy", "COPY.DAT"},
                                                      {"--csv", "-o", "out"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0]);
    const ProgramRun run = RunProgram(ADR_DUMP_PATH, args);
    EXPECT_NE(0, run.exit_status);
    EXPECT_THAT(run.err, ::testing::HasSubstr("symbolic link of another user's"));
    EXPECT_EQ(kVictim, FileBytes(victim.c_str()));
  }
  ASSERT_EQ(0, symlink(victim.c_str(), "mine"));
  EXPECT_EQ(0, RunProgram(ADR_DUMP_PATH, {"--csv", "-o", "mine"}).exit_status);
  EXPECT_THAT(FileBytes(victim.c_str()), ::testing::StartsWith("ADR-NUMBER,"));
}

// An update goes through no link another user planted: Open I-O through it answers "37"
// and leaves the file it leads to as it was.
TEST_F(SharedFolderTest, AnUpdateGoesThroughNoLinkOfAnotherUsers) {
  ASSERT_NO_FATAL_FAILURE(MakeSharedFile());
  ASSERT_EQ(0, rename(kFile, "real.DAT"));
  const std::string before = FileBytes("real.DAT");
  EXPECT_EQ("", AsOther([] {
              return symlink("real.DAT", kFile) == 0 ? std::string() : "could not plant it";
            }));
  EXPECT_EQ("", Answer([](CRequest& r) -> std::string {
              const std::string replies = Calls(r, {"03"});
              return replies.substr(0, 3) == "F37" ? "" : "replies " + replies;
            }));
  EXPECT_TRUE(SameBytes(before, FileBytes("real.DAT")));
}

// A FIFO at the close stamp's name counts as no stamp: the last updater's Close answers at
// once and writes none, and the next open walks the file.
TEST_F(SharedFolderTest, AFifoStampIsNoStampAndNothingWaitsOnIt) {
  ASSERT_NO_FATAL_FAILURE(MakeSharedFile());
  unlink(kStamp);
  ASSERT_EQ(0, mkfifo(kStamp, 0666));
  EXPECT_EQ("", Answer(
                    [](CRequest& r) -> std::string {
                      const std::string replies = Calls(r, {"03", "09", "04"});
                      return replies == "SSS00" ? "" : "replies " + replies;
                    },
                    5));
  EXPECT_EQ("", Answer(
                    [](CRequest& r) -> std::string {
                      const std::string replies = Calls(r, {"02", "04"});
                      return replies == "SS00" ? "" : "replies " + replies;
                    },
                    5));
  struct stat st;
  ASSERT_EQ(0, lstat(kStamp, &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A stamp of a user outside the file's owner and group is another user's file: the last
// updater's Close answers "00" and leaves it as it was.
TEST_F(SharedFolderTest, AnotherUsersStampIsNeverWritten) {
  ASSERT_NO_FATAL_FAILURE(MakeSharedFile());
  unlink(kStamp);
  const uid_t stranger = other_ + 1;
  ASSERT_EQ(nullptr, getpwuid(stranger));
  EXPECT_EQ("", AsUser(stranger, stranger, [] {
              const int fd = open(kStamp, O_WRONLY | O_CREAT | O_EXCL, 0666);
              return fd >= 0 && fchmod(fd, 0666) == 0 && write(fd, "his", 3) == 3 && close(fd) == 0
                         ? std::string()
                         : "could not plant it";
            }));
  EXPECT_EQ("", Answer([](CRequest& r) -> std::string {
              const std::string replies = Calls(r, {"03", "04"});
              return replies == "SS00" ? "" : "replies " + replies;
            }));
  EXPECT_EQ("his", FileBytes(kStamp));
}

// A table made by one user of the file's group has the data file's group and rights,
// whatever his umask: the file's owner, another user of the group, then shares the file
// with him as an updater beside a reader.
TEST_F(SharedFolderTest, ATableTakesTheFilesRightsWhateverTheUmask) {
  ASSERT_NO_FATAL_FAILURE(MakeSharedFile());
  const uid_t owner = other_, member = other_ + 1;
  ASSERT_EQ(nullptr, getpwuid(member));
  ASSERT_EQ(0, chown(kFile, owner, other_));
  for (mode_t mask : {mode_t{022}, mode_t{000}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    unlink(kTable);
    EXPECT_EQ("", AsUser(
                      member, other_,
                      [] {
                        CRequest r;
                        const std::string replies = Calls(r, {"03", "04"});
                        return replies == "SS00" ? std::string() : "replies " + replies;
                      },
                      mask));
    EXPECT_EQ("0664 gid " + std::to_string(other_), Mode(kTable));
    EXPECT_THAT(RunProgram(ADR_DUMP_PATH, {"--stat"}).out,
                ::testing::HasSubstr("reader table: the file's rights\n"));
    // The owner keeps the file open for update while the member reads it.
    ChildProcess updater([&](int out) {
      if (!SwitchTo(owner, other_, 022)) return 1;
      CRequest r;
      const char opened = r.Call("03")[0];
      if (write(out, &opened, 1) != 1) return 1;
      pause();
      return 0;
    });
    char opened = 0;
    ASSERT_TRUE(updater.Read(&opened, 1));
    EXPECT_EQ('S', opened);
    EXPECT_EQ("", AsUser(member, other_, [] {
                CRequest r;
                const std::string replies = Calls(r, {"02", "04"});
                return replies == "SS00" ? std::string() : "replies " + replies;
              }));
    updater.Kill();
  }
  ASSERT_EQ(0, chmod(kTable, 0666));
  EXPECT_THAT(RunProgram(ADR_DUMP_PATH, {"--stat"}).out,
              ::testing::HasSubstr("reader table: world-writable\n"));
  const ProgramRun check = RunProgram(ADR_DUMP_PATH, {"--check"});
  EXPECT_EQ(0, check.exit_status) << check.err;
  EXPECT_THAT(check.err, ::testing::HasSubstr("warning: its reader table is world-writable"));
}

// A member of the file's group who may only read it makes no table (he would own it, and so
// could write it): he opens without one, and the table the owner makes later is his.
TEST_F(SharedFolderTest, AReaderWhoMayNotWriteTheFileMakesNoSideFile) {
  ASSERT_NO_FATAL_FAILURE(MakeSharedFile());
  ASSERT_EQ(0, chmod(kFile, 0644));
  unlink("PXADR.DAT-holders");
  EXPECT_EQ("", AsOther([] {
              CRequest r;
              const std::string replies = Calls(r, {"02", "04"});
              return replies == "SS00" ? std::string() : "replies " + replies;
            }));
  EXPECT_EQ("missing", Mode(kTable));
  EXPECT_EQ("", Answer([](CRequest& r) -> std::string {
              const std::string replies = Calls(r, {"03", "04"});
              return replies == "SS00" ? "" : "replies " + replies;
            }));
  for (const char* side : {kTable, "PXADR.DAT-holders"}) {
    struct stat st;
    ASSERT_EQ(0, lstat(side, &st)) << side;
    EXPECT_EQ(0u, st.st_uid) << side;
  }
}

// Another user's file at the name a Create makes its new file under is left alone: the
// Create makes its new file under a fresh name and puts it in place, and removes a leftover
// of a killed Create of its own user's.
TEST_F(SharedFolderTest, AnotherUsersNewFileIsLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(MakeSharedFile());
  EXPECT_EQ("", AsOther([] {
              const int fd = open("PXADR.DAT.new", O_WRONLY | O_CREAT | O_EXCL, 0600);
              return fd >= 0 && write(fd, "his", 3) == 3 && close(fd) == 0 ? std::string()
                                                                           : "could not plant it";
            }));
  WriteBytes("PXADR.DAT.new-Left0v", "a leftover");
  EXPECT_EQ("", Answer([](CRequest& r) -> std::string {
              const std::string replies = Calls(r, {"01", "04", "03", "04"});
              return replies == "SSSS00" ? "" : "replies " + replies;
            }));
  struct stat st;
  ASSERT_EQ(0, stat("PXADR.DAT.new", &st));
  EXPECT_EQ(other_, st.st_uid);
  EXPECT_EQ("his", FileBytes("PXADR.DAT.new"));
  // No new file of this user's is left beside it.
  for (const std::string& name : DirectoryNames())
    EXPECT_TRUE(name.rfind("PXADR.DAT.new-", 0) != 0) << name;
}

using LostTableTest = TempDirTest;

// The head of the reader table as LMDB lays it out on this platform: magic, format, the
// readers' mutex, then the last transaction and the count of readers in use.
constexpr std::size_t kTableLastTxn = 8 + sizeof(pthread_mutex_t);
constexpr std::size_t kTableReaders = kTableLastTxn + sizeof(std::size_t);
static_assert(kTableLastTxn % alignof(std::size_t) == 0);

// The reader table deleted while updaters have the file open: later opens answer "61" and
// make no second table (whose writer lock would let two writers commit at once); the
// updaters answer "30" once they notice (within TableFile::kCheckEvery changes), every
// change they were answered is there, and the file stays whole.
TEST_F(LostTableTest, ATableDeletedUnderUpdatersIsNotMadeAgain) {
  CreateEmptyFile();
  constexpr int kUpdaters = 3, kWrites = 100;
  int go[2];
  ASSERT_EQ(0, pipe(go));
  std::vector<std::unique_ptr<ChildProcess>> updaters;
  for (int u = 0; u < kUpdaters; ++u) {
    updaters.push_back(std::make_unique<ChildProcess>([&](int out) {
      close(go[1]);
      CRequest r;
      const char opened = r.Call("03")[0];
      if (write(out, &opened, 1) != 1) return 1;
      // Told to go on when the parent closes its end of `go`: then the writes and the close.
      char ignored;
      if (read(go[0], &ignored, 1) != 0) return 1;
      int answered = 0, refused = 0;
      for (int i = 0; i < kWrites; ++i) {
        const std::string reply = r.Call("09");
        answered += reply == "S00";
        refused += reply == "F30" || reply == "S30";
      }
      r.Call("04");
      return write(out, &answered, sizeof answered) == sizeof answered &&
                     answered + refused == kWrites && refused > 0
                 ? 0
                 : 2;
    }));
    char opened = 0;
    ASSERT_TRUE(updaters.back()->Read(&opened, 1));
    ASSERT_EQ('S', opened);
  }
  ASSERT_EQ(0, unlink(kTable));
  for (const char* action : {"02", "03"}) {
    SCOPED_TRACE(action);
    EXPECT_EQ("", Answer([&](CRequest& r) -> std::string {
                const std::string opened = r.Call(action);
                return opened == "F61" ? "" : "the open answered " + opened;
              }));
    struct stat st;
    EXPECT_NE(0, lstat(kTable, &st)) << "a second table was made";
  }
  close(go[0]);
  close(go[1]);
  std::size_t answered = 0;
  for (auto& updater : updaters) {
    int n = 0;
    EXPECT_TRUE(updater->Read(&n, sizeof n));
    answered += static_cast<std::size_t>(n);
    EXPECT_EQ("exit 0", DescribeWaitStatus(updater->Wait()));
  }
  AddressModel content;
  EXPECT_EQ("", CheckWholeFile(kFile, &content));
  EXPECT_EQ(1 + answered, content.size());
}

// The reader table's head altered while an updater holds the file: a later open answers
// "30" with the reason, and no one is killed.
TEST_F(LostTableTest, AnOpenRefusesATableWhoseValuesAreOutOfBounds) {
  CreateEmptyFile();
  struct Case {
    const char* what;
    std::size_t offset;
    std::uint64_t value;
    std::size_t size;
  };
  const Case cases[] = {
      {"a huge reader count", kTableReaders, 0x7fffffff, sizeof(unsigned)},
      {"the last transaction lowered", kTableLastTxn, 0, sizeof(std::size_t)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildProcess updater([](int out) {
      CRequest r;
      char opened = r.Call("03")[0];
      for (int i = 0; i < 5; ++i) opened = opened == 'S' ? r.Call("09")[0] : opened;
      if (write(out, &opened, 1) != 1) return 1;
      pause();
      return 0;
    });
    char opened = 0;
    ASSERT_TRUE(updater.Read(&opened, 1));
    ASSERT_EQ('S', opened);
    const int fd = open(kTable, O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(c.size), pwrite(fd, &c.value, c.size, c.offset));
    close(fd);
    EXPECT_EQ("", Answer([](CRequest& r) -> std::string {
                const std::string opened = r.Call("02");
                return opened == "F30" ? "" : "the open answered " + opened;
              }));
    updater.Kill();
    EXPECT_EQ(SIGKILL, WTERMSIG(updater.Wait()));
    unlink(kTable);
  }
}

// The reader table's head altered between two Writes of a live updater. LMDB begins a
// change from the table's last transaction: one lower or higher takes the older meta page
// (a change answered before vanishes), two lower the newest under an older number (the
// next change is committed under a number the newest outranks, and vanishes); a huge count
// of readers has the change scan slots past the table's end. The next Write answers "30"
// instead, the updater closes, and the file holds every Write answered before.
TEST_F(LostTableTest, AWriteRefusesATableAlteredSinceTheLastOne) {
  struct Case {
    const char* what;
    std::size_t offset, size;
    std::uint64_t (*alter)(std::uint64_t);
  };
  const Case cases[] = {
      {"the last transaction one lower", kTableLastTxn, sizeof(std::size_t),
       [](std::uint64_t v) { return v - 1; }},
      {"the last transaction two lower", kTableLastTxn, sizeof(std::size_t),
       [](std::uint64_t v) { return v - 2; }},
      {"the last transaction one higher", kTableLastTxn, sizeof(std::size_t),
       [](std::uint64_t v) { return v + 1; }},
      {"a huge reader count", kTableReaders, sizeof(unsigned),
       [](std::uint64_t) { return std::uint64_t{0x7fffffff}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CreateEmptyFile();
    int go[2];
    ASSERT_EQ(0, pipe(go));
    // The open and three Writes, then, once the parent closes its end of `go`, a fourth
    // Write and the Close.
    ChildProcess updater([&](int out) {
      close(go[1]);
      CRequest r;
      std::string replies = Calls(r, {"03", "09", "09", "09"});
      char ignored;
      if (write(out, replies.data(), replies.size()) != 6 || read(go[0], &ignored, 1) != 0)
        return 1;
      replies = r.Call("09");
      replies += r.Call("04");
      return write(out, replies.data(), replies.size()) == 6 ? 0 : 1;
    });
    close(go[0]);
    char before[7] = {}, after[7] = {};
    ASSERT_TRUE(updater.Read(before, 6));
    ASSERT_STREQ("SSSS00", before);
    const int fd = open(kTable, O_RDWR);
    ASSERT_GE(fd, 0);
    std::uint64_t value = 0;
    ASSERT_EQ(static_cast<ssize_t>(c.size), pread(fd, &value, c.size, c.offset));
    value = c.alter(value);
    ASSERT_EQ(static_cast<ssize_t>(c.size), pwrite(fd, &value, c.size, c.offset));
    close(fd);
    close(go[1]);
    EXPECT_TRUE(updater.Read(after, 6));
    EXPECT_STREQ("F30S00", after) << "the Write, then the Close";
    EXPECT_EQ("exit 0", DescribeWaitStatus(updater.Wait()));
    AddressModel content;
    EXPECT_EQ("", CheckWholeFile(kFile, &content));
    const std::size_t answered = 3 + (std::string(after).starts_with("S00") ? 1 : 0);
    EXPECT_EQ(1 + answered, content.size()) << "the end marker and the Writes answered";
    const ProgramRun check = RunProgram(ADR_DUMP_PATH, {"--check"});
    EXPECT_EQ(0, check.exit_status) << check.out << check.err;
  }
}

}  // namespace
}  // namespace adr::testing
