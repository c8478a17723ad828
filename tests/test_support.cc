/*
 * Shared helpers for the tests: readable forms of bytes and statuses, whole-file reads and writes,
 * locks taken as another updater would, and child programs run with their output captured.
 * TempDirTest makes a fresh directory the current one for each test, so relative paths and
 * DirectoryNames refer to that directory alone.
 */
#include "tests/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "records/visible.h"

namespace adr::testing {

std::string Visible(const std::uint8_t* data, std::size_t size) { return visible(data, size); }

std::string Visible(std::string_view bytes) {
  return Visible(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::string TakeEarlierUpdaterLocks(const char* path, int* fd) {
  *fd = open(path, O_RDWR | O_CLOEXEC);
  // Zeroed because open file description locks require l_pid to be 0; it also makes l_start count
  // from the beginning of the file.
  struct flock open_byte = {}, update_byte = {};
  open_byte.l_type = F_RDLCK;
  open_byte.l_start = 0;
  open_byte.l_len = 1;
  update_byte.l_type = F_WRLCK;
  update_byte.l_start = 1;
  update_byte.l_len = 1;
  // The locks belong to this open file description, so they conflict even with other descriptors
  // in the same process. They last until the caller closes *fd, which is also needed after "61" if
  // the file was opened.
  const bool taken = *fd >= 0 && fcntl(*fd, F_OFD_SETLK, &open_byte) == 0 &&
                     fcntl(*fd, F_OFD_SETLK, &update_byte) == 0;
  return taken ? "00" : "61";
}

std::string Kinded(const FileStatus& s) {
  // Damage and input-output errors share one status, so the kind is added to tell them apart.
  if (s != FileStatus::IoError()) return s.ToString();
  return s.ToString() + (s.is_damage() ? " damage" : " input-output");
}

::testing::AssertionResult SameBytes(std::string_view want, std::string_view got) {
  if (want == got) return ::testing::AssertionSuccess();
  const std::size_t common = std::min(want.size(), got.size());
  // When one string begins the other, the scan stops at the shorter length: "abc" against "abcd"
  // differs at 3.
  std::size_t at = 0;
  while (at < common && want[at] == got[at]) ++at;
  // Up to 8 bytes of context come first: a difference at 20 shows offsets 12 to 51. The test for
  // less than 8 keeps the unsigned subtraction from wrapping.
  const std::size_t from = at < 8 ? 0 : at - 8;
  return ::testing::AssertionFailure()
         << want.size() << " bytes wanted, " << got.size() << " got; first difference at " << at
         << ":\n  want " << Visible(want.substr(from, 40)) << "\n  got  "
         << Visible(got.substr(from, 40)) << "\n  (from offset " << from << ")";
}

std::string RecordNumber(int n) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08d", n);
  return std::string(digits, 8);
}

AdrFileRecord Rec(int n) {
  AdrFileRecord r;
  r.fill(' ');
  std::memcpy(r.data(), RecordNumber(n).data(), rec::kNumber.length);
  return r;
}

std::string FileBytes(const char* path) {
  struct stat st;
  // A missing path and a directory both give the same answer as an empty file.
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return "";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const char* path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::set<std::string> DirectoryNames() {
  std::set<std::string> names;
  DIR* d = opendir(".");
  for (dirent* e; d != nullptr && (e = readdir(d)) != nullptr;)
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
  if (d != nullptr) closedir(d);
  return names;
}

namespace {

std::string ReadBack(FILE* f) {
  std::string text;
  // The child wrote through a shared file offset, which now stands at the end of its output.
  std::rewind(f);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

}  // namespace

ProgramRun RunProgram(const char* path, std::vector<std::string> args, const char* input) {
  // Files, unlike pipes, cannot fill up and block the child while the parent waits for it to exit.
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  if (out == nullptr || err == nullptr) std::abort();
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) {
    std::vector<char*> argv = {const_cast<char*>(path)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in = open(input, O_RDONLY);
    dup2(in, 0);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    execv(path, argv.data());
    // Reached when execv fails; _exit keeps the child from running the test program's exit
    // handlers.
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ProgramRun run;
  // A child ended by a signal has no exit status and reports -1.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = ReadBack(out);
  run.err = ReadBack(err);
  return run;
}

void TempDirTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "adr-test-XXXXXX").string();
  // mkdtemp replaces the X's in `pattern` itself, which then holds the real name.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
  old_cwd_ = std::filesystem::current_path().string();
  std::filesystem::current_path(dir_);
}

void TempDirTest::TearDown() {
  // Leave the directory before removing it, so the next test does not start in a deleted one.
  std::filesystem::current_path(old_cwd_);
  std::error_code ignored;  // A leftover directory is harmless.
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace adr::testing
