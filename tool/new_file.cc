/*
 * Decides whether an open or examined file is one that a Create of the target would use as its new
 * file. The target's links are resolved first, then the fixed name is tried, then the folder is
 * scanned for suffixed names; files are matched by device and inode, so spelling doesn't matter.
 */
#include "tool/new_file.h"

#include <dirent.h>
#include <unistd.h>

#include <string>

namespace adr {
namespace {

// The name a chain of symbolic links at `path` ends in, as a Create follows it.
std::string FollowLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    // The spare byte exposes truncation: a completely filled buffer means the link text outgrew
    // the size lstat gave.
    std::string to(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = readlink(path.c_str(), to.data(), to.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= to.size()) break;  // Changed meanwhile.
    to.resize(static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    // A relative target starts from the link's own folder: "d/A" pointing to "B" becomes "d/B".
    path = to.front() == '/' || slash == std::string::npos ? to : path.substr(0, slash + 1) + to;
  }
  return path;
}

bool Same(const struct stat& file, const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino;
}

}  // namespace

bool is_new_file_of(const struct stat& file, const std::string& target) {
  const std::string name = FollowLinks(target);
  if (Same(file, name + ".new")) return true;
  const std::size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  const std::string fresh = name.substr(folder.size()) + ".new-";
  DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  for (const dirent* e = readdir(dir); e != nullptr && !found; e = readdir(dir)) {
    const std::string base = e->d_name;
    // For "A.new-", only 12-character names with that prefix reach the stat call.
    found = base.size() == fresh.size() + 6 && base.compare(0, fresh.size(), fresh) == 0 &&
            Same(file, folder + base);
  }
  closedir(dir);
  return found;
}

}  // namespace adr
