#include "reload/own_listing.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace adr {
namespace {

// The entries of a folder of /proc whose names are all digits.
std::vector<std::string> Numbered(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
      names.push_back(name);
  }
  closedir(dir);
  return names;
}

std::string LinkText(const std::string& path) {
  char buf[256];
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// A file of /proc as NUL-separated words (cmdline, environ).
std::vector<std::string> Words(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> words;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\0', at);
    words.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return words;
}

bool SameFile(const struct stat& a, const std::string& path) {
  struct stat b;
  return stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file adr-dump's command line names: its -f or --file, else its default.
std::string DumpedPath(const std::vector<std::string>& args) {
  std::string path = "PXADR.DAT";
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "-f" || a == "--file") && i + 1 < args.size()) {
      path = args[++i];
    } else if (a.rfind("--file=", 0) == 0) {
      path = a.substr(7);
    } else if (a.rfind("-f", 0) == 0 && a.size() > 2 && a[1] == 'f') {
      path = a.substr(2);
    }
  }
  return path;
}

// Whether process `pid`, which holds the pipe, is adr-dump listing the target.
bool ListsTarget(const std::string& pid, const struct stat& target, bool target_exists,
                 const std::string& database) {
  const std::string proc = "/proc/" + pid;
  const std::string exe = LinkText(proc + "/exe");
  const std::size_t slash = exe.rfind('/');
  if (exe.compare(slash == std::string::npos ? 0 : slash + 1, 8, "adr-dump") != 0) return false;
  std::string its_database;
  for (const std::string& v : Words(proc + "/environ"))
    if (v.rfind("ADR_DATABASE=", 0) == 0) its_database = v.substr(13);
  if (its_database != database) return false;
  if (!database.empty()) return true;
  if (!target_exists) return false;
  // By the name it lists, not by its descriptors: a descriptor of the file it inherited
  // from its parent (a caller that has the file open) does not make it a listing of it.
  // A process caught inside its exec shows the new program before its arguments: an empty
  // command line is read again until they are there (or it is gone), never taken for a
  // listing of the default file.
  std::vector<std::string> args = Words(proc + "/cmdline");
  for (int tries = 0; args.empty() && tries < 100; ++tries) {
    usleep(1000);
    args = Words(proc + "/cmdline");
  }
  if (args.empty()) return false;
  const std::string path = DumpedPath(args);
  return SameFile(target, path[0] == '/' ? path : proc + "/cwd/" + path);
}

}  // namespace

bool input_lists_own_target(int fd, const std::string& target, const std::string& database) {
  struct stat in;
  if (fstat(fd, &in) != 0 || !S_ISFIFO(in.st_mode)) return false;
  const std::string pipe = "pipe:[" + std::to_string(in.st_ino) + "]";
  struct stat file;
  const bool exists = stat(target.c_str(), &file) == 0;
  const std::string self = std::to_string(getpid());
  for (const std::string& pid : Numbered("/proc")) {
    if (pid == self) continue;
    for (const std::string& its : Numbered("/proc/" + pid + "/fd")) {
      if (LinkText("/proc/" + pid + "/fd/" + its) != pipe) continue;
      if (ListsTarget(pid, file, exists, database)) return true;
      break;
    }
  }
  return false;
}

}  // namespace adr
