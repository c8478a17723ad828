/*
 * Gives each benchmark its data file, building it only when needed. Under one base folder, each
 * shape or kind and count gets a directory, and an empty file named complete, written last, marks
 * it as whole. A lookup goes through a static map first, then the stamp on disk, then a build. The
 * file is read once into the page cache before its path is handed out. A failed build ends the
 * process.
 */
#include "bench/bench_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <utility>

#include "access/adr_io.h"
#include "storage/lmdb/lmdb_keyed_file.h"

namespace adr::bench {
namespace {

namespace fs = std::filesystem;

struct Base {
  std::string dir;
  bool keep = false;
  Base() {
    if (const char* d = std::getenv("ADR_BENCH_DIR"); d != nullptr && *d != 0) {
      dir = d;
      keep = true;
      fs::create_directories(dir);
    } else {
      // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
      // not a literal.
      char pattern[] = "/tmp/adr-bench-XXXXXX";
      if (mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        std::exit(2);
      }
      dir = pattern;
    }
  }
  ~Base() {
    std::error_code ignored;  // Removing a temporary directory at exit: nothing to report.
    if (!keep) fs::remove_all(dir, ignored);
  }
};

// Made on first use and destroyed at normal exit, std::exit included, so a failed build also
// removes the temporary folder.
Base& base() {
  static Base b;
  return b;
}

// Requests takes a plain function, which can't carry an object, so BuilderCall finds its AdrIo
// here. Set only while file_dir runs a load.
AdrIo* g_builder = nullptr;
int BuilderCall(unsigned char* block, unsigned char* record) {
  g_builder->call(block, record);
  return 0;
}

std::string name(Shape shape, std::uint64_t count) {
  return (shape == Shape::kLoader ? "loader-" : "varied-") + std::to_string(count);
}

}  // namespace

void warm(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  static char buffer[1 << 20];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
  close(fd);
}

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(625)->Arg(100'000)->Arg(1'000'000); }
void WriteSizes(benchmark::internal::Benchmark* b) {
  b->Arg(625)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Iterations(2000);
}

void enter(const std::string& dir) {
  if (chdir(dir.c_str()) != 0) {
    std::perror(dir.c_str());
    std::exit(2);
  }
}

const std::string& file_dir(Shape shape, std::uint64_t count) {
  static std::map<std::pair<Shape, std::uint64_t>, std::string> built;
  // The empty string goes in first and is filled in at the end. Map entries don't move, so the
  // returned reference stays valid as others are added.
  auto [it, fresh] = built.try_emplace({shape, count});
  if (!fresh) return it->second;
  const std::string dir = base().dir + "/" + name(shape, count);
  const std::string stamp = dir + "/complete";
  // A directory without the stamp is left from a build that didn't finish, and is rebuilt from
  // nothing.
  if (!fs::exists(stamp)) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    enter(dir);
    std::fprintf(stderr, "building %s ...\n", dir.c_str());
    AdrIo builder{make_lmdb_keyed_file()};
    g_builder = &builder;
    Requests r{BuilderCall};
    if (!load(r, shape, count)) {
      // The precision stops the print after 80 characters even where no zero byte ends the text.
      std::fprintf(stderr, "building %s failed: %.80s\n", dir.c_str(),
                   reinterpret_cast<const char*>(r.block) + 1);
      std::exit(2);
    }
    g_builder = nullptr;
    std::FILE* f = std::fopen(stamp.c_str(), "w");
    if (f != nullptr) std::fclose(f);
  }
  warm(dir + "/" + kFileName);
  it->second = dir;
  return it->second;
}

// The build function is not part of the key: a second call with the same kind and count gets the
// first one's file.
const std::string& other_file(const std::string& kind, std::uint64_t count, Build build) {
  static std::map<std::pair<std::string, std::uint64_t>, std::string> built;
  auto [it, fresh] = built.try_emplace({kind, count});
  if (!fresh) return it->second;
  const std::string dir = base().dir + "/" + kind + "-" + std::to_string(count);
  const std::string path = dir + "/file", stamp = dir + "/complete";
  if (!fs::exists(stamp)) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::fprintf(stderr, "building %s ...\n", path.c_str());
    if (!build(path, count)) {
      std::fprintf(stderr, "building %s failed\n", path.c_str());
      std::exit(2);
    }
    std::FILE* f = std::fopen(stamp.c_str(), "w");
    if (f != nullptr) std::fclose(f);
  }
  warm(path);
  it->second = path;
  return it->second;
}

std::string empty_dir(const std::string& name) {
  const std::string dir = base().dir + "/" + name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Copies again on each call, unlike file_dir. The map only gives the returned string a lasting
// address.
const std::string& copy_dir(Shape shape, std::uint64_t count) {
  static std::map<std::pair<Shape, std::uint64_t>, std::string> copies;
  const std::string& from = file_dir(shape, count);
  std::string& dir = copies[{shape, count}];
  dir = base().dir + "/copy-" + name(shape, count);
  fs::create_directories(dir);
  copy_to_disk(from + "/" + kFileName, dir + "/" + kFileName);
  return dir;
}

}  // namespace adr::bench
