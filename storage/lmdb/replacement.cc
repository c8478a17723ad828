// Create's replacement of the file: the new file is made whole beside it (new_file_name),
// locked, and renamed over the name with its first change (the end marker), after syncing
// it; a symbolic link is followed, so that it stays a link. The earlier file stays locked
// until then, so other processes meet "61" throughout, and a kill at any moment leaves the
// earlier file or a complete new one.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>

#include "storage/lmdb/lmdb_impl.h"
#include "storage/lmdb/reason.h"

namespace adr {

namespace {

bool OwnRegularFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == geteuid(); }

// The name beside `target` that the new file is made under: `target` + ".new" where it is
// free or a file of this user's (a leftover of a killed Create, reused), else a fresh
// `target` + ".new-XXXXXX", made here exclusively. Another user's file is left alone.
std::string NewFileName(const std::string& target) {
  const std::string usual = target + ".new";
  struct stat st;
  if (lstat(usual.c_str(), &st) != 0 ? errno == ENOENT : OwnRegularFile(st)) return usual;
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = usual + "-";
    for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) break;
  }
  return usual;  // Its open then says why nothing can be made.
}

// Removes this user's leftovers of killed Creates beside `target` (`target` + ".new-" and
// six letters) that no live Create holds, except `keep`.
void RemoveLeftovers(const std::string& target, const std::string& keep) {
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string prefix =
      (slash == std::string::npos ? target : target.substr(slash + 1)) + ".new-";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  for (const dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
    const std::string base = e->d_name;
    const std::string name = (slash == std::string::npos ? "" : folder) + base;
    if (base.size() != prefix.size() + 6 || base.compare(0, prefix.size(), prefix) != 0 ||
        name == keep)
      continue;
    const int fd = ::open(name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0) continue;
    // A live Create holds its new file's open byte: only a dead one's can be taken.
    if (fstat(fd, &st) == 0 && OwnRegularFile(st) && lock_file(fd, Sharing::kCreate).ok() &&
        still_named(name.c_str(), st))
      unlink(name.c_str());
    ::close(fd);
  }
  closedir(dir);
}

}  // namespace

// The new file is locked before the file it replaces, as every Create does. A kill leaves
// the earlier file whole until the rename, and at most this one file beside it, which the
// next Create of the same user reuses or removes.
FileStatus LmdbKeyedFile::Impl::HoldReplacement(const char* path, struct stat* st) {
  std::string refused;
  target_ = link_target(path, &refused);
  if (!refused.empty()) return FileStatus::Denied(refused + ": not followed");
  temp_ = NewFileName(target_);
  FileStatus status = file_.Hold(temp_.c_str(), OpenMode::kOutput, Sharing::kCreate, this, st);
  if (status.ok() && st->st_uid != geteuid())  // Made by another user since the look.
    status = FileStatus::InUse(temp_ + " is another user's file");
  if (!status.ok()) {
    file_.LetGo();
    return status;
  }
  RemoveLeftovers(target_, temp_);
  replacing_ = true;
  struct stat earlier;
  status =
      replaced_.Hold(target_.c_str(), OpenMode::kInputOutput, Sharing::kCreate, this, &earlier);
  if (status == FileStatus::Missing()) {
    status = FileStatus::Ok();  // Nothing to replace.
  } else if (status == FileStatus::Foreign()) {
    status = FileStatus::Denied("a folder or a device stands where the file should be");
  } else if (status.ok()) {
    keep_owner_and_mode(file_.fd(), earlier);
  }
  // Only now that both are ours alone may the new file be emptied.
  if (status.ok() && ftruncate(file_.fd(), 0) != 0) status = io_error("ftruncate", errno);
  if (status.ok() && fstat(file_.fd(), st) != 0) status = io_error("fstat", errno);
  if (!status.ok()) Discard();
  return status;
}

// Made whole on disk before it takes the name, so that the name never stands for a file
// half written, not even after a power loss; then the earlier file is let go.
FileStatus LmdbKeyedFile::Impl::Publish() {
  if (int rc = mdb_env_sync(env_, 1); rc != 0) return io_error("mdb_env_sync", rc);
  if (rename(temp_.c_str(), target_.c_str()) != 0) return io_error("rename", errno);
  const std::size_t slash = target_.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target_.substr(0, slash + 1);
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)!fsync(dir);  // The rename on disk too; the file is whole either way.
    ::close(dir);
  }
  replaced_.LetGo();
  replacing_ = false;
  return FileStatus::Ok();
}

}  // namespace adr
