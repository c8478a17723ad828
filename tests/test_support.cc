#include "tests/test_support.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "records/visible.h"

namespace adr::testing {

std::string Visible(const std::uint8_t* data, std::size_t size) { return visible(data, size); }

std::string Visible(std::string_view bytes) {
  return Visible(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string FileBytes(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return "";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const char* path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void TempDirTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "adr-test-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
  old_cwd_ = std::filesystem::current_path().string();
  std::filesystem::current_path(dir_);
}

void TempDirTest::TearDown() {
  std::filesystem::current_path(old_cwd_);
  std::error_code ignored;  // A leftover directory is harmless.
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace adr::testing
