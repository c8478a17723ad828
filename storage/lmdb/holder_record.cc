#include "storage/lmdb/holder_record.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "records/visible.h"
#include "storage/lmdb/page_check.h"
#include "storage/lmdb/side_file.h"

namespace adr {
namespace {

constexpr int kSlots = 256;
constexpr std::size_t kLine = 64;  // A slot's line, its newline the last byte.

off_t SlotOffset(int slot) { return static_cast<off_t>(slot) * static_cast<off_t>(kLine); }

struct flock SlotLock(short type, int slot) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = SlotOffset(slot);
  lock.l_len = 1;
  return lock;
}

bool WriteLine(int fd, int slot, const std::string& text) {
  std::string line = text.substr(0, kLine - 1);
  line.resize(kLine - 1, ' ');
  line += '\n';
  return write_fully(fd, reinterpret_cast<const Byte*>(line.data()), kLine, SlotOffset(slot));
}

std::string Now() {
  const time_t now = time(nullptr);
  struct tm utc;
  char text[32];
  gmtime_r(&now, &utc);
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

std::string holder_record_path(const std::string& real_path) { return real_path + "-holders"; }

void HolderRecord::Join(const std::string& real_path, const struct stat& data, const char* mode) {
  Leave();
  // Made only by an opener who may write the data file: a reader who may not would make
  // the record his own, which the file's owner could then not write.
  const bool may_make = faccessat(AT_FDCWD, real_path.c_str(), W_OK, AT_EACCESS) == 0;
  int fd = -1;
  if (!open_side_file(holder_record_path(real_path), data, may_make, &fd).ok()) return;
  // Another user's record there is not written.
  struct stat st;
  if (fstat(fd, &st) != 0 || !side_file_ours(st, data)) {
    ::close(fd);
    return;
  }
  // A slot whose lock is free, from one the process number picks, so that openers that
  // come together seldom try the same ones.
  for (int i = 0; i < kSlots && slot_ < 0; ++i) {
    const int slot = static_cast<int>((static_cast<unsigned>(getpid()) + i) % kSlots);
    struct flock lock = SlotLock(F_WRLCK, slot);
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) slot_ = slot;
  }
  if (slot_ < 0 || !WriteLine(fd, slot_, std::to_string(getpid()) + " " + mode + " " + Now())) {
    ::close(fd);
    slot_ = -1;
    return;
  }
  fd_ = fd;
}

void HolderRecord::Leave() {
  if (fd_ < 0) return;
  WriteLine(fd_, slot_, "");  // Closing the descriptor then lets go of the slot.
  Drop();
}

void HolderRecord::Drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  slot_ = -1;
}

std::vector<FileHolder> read_holder_record(const std::string& real_path) {
  std::vector<FileHolder> holders;
  const int fd = open_side_file_to_read(holder_record_path(real_path));
  if (fd < 0) return holders;
  char line[kLine];
  for (int slot = 0; slot < kSlots; ++slot) {
    struct flock probe = SlotLock(F_WRLCK, slot);
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) continue;
    if (!read_fully(fd, reinterpret_cast<Byte*>(line), kLine, SlotOffset(slot))) continue;
    std::istringstream words(std::string(line, kLine - 1));
    FileHolder h;
    if (!(words >> h.pid >> h.mode >> h.since)) continue;
    // The record is written by every user who may open the file: a slot that names no
    // process is left out, and its words are shown visibly, never as control bytes on the
    // screen of whoever lists it.
    if (h.pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto shown = [](const std::string& word) {
      return visible(reinterpret_cast<const Byte*>(word.data()), word.size());
    };
    h.mode = shown(h.mode);
    h.since = shown(h.since);
    holders.push_back(h);
  }
  ::close(fd);
  return holders;
}

FileStatus with_holder(FileStatus status, const std::string& real_path) {
  if (status != FileStatus::InUse()) return status;
  const std::vector<FileHolder> holders = read_holder_record(real_path);
  if (holders.empty()) return status;
  const FileHolder& h = holders.front();
  return FileStatus::InUse(status.reason() + (status.reason().empty() ? "" : "; ") +
                           "held by process " + h.pid + " (" + h.mode + ", since " + h.since + ")");
}

}  // namespace adr
