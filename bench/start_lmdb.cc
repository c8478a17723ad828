// A program linking only LMDB and the C++ runtime, doing as little: the floor that the
// start of a caller of libadrio.so is measured against.
#include <lmdb.h>

#include <string>

int main() {
  const std::string version = mdb_version(nullptr, nullptr, nullptr);
  return version.empty() ? 1 : 0;
}
