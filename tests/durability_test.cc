// The clean mark through the lifecycle, and a close whose flush fails, made to fail below
// the engine: this program runs with the sync interposer preloaded, which fails every
// msync, fsync and fdatasync while ADR_FAIL_SYNC is set.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "storage/lmdb/durability.h"
#include "tests/adr_io_fixture.h"
#include "tests/fault_support.h"

// In the sanitizer build the interposer is preloaded ahead of the sanitizer's runtime,
// which it does not mind.
extern "C" const char* __asan_default_options() { return "verify_asan_link_order=0"; }

namespace adr::testing {
namespace {

bool FileClosedCleanly() {
  int fd = open(kFileName, O_RDONLY);
  bool clean = fd >= 0 && closed_cleanly(fd);
  if (fd >= 0) close(fd);
  return clean;
}

class DurabilityTest : public AdrIoTest {
 protected:
  void TearDown() override {
    unsetenv("ADR_FAIL_SYNC");
    AdrIoTest::TearDown();
  }
};

// The mark goes with the first change and comes back with a close; after an updater was
// killed, opens for input leave it off, and an open for update whose walk passed sets it.
TEST_F(DurabilityTest, CleanMarkFollowsTheUpdateSessions) {
  ASSERT_NO_FATAL_FAILURE(CreateAndOpen());
  EXPECT_TRUE(FileClosedCleanly()) << "open for update, nothing changed yet";
  Write({"name", "", "first", ""});
  EXPECT_FALSE(FileClosedCleanly()) << "after the first change";
  Call(action::kClose);
  EXPECT_TRUE(FileClosedCleanly()) << "after the close";
  auto killed_updater = [] {
    CRequest r;
    return r.Call(action::kOpenInputOutput)[0] == 'S' && r.Call(action::kWrite) == "S00" ? 0 : 1;  // _exit: no close
  };
  ASSERT_EQ("exit 0", DescribeWaitStatus(RunInChild(killed_updater)));
  EXPECT_FALSE(FileClosedCleanly()) << "after the kill";
  for (const char* open : {"02", "03"}) {
    Call(open);
    ASSERT_EQ('S', block[0]) << Reply();
    EXPECT_EQ(open[1] == '3', FileClosedCleanly()) << "open " << open << ", walked";
    Call(action::kClose);
  }
}

TEST_F(DurabilityTest, FailedCloseKeepsTheFileOpenAndWholeUntilACloseSucceeds) {
  ASSERT_NO_FATAL_FAILURE(CreateAndOpen());
  for (const char* c : {"first", "second", "third"}) Write({"name", "", c, ""});
  setenv("ADR_FAIL_SYNC", "1", 1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Call(action::kClose);
    EXPECT_EQ("F 30 Address File-Close: Failed.", Reply());
    EXPECT_EQ('O', io->state().file_state);
  }
  EXPECT_FALSE(FileClosedCleanly());
  // Still open, and whole: it reads and changes as before.
  ReadNumber("00000002");
  EXPECT_EQ("S 00 Address File-Read: Successful file operation.", Reply());
  EXPECT_EQ("second", Field(rec::kFieldC).substr(0, 6));
  Write({"name", "", "fourth", ""});

  unsetenv("ADR_FAIL_SYNC");
  Call(action::kClose);
  EXPECT_EQ("S 00 Address File-Close: Successful file operation.", Reply());
  EXPECT_EQ('C', io->state().file_state);
  EXPECT_TRUE(FileClosedCleanly());
  Call(action::kOpenInput);
  ASSERT_EQ('S', block[0]) << Reply();
  EXPECT_EQ("00000004", Number());
}

}  // namespace
}  // namespace adr::testing
