#include "dump/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace adr {
namespace {

std::string Folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string Base(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the symbolic link `path` (lstat `link`) may have been put there by someone this
// user does not trust: another user's, not its folder owner's, in a folder its group or
// others may write (the kernel's rule for sticky folders, applied to every shared one).
bool PlantedLink(const std::string& path, const struct stat& link) {
  struct stat dir;
  return link.st_uid != geteuid() &&
         (stat(Folder(path).c_str(), &dir) != 0 ||
          (link.st_uid != dir.st_uid && (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0));
}

// The name a chain of symbolic links at `path` ends in, whether or not that name exists.
// With `planted`, a planted link (PlantedLink) is not followed and is named there.
std::string FollowLinks(std::string path, std::string* planted = nullptr) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (planted != nullptr && PlantedLink(path, st)) {
      *planted = path;
      break;
    }
    char link[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) break;
    const std::string to(link, static_cast<std::size_t>(n));
    path = to[0] == '/' || path.find('/') == std::string::npos ? to : Folder(path) + "/" + to;
  }
  return path;
}

// One name for one place, however it is spelt: its folder made absolute, links followed.
std::string CanonicalName(const std::string& path) {
  const std::string followed = FollowLinks(path);
  char folder[PATH_MAX];
  if (realpath(Folder(followed).c_str(), folder) == nullptr) return followed;
  return std::string(folder) + "/" + Base(followed);
}

std::string SystemReason(const char* call) {
  return std::string(call) + ": " + std::strerror(errno);
}

// The mode a new file gets from open(2): 0666 less the umask.
mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

}  // namespace

std::string output_conflict(const std::string& output, const std::string& input) {
  const std::string file = FollowLinks(input);
  const struct {
    std::string name;
    const char* what;
  } guarded[] = {
      {file, "the address file it reads"},
      {file + "-lock", "the reader table of the address file it reads"},
      {input + "-lock", "the reader table of the address file it reads"},
      {file + ".new", "the new file a Create of the address file makes"},
      {file + "-closed", "the close stamp of the address file it reads"},
      {file + "-holders", "the record of who holds the address file it reads"},
      {file + "-gate", "the writer gate of the address file it reads"},
  };
  struct stat out;
  const bool exists = stat(output.c_str(), &out) == 0;
  const std::string output_name = exists ? "" : CanonicalName(output);
  for (const auto& g : guarded) {
    struct stat st;
    const bool same = exists ? stat(g.name.c_str(), &st) == 0 && st.st_dev == out.st_dev &&
                                   st.st_ino == out.st_ino
                             : CanonicalName(g.name) == output_name;
    if (same) return std::string("it is ") + g.what;
  }
  // The other names a Create may make its new file under: the file's name, ".new-" and six
  // letters.
  const std::string base = Base(CanonicalName(output)), fresh = Base(file) + ".new-";
  if (Folder(CanonicalName(output)) == Folder(CanonicalName(file)) &&
      base.size() == fresh.size() + 6 && base.compare(0, fresh.size(), fresh) == 0)
    return "it is a name the new file of a Create of the address file may take";
  return "";
}

bool ListingOutput::open(const std::string& path, std::string* reason) {
  std::string planted;
  target_ = FollowLinks(path, &planted);
  if (!planted.empty()) {
    *reason = planted + " is a symbolic link of another user's in a folder others may write";
    return false;
  }
  struct stat st, followed;
  const bool exists = stat(path.c_str(), &st) == 0;
  // A name that does not lead to a file of its own, such as /dev/stdout, is written through.
  const bool named = !exists || (stat(target_.c_str(), &followed) == 0 &&
                                 followed.st_dev == st.st_dev && followed.st_ino == st.st_ino);
  int fd = -1;
  if (!named) {
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      *reason = SystemReason("open");
      return false;
    }
  } else if (exists && !S_ISREG(st.st_mode)) {
    // A device, FIFO or terminal takes the listing as it comes; a folder is refused here.
    fd = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      *reason = SystemReason("open");
      return false;
    }
  } else {
    std::string made = target_ + ".XXXXXX";
    fd = mkostemp(made.data(), O_CLOEXEC);
    if (fd >= 0) {
      made_ = made;
      // The owner kept where this process may give it (chown clears set-id bits: first).
      if (exists) (void)!fchown(fd, st.st_uid, st.st_gid);
      if (fchmod(fd, exists ? st.st_mode & 07777 : NewFileMode()) != 0) {
        *reason = SystemReason("fchmod");
        ::close(fd);
        abandon();
        return false;
      }
    } else if (exists && (errno == EACCES || errno == EROFS || errno == EPERM)) {
      fd = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);  // In place.
    }
    if (fd < 0) {
      *reason = SystemReason("open");
      return false;
    }
  }
  fd_ = fd;
  // Written through here rather than fdopen(3), to keep the system's reason for a failed
  // write, which the stream itself forgets.
  static const cookie_io_functions_t kWriteOnly = {nullptr, &ListingOutput::WriteSome, nullptr,
                                                   nullptr};
  stream_ = fopencookie(this, "wb", kWriteOnly);
  if (stream_ == nullptr) {
    *reason = SystemReason("fopencookie");
    abandon();
    return false;
  }
  return true;
}

bool ListingOutput::is_terminal() const { return isatty(fd_) == 1; }

bool ListingOutput::is_regular_file() const {
  struct stat st;
  return fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

ssize_t ListingOutput::WriteSome(void* cookie, const char* data, std::size_t size) {
  auto* self = static_cast<ListingOutput*>(cookie);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(self->fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (self->write_errno_ == 0) self->write_errno_ = n < 0 ? errno : EIO;
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool ListingOutput::commit(std::string* reason) {
  bool written = std::fflush(stream_) == 0 && !std::ferror(stream_);
  if (!written) *reason = std::strerror(write_errno_ != 0 ? write_errno_ : EIO);
  if (written && !made_.empty() && fsync(fd_) != 0) {
    *reason = SystemReason("fsync");
    written = false;
  }
  std::fclose(stream_);
  stream_ = nullptr;
  if (::close(fd_) != 0 && written) {
    *reason = SystemReason("close");
    written = false;
  }
  fd_ = -1;
  if (written && !made_.empty()) {
    if (rename(made_.c_str(), target_.c_str()) != 0) {
      *reason = SystemReason("rename");
      written = false;
    } else {
      made_.clear();
    }
  }
  if (!written) abandon();
  return written;
}

void ListingOutput::abandon() {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!made_.empty()) unlink(made_.c_str());
  made_.clear();
}

}  // namespace adr
