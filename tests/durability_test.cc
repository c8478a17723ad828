// The clean mark through the lifecycle, and a close whose flush fails, made to fail below
// the engine: this program runs with the sync interposer preloaded, which fails every
// msync, fsync and fdatasync while ADR_FAIL_SYNC is set.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "storage/lmdb/durability.h"
#include "tests/adr_io_fixture.h"
#include "tests/fault_support.h"
#include "tests/test_support.h"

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

bool StampMatches() {
  int fd = open(kFileName, O_RDONLY);
  bool matches = fd >= 0 && close_stamp_matches(kFileName, fd);
  if (fd >= 0) close(fd);
  return matches;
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
    return r.Call(action::kOpenInputOutput)[0] == 'S' && r.Call(action::kWrite) == "S00"
               ? 0
               : 1;  // _exit: no close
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

// The close stamp's bytes: the magic, six big-endian numbers, the CRC-32C of them.
TEST(CloseStampTest, LayoutIsFixed) {
  struct stat st = {};
  st.st_dev = 0x0102;
  st.st_ino = 0x030405;
  st.st_size = 0x1000;
  st.st_mtim = {2, 5};
  st.st_ctim = {3, 7};
  const auto stamp = encode_close_stamp(st, 0x0809);
  const std::string bytes(stamp.begin(), stamp.end());
  EXPECT_EQ(std::string("ADRCLOSE") + std::string(6, '\0') + "\x01\x02" + std::string(5, '\0') +
                "\x03\x04\x05" + std::string(6, '\0') + "\x10" + std::string(1, '\0') +
                std::string("\x00\x00\x00\x00\x77\x35\x94\x05", 8) +
                std::string("\x00\x00\x00\x00\xb2\xd0\x5e\x07", 8) + std::string(6, '\0') +
                "\x08\x09",
            bytes.substr(0, 56));
  EXPECT_EQ(kCloseStampSize, bytes.size());
}

// A clean close leaves a stamp that matches the file; anything that writes the file or
// its metadata afterwards, or the stamp's loss, makes it not match, and the next open walk.
// A small file's Close does not wait for the clock: its stamp is trusted only once a walk
// after the clock's next tick has stamped it again.
TEST_F(DurabilityTest, CloseStampMatchesOnlyTheFileAsItsCloseLeftIt) {
  ASSERT_NO_FATAL_FAILURE(CreateAndOpen());
  Write({"name", "", "first", ""});
  Call(action::kClose);
  auto stamp_again_a_tick_later = [this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Call(action::kOpenInput);  // Walks, and stamps the file again.
    Call(action::kClose);
  };
  stamp_again_a_tick_later();
  EXPECT_TRUE(StampMatches());
  const struct {
    const char* name;
    void (*change)();
  } changes[] = {
      {"chmod", [] { ASSERT_EQ(0, chmod(kFileName, 0600)); }},
      {"a write of the same bytes",
       [] {
         const std::string bytes = FileBytes(kFileName);
         WriteBytes(kFileName, bytes);
       }},
      {"the stamp removed", [] { ASSERT_EQ(0, unlink("PXADR.DAT-closed")); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    Call(action::kOpenInputOutput);
    Call(action::kClose);
    stamp_again_a_tick_later();
    ASSERT_TRUE(StampMatches()) << "a walk stamps the file again";
    c.change();
    EXPECT_FALSE(StampMatches());
    EXPECT_TRUE(FileClosedCleanly()) << "the clean mark alone is no longer trusted";
  }
}

}  // namespace
}  // namespace adr::testing
