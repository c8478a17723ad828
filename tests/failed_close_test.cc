// A close whose flush fails, made to fail below the engine: this program runs with the
// sync interposer preloaded, which fails every msync, fsync and fdatasync while
// ADR_FAIL_SYNC is set.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "storage/lmdb/durability.h"
#include "tests/adr_io_fixture.h"

namespace adr::testing {
namespace {

bool FileClosedCleanly() {
  int fd = open(kFileName, O_RDONLY);
  bool clean = fd >= 0 && closed_cleanly(fd);
  if (fd >= 0) close(fd);
  return clean;
}

class FailedCloseTest : public AdrIoTest {
 protected:
  void TearDown() override {
    unsetenv("ADR_FAIL_SYNC");
    AdrIoTest::TearDown();
  }
};

TEST_F(FailedCloseTest, KeepsTheFileOpenAndWholeUntilACloseSucceeds) {
  ASSERT_NO_FATAL_FAILURE(CreateAndOpen());
  for (const char* c : {"first", "second", "third"}) Write({.a = "name", .c = c});
  setenv("ADR_FAIL_SYNC", "1", 1);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Call("04");
    EXPECT_EQ("F 30 Address File-Close: Failed.", Reply());
    EXPECT_EQ('O', io->state().file_state);
  }
  EXPECT_FALSE(FileClosedCleanly());
  // Still open, and whole: it reads and changes as before.
  ReadNumber("00000002");
  EXPECT_EQ("S 00 Address File-Read: Successful file operation.", Reply());
  EXPECT_EQ("second", Field(rec::kFieldC).substr(0, 6));
  Write({.a = "name", .c = "fourth"});

  unsetenv("ADR_FAIL_SYNC");
  Call("04");
  EXPECT_EQ("S 00 Address File-Close: Successful file operation.", Reply());
  EXPECT_EQ('C', io->state().file_state);
  EXPECT_TRUE(FileClosedCleanly());
  Call("02");
  ASSERT_EQ('S', block[0]) << Reply();
  EXPECT_EQ("00000004", Number());
}

}  // namespace
}  // namespace adr::testing
