// The loader's requests and the file it builds.
#include "loader/loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/adr_io_fixture.h"

namespace adr::testing {
namespace {

AdrIo* g_module = nullptr;
std::vector<std::string>* g_actions = nullptr;

int RecordingCall(unsigned char* block, unsigned char* record) {
  g_actions->emplace_back(reinterpret_cast<char*>(block) + fc::kAction.offset, 2);
  g_module->call(block, record);
  return 0;
}

class LoaderTest : public AdrIoTest {
 protected:
  int RunLoader() {
    AdrIo module{make_lmdb_keyed_file()};
    g_module = &module;
    g_actions = &actions;
    return run_loader(RecordingCall);
  }
  std::vector<std::string> actions;
};

std::string Letters(int n) {  // Record n carries n - 1 in base 5 with digits A to E.
  std::string s(4, 'A');
  for (int i = 3, v = n - 1; i >= 0; --i, v /= 5) s[i] = static_cast<char>('A' + v % 5);
  return s;
}

TEST_F(LoaderTest, SendsSixHundredTwentyNineRequestsInOrder) {
  EXPECT_EQ(0, RunLoader());
  ASSERT_EQ(629u, actions.size());
  EXPECT_EQ((std::vector<std::string>{"01", "04", "03"}),
            std::vector<std::string>(actions.begin(), actions.begin() + 3));
  for (std::size_t i = 3; i < 628; ++i) ASSERT_EQ("09", actions[i]) << i;
  EXPECT_EQ("04", actions.back());
}

TEST_F(LoaderTest, BuildsTheEntriesAAAAToEEEE) {
  RunLoader();
  Call("02");
  ASSERT_EQ('S', block[0]) << Reply();
  EXPECT_EQ("00000625", Visible(io->state().last_number.data(), 8));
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
  ASSERT_EQ(627u, actions.size());
  EXPECT_EQ("01", actions.front());
  EXPECT_EQ("09", actions[1]);
  EXPECT_EQ("09", actions[625]);
  EXPECT_EQ("04", actions.back());
}

TEST_F(LoaderTest, ProgramBuildsTheFileAndPrintsNothing) {
  int out[2];
  ASSERT_EQ(0, pipe(out));
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    execl(ADR_LOAD_PATH, "adr-load", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char buffer[64];
  ssize_t printed = read(out[0], buffer, sizeof buffer);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(0, printed);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  Call("02");
  EXPECT_EQ("00000625", Visible(io->state().last_number.data(), 8));
}

}  // namespace
}  // namespace adr::testing
