// An open that loses a race with a Create elsewhere: the Create renames its new file over
// the name after the open has found the earlier file and before the open locks it. The
// race is made certain here by doing the rename inside the open's first lock: this
// program's fcntl() comes before the C library's.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>

#include <functional>
#include <utility>

#include "tests/adr_io_fixture.h"

namespace {
std::function<void()> g_before_next_lock;
}  // namespace

extern "C" int fcntl(int fd, int cmd, ...) {
  static auto* real = reinterpret_cast<int (*)(int, int, ...)>(dlsym(RTLD_NEXT, "fcntl"));
  va_list args;
  va_start(args, cmd);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (cmd == F_OFD_SETLK && g_before_next_lock) std::exchange(g_before_next_lock, nullptr)();
  return real(fd, cmd, arg);
}

namespace adr::testing {
namespace {

using OpenRaceTest = AdrIoTest;

// The open goes on to the file the name leads to once it holds its lock: the new file,
// with its entry, and not the one renamed away (which would answer "30" at best).
TEST_F(OpenRaceTest, OpenAfterARenameOverTheNameHoldsTheNewFile) {
  StoreDirectly(OpenMode::kOutput, "00000007");  // The new file, made aside.
  ASSERT_EQ(0, rename(kFileName, "new"));
  for (OpenMode mode : {OpenMode::kInput, OpenMode::kInputOutput}) {
    SCOPED_TRACE(mode == OpenMode::kInput ? "input" : "input-output");
    StoreDirectly(OpenMode::kOutput, "00000001");  // The earlier file.
    ASSERT_EQ(0, link("new", "new.link"));
    g_before_next_lock = [] { ASSERT_EQ(0, rename("new.link", kFileName)); };
    LmdbKeyedFile file;
    ASSERT_EQ("00", file.open(kFileName, mode).ToString());
    AdrFileRecord area{};
    std::memcpy(area.data(), "00000007", 8);
    EXPECT_EQ("00", file.read(area).ToString());
    EXPECT_EQ("00", file.close().ToString());
  }
}

}  // namespace
}  // namespace adr::testing
