// Shared test fixtures: a fresh temporary directory per test, byte strings shown readably.
#ifndef ADR_TESTS_TEST_SUPPORT_H_
#define ADR_TESTS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace adr::testing {

// Shows bytes as text, printable ASCII as it stands and every other byte as \xNN, so that
// a failed comparison of two byte strings shows where they differ.
std::string Visible(const std::uint8_t* data, std::size_t size);
std::string Visible(std::string_view bytes);

// The bytes of the file at `path`; empty for a missing file or a directory.
std::string FileBytes(const char* path);
// Makes the file at `path` hold exactly `bytes`.
void WriteBytes(const char* path, const std::string& bytes);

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
