// Shared test fixtures: a fresh temporary directory per test, byte strings shown readably.
#ifndef ADR_TESTS_TEST_SUPPORT_H_
#define ADR_TESTS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/file_status.h"
#include "records/layout.h"

namespace adr::testing {

// Shows bytes as text, printable ASCII as it stands and every other byte as \xNN, so that
// a failed comparison of two byte strings shows where they differ.
std::string Visible(const std::uint8_t* data, std::size_t size);
std::string Visible(std::string_view bytes);
// Whether two byte strings (two files' bytes, say) are equal; when not, the message gives
// both sizes, the offset of the first difference and the bytes there in each.
::testing::AssertionResult SameBytes(std::string_view want, std::string_view got);

// The status's two characters, and for a "30" its kind: "30 damage", "30 input-output";
// the kind of every other status follows from its bytes.
std::string Kinded(const FileStatus& s);

// Record number `n` as the file holds it: eight ASCII digits ("00000007").
std::string RecordNumber(int n);
// A record numbered `n`, every other byte a space.
AdrFileRecord Rec(int n);

// The bytes of the file at `path`; empty for a missing file or a directory.
std::string FileBytes(const char* path);
// Makes the file at `path` hold exactly `bytes`.
void WriteBytes(const char* path, const std::string& bytes);
// The names in the working directory, "." and ".." aside: what a program left beside a file.
std::set<std::string> DirectoryNames();
// What a program run by RunProgram did.
struct ProgramRun {
  int exit_status = -1;  // -1 when it did not exit (a signal).
  std::string out, err;
};
// Runs the program at `path` with `args` in the working directory, its standard input
// from `input` (empty by default), and collects its output without leaving files behind.
ProgramRun RunProgram(const char* path, std::vector<std::string> args,
                      const char* input = "/dev/null");

// Takes on a descriptor of its own (held until `*fd` closes) the locks an updater of the
// earlier release, which allowed one updater at a time, takes at its open of the local file
// at `path`: the open byte shared, the update byte exclusive. "00" when it got both, "61".
std::string TakeEarlierUpdaterLocks(const char* path, int* fd);

// Runs each test in a new empty directory under TMPDIR (the module's file name has no
// directory part) and removes it afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string old_cwd_;
};

}  // namespace adr::testing

#endif  // ADR_TESTS_TEST_SUPPORT_H_
