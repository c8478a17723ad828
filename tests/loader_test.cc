// The loader's requests and the file it builds.
#include "loader/loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/adr_io_fixture.h"

namespace adr::testing {
namespace {

// Checks which requests the loader sends, in what order, and what file results from them.
// RunLoader points these two globals at a module and at the test's list, because run_loader takes
// a plain callback with no room for context; RecordingCall then notes each request and passes it
// on to that module. The tests read the file back through the fixture's own io, or start the built
// program instead. Both pointers must be set before the callback runs.
AdrIo* g_module = nullptr;
std::vector<std::string>* g_actions = nullptr;

int RecordingCall(unsigned char* block, unsigned char* record) {
  // The two action characters are copied before the call, so the list holds the request as sent
  // even though the module answers in the same block.
  g_actions->emplace_back(reinterpret_cast<char*>(block) + fc::kAction.offset, 2);
  g_module->call(block, record);
  return 0;
}

class LoaderTest : public AdrIoTest {
 protected:
  // The module lives only for this call, so g_module must not be used after it returns. The list
  // is not emptied here: a second run in one test would append to it.
  int RunLoader() {
    AdrIo module{make_keyed_file()};
    g_module = &module;
    g_actions = &actions;
    return run_loader(RecordingCall);
  }
  std::vector<std::string> actions;
};

std::string Letters(int n) {  // Record n carries n - 1 in base 5 with digits A to E.
  std::string s(4, 'A');
  // Fills from the right, lowest digit first: n = 39 gives v = 38 = 1*25 + 2*5 + 3, hence "ABCD".
  for (int i = 3, v = n - 1; i >= 0; --i, v /= 5) s[i] = static_cast<char>('A' + v % 5);
  return s;
}

TEST_F(LoaderTest, SendsSixHundredTwentyNineRequestsInOrder) {
  EXPECT_EQ(0, RunLoader());
  ASSERT_EQ(629u, actions.size());
  EXPECT_EQ((std::vector<std::string>{"01", "04", "03"}),
            std::vector<std::string>(actions.begin(), actions.begin() + 3));
  // Indexes 3 to 627 are the 625 writes, one for each four-letter code (5^4); the close follows at
  // 628.
  for (std::size_t i = 3; i < 628; ++i) ASSERT_EQ("09", actions[i]) << i;
  EXPECT_EQ("04", actions.back());
}

TEST_F(LoaderTest, BuildsTheEntriesAAAAToEEEE) {
  RunLoader();
  Call(action::kOpenInput);
  ASSERT_EQ('S', block[0]) << Reply();
  EXPECT_EQ("00000625", Visible(io->state().last_number.data(), 8));
  // 1, 2, 6 and 126 give AAAA, AAAB, AABA and BAAA, so a carry into the wrong place shows; 625 is
  // the last code, EEEE.
  for (int n : {1, 2, 6, 126, 625, 28}) {
    char number[9];
    std::snprintf(number, sizeof number, "%08d", n);
    ReadNumber(number);
    ASSERT_EQ('S', block[0]) << number;
    const std::string code = Letters(n) + "    ";
    EXPECT_EQ(code + std::string(7, ' '), Field(rec::kFieldA)) << n;
    EXPECT_EQ(code + "  ", Field(rec::kFieldB));
    EXPECT_EQ(code + std::string(17, ' '), Field(rec::kFieldC));
    EXPECT_EQ(code + std::string(17, ' '), Field(rec::kFieldD));
    // This field has room for three letters, so five records in a row share a value: 1 to 5 all
    // hold "AAA".
    EXPECT_EQ(code.substr(0, 3), Field(rec::kFieldE));
    EXPECT_EQ(code + std::string(22, ' '), Field(rec::kFieldG));
    EXPECT_EQ(code + std::string(22, ' '), Field(rec::kFieldH));
    EXPECT_EQ(code + std::string(7, ' '), Field(rec::kFieldI));
    EXPECT_EQ(code + std::string(132, ' '), Field(rec::kFieldK));
    // Fields F and J carry the 0xFF bytes the open for input-output left in the record.
    EXPECT_EQ(Visible(std::string(9, '\xFF')), Field(rec::kFieldF));
    EXPECT_EQ(Visible(std::string(10, '\xFF')), Field(rec::kFieldJ));
  }
  ReadNumber("00000039");
  EXPECT_EQ("ABCD", Field(rec::kFieldA).substr(0, 4));
  EXPECT_EQ("ABC", Field(rec::kFieldE));
}

TEST_F(LoaderTest, FailedCreateStillSendsEveryWriteAndTheClose) {
  ASSERT_EQ(0, mkdir("PXADR.DAT", 0755));  // A directory cannot be created as the file.
  EXPECT_EQ(1, RunLoader());
  // Two fewer than the 629 of a good run: the close and the open for input-output after the create
  // are left out.
  ASSERT_EQ(627u, actions.size());
  EXPECT_EQ("01", actions.front());
  EXPECT_EQ("09", actions[1]);
  EXPECT_EQ("09", actions[625]);
  EXPECT_EQ("04", actions.back());
}

TEST_F(LoaderTest, ProgramBuildsTheFileAndPrintsNothing) {
  ProgramRun run = RunProgram(ADR_LOAD_PATH, {});
  EXPECT_EQ(0, run.exit_status);
  EXPECT_EQ("", run.out + run.err);
  Call(action::kOpenInput);
  EXPECT_EQ("00000625", Visible(io->state().last_number.data(), 8));
}

// Any argument makes the program print and leave: the file it would build, there or not,
// is not touched.
TEST_F(LoaderTest, ArgumentsOnlyPrintAndLeaveTheFileAlone) {
  const std::string usage = "Usage: adr-load [-h | --help | --version]\n";
  struct Case {
    std::vector<std::string> args;
    int exit_status;
    std::string out, err_start;
  };
  const Case cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"--version"}, 0, "adr-load " ADR_VERSION "\n", ""},
      {{"-h"}, 0, usage, ""},
      {{"-x"}, 2, "", "adr-load: unknown argument '-x'\n" + usage},
      {{"PXADR.DAT"}, 2, "", "adr-load: unknown argument 'PXADR.DAT'\n" + usage},
      {{"--help", "--version"}, 2, "", "adr-load: one argument at most, -h, --help or --version\n"},
  };
  // The pass without a file must come first, since the file made in the second pass stays.
  for (bool file_there : {false, true}) {
    if (file_there) {
      ASSERT_EQ(0, RunProgram(ADR_LOAD_PATH, {}).exit_status);
      Call(action::kOpenInputOutput);
      // This write takes number 626, one past the loader's last, so a rebuild would show at the
      // end as 625.
      Write({"kept", "", "", ""});
      Call(action::kClose);
    }
    struct stat before {};
    const bool existed = stat(kFileName, &before) == 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      ProgramRun run = RunProgram(ADR_LOAD_PATH, c.args);
      EXPECT_EQ(c.exit_status, run.exit_status);
      // Both outputs are compared by their start only; the next check adds that an expected empty
      // output is really empty.
      EXPECT_EQ(0u, run.out.find(c.out)) << run.out;
      EXPECT_EQ(c.out.empty(), run.out.empty());
      EXPECT_EQ(0u, run.err.find(c.err_start)) << run.err;
      struct stat after {};
      ASSERT_EQ(existed, stat(kFileName, &after) == 0);
      // A new inode would betray a file replaced by another of equal size. With no file, both
      // structs keep their zeros and the comparisons hold.
      EXPECT_EQ(before.st_ino, after.st_ino);
      EXPECT_EQ(before.st_size, after.st_size);
      EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    }
  }
  Call(action::kOpenInput);
  EXPECT_EQ("00000626", Visible(io->state().last_number.data(), 8));
}

}  // namespace
}  // namespace adr::testing
