// The loader's file with one byte changed, on every page at a few places of the page: the
// module and the consistency check never die of a signal, every browse ends, and every copy
// that the module refuses or meets damage in is reported by the check.
#include <adr_io.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstring>
#include <map>
#include <string>

#include "access/adr_io.h"
#include "choice/engine_choice.h"
#include "loader/loader.h"
#include "storage/lmdb/consistency_check.h"
#include "storage/lmdb/lmdb_keyed_file.h"
#include "tests/fault_support.h"
#include "tests/test_support.h"

namespace adr::testing {
namespace {

// What a child saw of one damaged copy; its exit code.
enum Seen {
  kUntouched = 0,  // Opened, browsed to both ends, the check found nothing.
  kCaught,         // The module refused or met damage, and the check reported it.
  kCheckOnly,      // The check reported damage the module did not meet.
  kMissedByCheck,  // The module refused or met damage; the check said "consistent".
  kEndless,        // A browse did not end.
};
const char* const kSeenNames[] = {"untouched", "caught", "check only", "missed by the check",
                                  "endless browse"};

// Open Input, then for every alternate key a pass forward from 0 % and one backward from
// 100 %, each until FC-STATUS is not "S". True when the module refused the file or any
// reply carried a status of class "3"; `endless` when a pass went on past every entry.
bool BrowseMeetsDamage(bool* endless) {
  AdrIo io(make_keyed_file());
  unsigned char block[kFcBlockSize] = {}, record[kAdrRecordSize] = {};
  auto call = [&](const char* action) {
    std::memcpy(block + fc::kAction.offset, action, 2);
    io.call(block, record);
    return block[fc::kFileStatus.offset] == '3';
  };
  if (call(action::kOpenInput) || block[0] != outcome::kSuccess) return true;
  bool damage = false;
  for (const KeySelection& key : kAlternateKeys) {
    for (bool forward : {true, false}) {
      std::memcpy(block + fc::kKey.offset, key.code, 2);
      std::memcpy(block + fc::kPercent.offset, forward ? "000000000" : "100000000", 9);
      damage |= call(action::kStartAtPercent);
      int reads = 0;
      do {
        damage |= call(forward ? "06" : "07");
        if (++reads > 2000) *endless = true;
      } while (block[0] == outcome::kSuccess && !*endless);
    }
  }
  return damage;
}

Seen Examine() {
  bool endless = false;
  const bool met = BrowseMeetsDamage(&endless);
  if (endless) return kEndless;
  const bool reported = !check_keyed_file("PXADR.DAT").ok();
  if (met) return reported ? kCaught : kMissedByCheck;
  return reported ? kCheckOnly : kUntouched;
}

// The damage is made to a cleanly closed file, which a plain open trusts: every open
// here walks the pages.
class DamageSweepTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    setenv("ADR_VERIFY", "full", 1);
  }
  void TearDown() override {
    unsetenv("ADR_VERIFY");
    TempDirTest::TearDown();
  }
};

TEST_F(DamageSweepTest, EveryDamagedCopyEndsAndIsReportedWhereTheModuleMeetsIt) {
  // Every open walks every page, whatever the default.
  setenv("ADR_VERIFY", "full", 1);
  ASSERT_EQ("exit 0", DescribeWaitStatus(RunInChild([] { return run_loader(ADR__IO); })));
  const std::string real = FileBytes("PXADR.DAT");
  constexpr std::size_t kPage = 4096;
  const std::size_t offsets[] = {0, 10, 14, 16, 200, 2000};
  std::map<std::string, int> tally;
  for (std::size_t page = 0; page * kPage < real.size(); ++page) {
    for (std::size_t off : offsets) {
      std::string bytes = real;
      bytes[page * kPage + off] ^= 0x5a;
      WriteBytes("PXADR.DAT", bytes);
      int status = RunInChild([] { return static_cast<int>(Examine()); });
      std::string seen = WIFEXITED(status) && WEXITSTATUS(status) <= kEndless
                             ? kSeenNames[WEXITSTATUS(status)]
                             : DescribeWaitStatus(status);
      ++tally[seen];
      EXPECT_TRUE(seen == "untouched" || seen == "caught" || seen == "check only")
          << "page " << page << " byte " << off << ": " << seen;
    }
  }
  std::printf("damaged copies:");
  for (const auto& [what, n] : tally) std::printf(" %s %d;", what.c_str(), n);
  std::printf("\n");
}

}  // namespace
}  // namespace adr::testing
