// Create's replacement of the file: the new file is made whole beside it, under the name
// plus ".new", locked, and renamed over the name with its first change (the end marker),
// after syncing it; a symbolic link is followed, so that it stays a link. The earlier file
// stays locked until then, so other processes meet "61" throughout, and a kill at any
// moment leaves the earlier file or a complete new one.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "storage/lmdb/lmdb_impl.h"
#include "storage/lmdb/reason.h"

namespace adr {

// The new file is `target_` + ".new", locked before the file it replaces, as every Create
// does, so two Creates meet at the first lock. A kill leaves the earlier file whole
// until the rename, and at most this one file beside it, which the next Create reuses.
FileStatus LmdbKeyedFile::Impl::HoldReplacement(const char* path, struct stat* st) {
  target_ = link_target(path);
  temp_ = target_ + ".new";
  FileStatus status = file_.Hold(temp_.c_str(), OpenMode::kOutput, Sharing::kCreate, this, st);
  if (!status.ok()) return status;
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
