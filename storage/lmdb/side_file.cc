/*
 * Opens, creates, checks and rewrites the small files kept beside a data file. The openers share
 * one set of flags and then examine the descriptor they got, so a name swapped after the open
 * cannot change what was checked. write_side_file builds on open_side_file and adds the ownership
 * test, which open_side_file leaves to its callers.
 */
#include "storage/lmdb/side_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "storage/lmdb/page_check.h"
#include "storage/lmdb/reason.h"

namespace adr {
namespace {

// O_NONBLOCK keeps the open of a FIFO or device from waiting before fstat can reject it;
// O_NOFOLLOW refuses a link only as the last part of the path.
constexpr int kSideFlags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;

FileStatus OpenFailure(const std::string& path, int error) {
  const std::string reason = failed("open of " + path, error);
  switch (error) {
    case ENOENT:
      return FileStatus::Missing(reason);
    case EACCES:
    case EPERM:
    case EROFS:
      return FileStatus::Denied(reason);
    case ELOOP:
      return FileStatus::IoError(path + " is a symbolic link, not a regular file");
    default:
      return FileStatus::IoError(reason);
  }
}

}  // namespace

// When the group cannot be set, the group bits are copied from the others' bits: 0664 becomes
// 0644, and 0660 becomes 0600.
bool give_side_file_rights(int fd, const struct stat& data) {
  const mode_t bits = data.st_mode & 0666;
  // The group is set before the mode, so group bits are granted only once the right group holds
  // the file.
  if (fchown(fd, static_cast<uid_t>(-1), data.st_gid) == 0) return fchmod(fd, bits) == 0;
  // Outside the data file's group: the group gets no more than others.
  return fchmod(fd, (bits & 0606) | ((bits & 0006) << 3)) == 0;
}

FileStatus open_side_file(const std::string& path, const struct stat& data, bool create, int* fd,
                          bool* created) {
  bool made = false;
  *fd = ::open(path.c_str(), O_RDWR | kSideFlags);
  if (*fd < 0 && errno == ENOENT && create) {
    // Made with no rights beyond the owner's until it has the data file's.
    *fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kSideFlags, 0600);
    made = *fd >= 0;
    // Another process made the file between the two opens; it counts as existing, so its rights
    // stay as they are.
    if (*fd < 0 && errno == EEXIST) *fd = ::open(path.c_str(), O_RDWR | kSideFlags);
  }
  if (*fd < 0) return OpenFailure(path, errno);
  struct stat st;
  FileStatus status = FileStatus::Ok();
  if (fstat(*fd, &st) != 0) {
    status = io_error("fstat of " + path, errno);
  } else if (!S_ISREG(st.st_mode)) {
    status = FileStatus::IoError(path + " is not a regular file");
  } else if (fcntl(*fd, F_SETFL, 0) != 0) {
    // Only the open itself needed O_NONBLOCK; clearing the status flags leaves the access mode
    // alone.
    status = io_error("fcntl F_SETFL", errno);
  } else if (made && !give_side_file_rights(*fd, data)) {
    status = io_error("fchmod of " + path, errno);
  }
  if (!status.ok()) {
    // Only a file made by this call is removed, never one that was already there.
    if (made) unlink(path.c_str());
    ::close(*fd);
    *fd = -1;
  }
  if (created != nullptr) *created = made && status.ok();
  return status;
}

std::string side_file_rights_note(const std::string& path, const struct stat& data) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "none";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_mode & S_IWOTH) return "world-writable";
  if (st.st_uid != data.st_uid && st.st_gid != data.st_gid)
    return "owned outside the file's owner and group";
  if ((st.st_mode & 0666) == (data.st_mode & 0666)) return "the file's rights";
  char text[64];
  std::snprintf(text, sizeof text, "mode %04o, not the file's %04o",
                static_cast<unsigned>(st.st_mode & 0666),
                static_cast<unsigned>(data.st_mode & 0666));
  return text;
}

bool side_file_ours(const struct stat& side, const struct stat& data) {
  return side.st_uid == data.st_uid || side.st_uid == geteuid() || side.st_gid == data.st_gid;
}

int open_side_file_to_read(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | kSideFlags);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_side_file(const std::string& path, const struct stat& data,
                     std::span<const std::uint8_t> bytes) {
  int fd = -1;
  if (!open_side_file(path, data, true, &fd).ok()) return false;
  struct stat st;
  // Ownership is tested before the truncation, so another user's file keeps its content.
  const bool written = fstat(fd, &st) == 0 && side_file_ours(st, data) && ftruncate(fd, 0) == 0 &&
                       write_fully(fd, bytes.data(), bytes.size(), 0);
  ::close(fd);
  return written;
}

}  // namespace adr
