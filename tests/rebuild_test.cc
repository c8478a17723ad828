// adr-reload --compact and --salvage: the file rebuilt from itself in one command that
// holds it throughout, refused beside a holder, whole after a kill at any point; and the
// pipe of a listing into a reload of its own target, refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "tests/adr_io_fixture.h"

namespace adr::testing {
namespace {

using ::testing::HasSubstr;

class RebuildTest : public AdrIoBackendTest {
 protected:
  ProgramRun Dump(const std::vector<std::string>& args) { return RunProgram(ADR_DUMP_PATH, args); }
  ProgramRun Reload(const std::vector<std::string>& args) {
    return RunProgram(ADR_RELOAD_PATH, args);
  }
  // Every entry with its order among duplicates, and the order of key 01.
  std::string Listings() {
    const ProgramRun by_number = Dump({"--jsonl"});
    const ProgramRun by_key = Dump({"-k", "01", "--csv"});
    EXPECT_EQ(0, by_number.exit_status) << by_number.err;
    EXPECT_EQ(0, by_key.exit_status) << by_key.err;
    return by_number.out + by_key.out;
  }
  // `n` entries whose key 01 takes three values.
  static void ThreeKeys(int n) {
    LoadEntries(n, [](int i, AdrFileRecord& r) {
      std::memcpy(r.data() + rec::kKey01.offset,
                  i % 3 == 0   ? "abbe"
                  : i % 3 == 1 ? "mill"
                               : "york",
                  4);
    });
  }
  // ThreeKeys, every odd entry deleted since, and every fourth moved last among its new
  // duplicates: an order number order does not give, and the room of the deleted entries
  // to give back.
  void ChurnedFile(int n) {
    ThreeKeys(n);
    const std::unique_ptr<KeyedFile> file = make_keyed_file();
    ASSERT_TRUE(file->open(kFileName, OpenMode::kInputOutput).ok());
    for (int i = 1; i <= n; ++i) {
      AdrFileRecord r{};
      if (i % 2 == 1) {
        ASSERT_TRUE(file->remove(Rec(i), nullptr).ok());
      } else if (i % 4 == 0) {
        std::memcpy(r.data(), Rec(i).data(), kFileRecordSize);
        ASSERT_TRUE(file->read(r).ok());
        std::memcpy(r.data() + rec::kKey01.offset, "mill", 4);
        ASSERT_TRUE(file->rewrite(r, nullptr).ok());
      }
    }
    ASSERT_TRUE(file->close().ok());
  }
};

TEST_P(RebuildTest, CompactionKeepsEveryEntryAndItsOrderAndGivesTheRoomBack) {
  ChurnedFile(4000);
  const std::string before = Listings();
  // On the server the tables stay the same objects: the rights granted on them stay.
  const std::string role = schema_.name() + "_reader";
  const std::string table = schema_.name() + ".adr_record";
  if (backend() == Backend::kPg) {
    const std::string admin = schema_.cluster()->Conninfo();
    ASSERT_EQ("", PgQuery(admin, "CREATE ROLE " + role));
    ASSERT_EQ("", PgQuery(admin, "GRANT SELECT ON " + table + " TO " + role));
  }
  const ProgramRun run = Reload({"--compact"});
  ASSERT_EQ(0, run.exit_status) << run.err;
  EXPECT_THAT(run.out, HasSubstr(": 2000 entries rebuilt, compacted"));
  EXPECT_TRUE(SameBytes(before, Listings()));
  EXPECT_EQ(0, Dump({"--check"}).exit_status);
  if (backend() == Backend::kPg) {
    const std::string admin = schema_.cluster()->Conninfo();
    EXPECT_EQ("t", PgQuery(admin, "SELECT has_table_privilege('" + role + "', '" + table +
                                      "', 'SELECT')"));
    PgQuery(admin, "REVOKE ALL ON " + table + " FROM " + role);
    PgQuery(admin, "DROP ROLE " + role);
  }
  if (backend() == Backend::kLocal) {
    // Closed cleanly, so that the next open trusts it without a walk.
    EXPECT_THAT(Dump({"--stat"}).out, HasSubstr("closed cleanly: yes\n"));
    // Within 5 % of a fresh reload of the same entries.
    WriteBytes("listing", Dump({"--jsonl"}).out);
    ASSERT_EQ(0, Reload({"-f", "FRESH.DAT", "--jsonl", "listing"}).exit_status);
    EXPECT_LE(FileBytes(kFileName).size() * 100, FileBytes("FRESH.DAT").size() * 105);
  }
}

TEST_P(RebuildTest, ARebuildIsRefusedBesideAHolderAndKeepsTheFile) {
  ChurnedFile(40);
  const std::string before = Listings();
  Call(action::kOpenInput);
  ASSERT_EQ('S', block[0]) << Reply();
  for (const char* how : {"--compact", "--salvage"}) {
    if (backend() == Backend::kPg && std::string(how) == "--salvage") continue;
    const ProgramRun run = Reload({how});
    EXPECT_EQ(2, run.exit_status) << how;
    EXPECT_THAT(run.err, HasSubstr("file status 61")) << how;
  }
  Call(action::kClose);
  EXPECT_TRUE(SameBytes(before, Listings()));
  EXPECT_EQ(0, Reload({"--compact"}).exit_status);
  EXPECT_TRUE(SameBytes(before, Listings()));
}

TEST_P(RebuildTest, AListingOfItsOwnTargetThroughAPipeIsRefused) {
  // More than a pipe holds: the listing is still being written when the reload begins.
  LoadEntries(backend() == Backend::kPg ? 1000 : 5000);
  const std::string before = Listings();
  const std::vector<std::string> listings =
      backend() == Backend::kPg ? std::vector<std::string>{"--unload"}
                                : std::vector<std::string>{"--unload", "--salvage --unload"};
  for (const std::string& listing : listings) {
    const ProgramRun run = RunProgram(
        "/bin/sh", {"-c", std::string(ADR_DUMP_PATH) + " " + listing + " | " + ADR_RELOAD_PATH});
    EXPECT_EQ(2, run.exit_status) << listing;
    EXPECT_THAT(run.err, HasSubstr("itself, through a pipe")) << listing;
    EXPECT_THAT(run.err, HasSubstr("adr-reload --compact")) << listing;
  }
  EXPECT_TRUE(SameBytes(before, Listings()));
  // A saved listing is restored at the operator's word.
  WriteBytes("saved", Dump({"--unload"}).out);
  EXPECT_EQ(0, RunProgram(ADR_RELOAD_PATH, {}, "saved").exit_status);
}

// The salvage of a file with no deleted entry: no old copy to bring back.
TEST_P(RebuildTest, SalvageRebuildsADamagedLocalFileAndIsRefusedOnTheServer) {
  ThreeKeys(400);
  const std::string before = Listings();
  const ProgramRun run = Reload({"--salvage"});
  if (backend() == Backend::kPg) {
    EXPECT_EQ(2, run.exit_status);
    EXPECT_THAT(run.err, HasSubstr("the server's file has none"));
    return;
  }
  EXPECT_EQ(0, run.exit_status) << run.err;
  EXPECT_THAT(run.out, HasSubstr(": 400 entries salvaged and rebuilt"));
  EXPECT_TRUE(SameBytes(before, Listings()));
  // A damaged page: the compaction refuses it and names the repair, which rebuilds it.
  std::string bytes = FileBytes(kFileName);
  for (std::size_t at = 2 * 4096 + 16; at < bytes.size(); at += 4096) bytes[at] ^= 0x55;
  WriteBytes(kFileName, bytes);
  const ProgramRun compact = Reload({"--compact"});
  EXPECT_EQ(2, compact.exit_status);
  EXPECT_THAT(compact.err, HasSubstr("adr-reload --salvage rebuilds a damaged file"));
  EXPECT_TRUE(SameBytes(bytes, FileBytes(kFileName)));
  EXPECT_EQ(0, Reload({"--salvage"}).exit_status);
  EXPECT_EQ(0, Dump({"--check"}).exit_status);
}

ADR_ON_EVERY_BACKEND(RebuildTest);

class LocalRebuildTest : public RebuildTest {
 protected:
  Backend backend() const override { return Backend::kLocal; }
};

// Both tools give a status in the module's words: "file status", its meaning, the reason.
TEST_F(LocalRebuildTest, TheToolsNameAStatusInTheSameWords) {
  WriteBytes(kFileName, "not an address file\n");
  const struct {
    ProgramRun run;
    const char* says;
  } cases[] = {
      {Dump({}), "cannot open it: file status 39, not an address file of this format: too short"},
      {Reload({"--compact"}),
       "cannot compact it: file status 39, not an address file of this format: too short"},
      {Dump({"--file", "nowhere.DAT"}), "cannot open it: file status 35, no such file: open: "},
      {Reload({"--compact", "--file", "nowhere.DAT"}),
       "cannot compact it: file status 35, no such file: no file to rebuild"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(2, c.run.exit_status);
    EXPECT_THAT(c.run.err, HasSubstr(c.says));
  }
}

// Killed at random points from its start to its end, the compaction leaves the old file,
// or the whole new one in its place.
TEST_F(LocalRebuildTest, ACompactionKilledAnywhereLeavesTheFileWhole) {
  ChurnedFile(20000);
  const std::string before = Listings();
  std::mt19937 random(33);
  for (int round = 0; round < 12; ++round) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
      execl(ADR_RELOAD_PATH, ADR_RELOAD_PATH, "--compact", static_cast<char*>(nullptr));
      _exit(127);
    }
    const timespec pause{0, static_cast<long>(random() % 120) * 1000000};
    nanosleep(&pause, nullptr);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    SCOPED_TRACE(round);
    EXPECT_TRUE(SameBytes(before, Listings()));
    EXPECT_EQ(0, Dump({"--check"}).exit_status);
  }
}

}  // namespace
}  // namespace adr::testing
