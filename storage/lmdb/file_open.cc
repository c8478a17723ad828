#include "storage/lmdb/file_open.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "records/big_endian.h"
#include "records/digits.h"
#include "storage/lmdb/format.h"
#include "storage/lmdb/map_size.h"
#include "storage/lmdb/reason.h"
#include "storage/lmdb/side_file.h"

namespace adr {

FileStatus open_descriptor(const char* path, OpenMode mode, int* fd, struct stat* st) {
  const bool output = mode == OpenMode::kOutput;
  // O_NONBLOCK so that a FIFO at `path` cannot hang the open; cleared below.
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (mode == OpenMode::kInput ? O_RDONLY : O_RDWR);
  // The new file of a Create is never reached through a link: the rename would move the
  // link, not the file it leads to.
  if (output) flags |= O_CREAT | O_NOFOLLOW;
  // An update goes through no link another user may have planted in a shared folder: it
  // would write, with this user's rights, a file of that user's choosing.
  if (mode == OpenMode::kInputOutput) {
    std::string refused;
    link_target(path, &refused);
    if (!refused.empty()) return FileStatus::Denied(refused);
  }
  *fd = ::open(path, flags, 0666);
  if (*fd < 0) {
    const std::string reason = failed("open", errno);
    switch (errno) {
      case ENOENT:
      case ENOTDIR:
        return output ? FileStatus::IoError(reason) : FileStatus::Missing(reason);
      case EACCES:
      case EPERM:
      case EROFS:
      case ETXTBSY:
        return FileStatus::Denied(reason);
      case EISDIR:
        return output ? FileStatus::Denied(reason) : FileStatus::Foreign(reason);
      default:
        return FileStatus::IoError(reason);
    }
  }
  FileStatus status = FileStatus::Ok();
  if (fcntl(*fd, F_SETFL, 0) != 0) {
    status = io_error("fcntl F_SETFL", errno);
  } else if (fstat(*fd, st) != 0) {
    status = io_error("fstat", errno);
  } else if (!S_ISREG(st->st_mode)) {
    const char* reason =
        S_ISDIR(st->st_mode) ? "a directory, not a regular file" : "not a regular file";
    status = output ? FileStatus::Denied(reason) : FileStatus::Foreign(reason);
  }
  if (!status.ok()) {
    ::close(*fd);
    *fd = -1;
  }
  return status;
}

namespace {

constexpr off_t kOpenByte = 0;
constexpr off_t kUpdateByte = 1;
constexpr off_t kSharedUpdateByte = 2;
constexpr off_t kReaderAloneByte = 3;
constexpr off_t kResizeByte = 4;
constexpr off_t kTableUsersByte = 5;
// On the reader table: shared by every holder that uses it. Far past the bytes LMDB locks
// there (0, and each process's id).
constexpr off_t kTableHolderByte = off_t{1} << 40;

// One byte's lock on the open file description of `fd`, waiting for it with `wait`; false
// with errno on failure.
bool LockByte(int fd, off_t byte, short type, bool wait = false) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  int rc;
  while ((rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock)) != 0 && errno == EINTR) {
  }
  return rc == 0;
}

// The type of a lock another open file description holds on `byte` that conflicts with
// `type`, or F_UNLCK when there is none (or the probe fails).
short HeldByOther(int fd, off_t byte, short type) {
  struct flock probe = {};
  probe.l_type = type;
  probe.l_whence = SEEK_SET;
  probe.l_start = byte;
  probe.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &probe) == 0 ? probe.l_type : F_UNLCK;
}

// How long an opener waits out the last updater's close, which holds the shared update
// byte exclusive while it flushes, marks and cuts the file.
constexpr auto kCloseWait = std::chrono::seconds(10);

// Whether the lock of an opener is to wait a moment for the last updater's close.
bool ClosingUpdater(int fd, std::chrono::steady_clock::time_point deadline) {
  if (HeldByOther(fd, kSharedUpdateByte, F_WRLCK) != F_WRLCK ||
      std::chrono::steady_clock::now() >= deadline)
    return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

// An updater's or a reader alone's own byte, then the look at the other's. Of the two
// that come together, the later lock is seen by the later look (the kernel orders them),
// so at least one of them answers "61". An updater, or a reader alone, that meets the
// last updater's close waits for it and then finds the file cut and marked.
bool LockOneSide(int fd, bool update) {
  const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
  const off_t own = update ? kSharedUpdateByte : kReaderAloneByte;
  const off_t other = update ? kReaderAloneByte : kSharedUpdateByte;
  while (!LockByte(fd, own, F_RDLCK)) {
    if ((errno != EAGAIN && errno != EACCES) || !ClosingUpdater(fd, deadline)) return false;
  }
  while (HeldByOther(fd, other, F_WRLCK) != F_UNLCK) {
    if (update || !ClosingUpdater(fd, deadline)) {
      errno = EAGAIN;
      return false;
    }
  }
  return true;
}

// Whom another process's lock that keeps `sharing` out belongs to.
const char* WhoExcludes(Sharing sharing) {
  switch (sharing) {
    case Sharing::kRead:
      return "another process has the file open for output or alone";
    case Sharing::kReadAlone:
      return "another process has the file open for update or output";
    case Sharing::kUpdate:
      return "another process has the file open for output, alone, as a reader alone, or for "
             "update with an earlier "
             "release";
    case Sharing::kUpdateAlone:
    case Sharing::kCreate:
      break;
  }
  return "another process has the file open";
}

}  // namespace

FileStatus HeldFile::Hold(const char* path, OpenMode mode, Sharing sharing,
                          RegisteredHolder* holder, struct stat* st) {
  constexpr int kAttempts = 8;  // Each one lost to a Create elsewhere, which then holds it.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    FileStatus status = open_descriptor(path, mode, &fd_, st);
    if (!status.ok()) return status;
    id_ = FileId(st->st_dev, st->st_ino);
    registered_ = holder != nullptr && register_file(id_, holder);
    status = holder == nullptr || registered_
                 ? lock_file(fd_, sharing)
                 : FileStatus::InUse("the file is open already in this process");
    if (status.ok() && fstat(fd_, st) != 0) status = io_error("fstat", errno);
    if (status.ok() && still_named(path, *st)) return status;
    LetGo();
    if (!status.ok()) return status;
  }
  return FileStatus::InUse("the file was replaced by another process at each attempt to open it");
}

void HeldFile::LetGo() {
  if (registered_) unregister_file(id_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  id_ = FileId();
  registered_ = false;
}

bool still_named(const char* path, const struct stat& st) {
  struct stat now;
  return stat(path, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

bool planted_link(const std::string& name, const struct stat& link) {
  if (link.st_uid == geteuid()) return false;
  const std::size_t slash = name.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : name.substr(0, slash);
  struct stat dir;
  if (stat(folder.c_str(), &dir) != 0) return true;
  return link.st_uid != dir.st_uid && (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string link_target(const char* path, std::string* refused) {
  constexpr int kMaxLinks = 40;  // The kernel's own limit on a chain of links.
  std::string name = path;
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st;
    if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (planted_link(name, st)) {
      *refused = name + " is a symbolic link of another user's in a folder others may write";
      break;
    }
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    ssize_t n = readlink(name.c_str(), target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) break;  // Changed meanwhile.
    target.resize(static_cast<std::size_t>(n));
    const std::size_t slash = name.rfind('/');
    name = target.front() == '/' || slash == std::string::npos ? target
                                                               : name.substr(0, slash + 1) + target;
  }
  return name;
}

void keep_owner_and_mode(int fd, const struct stat& old) {
  // Each step that the caller may not take leaves what the file has; none is an error.
  if (fchown(fd, old.st_uid, old.st_gid) != 0)
    (void)!fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  (void)!fchmod(fd, old.st_mode & 07777);  // After fchown, which may clear set-id bits.
}

FileStatus lock_file(int fd, Sharing sharing) {
  const bool open_exclusive = sharing == Sharing::kCreate || sharing == Sharing::kUpdateAlone;
  bool locked = LockByte(fd, kOpenByte, open_exclusive ? F_WRLCK : F_RDLCK);
  if (locked && (sharing == Sharing::kUpdate || sharing == Sharing::kReadAlone))
    locked = LockByte(fd, kUpdateByte, F_RDLCK) && LockOneSide(fd, sharing == Sharing::kUpdate);
  if (locked) return FileStatus::Ok();
  // The locks go with the descriptor; whatever was taken is dropped when it is closed.
  if (errno == EAGAIN || errno == EACCES) return FileStatus::InUse(WhoExcludes(sharing));
  return io_error("fcntl F_OFD_SETLK", errno);
}

bool updater_live(int fd) {
  // An updater of the earlier release holds the update byte exclusive; one of this release
  // the shared update byte. Our own description's locks never count.
  return HeldByOther(fd, kUpdateByte, F_WRLCK) == F_WRLCK ||
         HeldByOther(fd, kSharedUpdateByte, F_WRLCK) != F_UNLCK;
}

bool hold_as_last_updater(int fd) {
  // The shared lock becomes exclusive in one step, or stays as it was: an updater opening
  // meanwhile either holds the byte already (and this close is not the last) or waits.
  return LockByte(fd, kSharedUpdateByte, F_WRLCK);
}

ResizeLock::ResizeLock(int fd) : fd_(fd) {
  // Waits for another process's resize (a fallocate and a remap), never for a change.
  // Without the lock (an error of the lock call itself) the resize goes ahead as before.
  if (!LockByte(fd_, kResizeByte, F_WRLCK, true)) fd_ = -1;
}

ResizeLock::~ResizeLock() {
  if (fd_ >= 0) LockByte(fd_, kResizeByte, F_UNLCK);
}

std::string lock_file_path(const char* path) { return std::string(path) + "-lock"; }

namespace {

bool OnlyName(const std::string& real) {
  struct statx file, folder;
  const std::size_t slash = real.rfind('/');
  const std::string parent = slash == 0                   ? "/"
                             : slash == std::string::npos ? "."
                                                          : real.substr(0, slash);
  if (statx(AT_FDCWD, real.c_str(), 0, STATX_NLINK | STATX_MNT_ID, &file) != 0 ||
      file.stx_nlink != 1)
    return false;
  if (statx(AT_FDCWD, parent.c_str(), 0, STATX_MNT_ID, &folder) != 0) return false;
  // Without mount ids (an older kernel) a bind-mounted single file goes unseen.
  return !(file.stx_mask & folder.stx_mask & STATX_MNT_ID) || file.stx_mnt_id == folder.stx_mnt_id;
}

}  // namespace

bool reader_table_usable(const char* real) {
  if (!OnlyName(real)) return false;
  // Looked at, not opened (TableFile opens it): closing a descriptor of the lock file would
  // drop the locks LMDB holds on it for a file this process has open already. One that is
  // not a regular file (a link, a FIFO, a folder) is not used: the opener goes on alone.
  const std::string lock = lock_file_path(real);
  struct stat st;
  if (lstat(lock.c_str(), &st) == 0)
    return S_ISREG(st.st_mode) && faccessat(AT_FDCWD, lock.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
  if (errno != ENOENT) return false;
  // Made by one who may write the data file, and so not by a user who may only read it
  // (who would own the table, and so be able to write it); and the folder must take it.
  const std::size_t slash = lock.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : lock.substr(0, slash + 1);
  return faccessat(AT_FDCWD, real, W_OK, AT_EACCESS) == 0 &&
         faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::string real_path(const char* path) {
  char* real = realpath(path, nullptr);
  if (real == nullptr) return path;
  std::string name = real;
  free(real);
  return name;
}

bool reader_table_full(MDB_env* env) {
  MDB_envinfo info;
  if (mdb_env_info(env, &info) != 0) return false;
  // Slots are taken from the first free one up: until the highest in use is the last,
  // one is free.
  if (info.me_numreaders < info.me_maxreaders) return false;
  unsigned live = 0;
  mdb_reader_list(
      env,
      [](const char* line, void* count) {
        // One line a live slot, after a header line ("pid thread txnid") or "(no active readers)".
        if (std::strstr(line, "pid") == nullptr && std::strstr(line, "(no") == nullptr)
          ++*static_cast<unsigned*>(count);
        return 0;
      },
      &live);
  return live >= info.me_maxreaders;
}

int begin_read(MDB_env* env, MDB_txn** txn, bool* map_lost) {
  // An updater growing the file step by step may grow it again between the map made anew
  // and the snapshot taken in it: each attempt adopts the newest size, and the updater's
  // growth is finite.
  constexpr int kAttempts = 64;
  bool lost = false;
  for (int attempt = 0;; ++attempt) {
    int rc = *txn != nullptr ? mdb_txn_renew(*txn) : mdb_txn_begin(env, nullptr, MDB_RDONLY, txn);
    if (rc != MDB_MAP_RESIZED || attempt == kAttempts) return rc;
    // No transaction of this process is active: the map may be redone at the new size.
    rc = remap(env, 0, &lost);
    if (map_lost != nullptr) *map_lost = lost;
    if (rc != 0) return rc;
  }
}

PageCheckResult walk_snapshot(int fd, MDB_txn* txn, const std::vector<std::string_view>* only) {
  struct stat st;
  if (fstat(fd, &st) != 0) return {PageVerdict::kIoError, failed("fstat", errno)};
  return check_pages(fd, static_cast<std::uint64_t>(st.st_size), mdb_txn_id(txn), only);
}

PageCheckResult verify_snapshot(MDB_env* env, int fd) {
  PageCheckResult result{PageVerdict::kIoError, "the file changes too fast to be checked"};
  for (int attempt = 0; attempt < 16; ++attempt) {
    MDB_txn* txn = nullptr;
    if (int rc = begin_read(env, &txn); rc != 0)
      return {PageVerdict::kIoError, failed("mdb_txn_begin", rc)};
    result = walk_snapshot(fd, txn);
    mdb_txn_abort(txn);
    if (result.verdict != PageVerdict::kGone) break;
  }
  return result;
}

FileStatus page_status(const PageCheckResult& result) {
  switch (result.verdict) {
    case PageVerdict::kGood:
      return FileStatus::Ok();
    case PageVerdict::kForeign:
      return FileStatus::Foreign(result.problem);
    case PageVerdict::kDamaged:
      return FileStatus::Damaged(result.problem);
    case PageVerdict::kIoError:
    case PageVerdict::kGone:
      break;
  }
  return FileStatus::IoError(result.problem);
}

namespace {

bool SameFile(MDB_env* env, const struct stat& st) {
  mdb_filehandle_t lmdb_fd;
  struct stat lst;
  return mdb_env_get_fd(env, &lmdb_fd) == 0 && fstat(lmdb_fd, &lst) == 0 &&
         lst.st_dev == st.st_dev && lst.st_ino == st.st_ino;
}

}  // namespace

FileStatus TableFile::Open(const char* real, int data_fd, const struct stat& data) {
  Close();
  // Where others have the file open through a table, the one beside it must be theirs:
  // one that was removed is not made again, and one made since is not used, so that no two
  // tables (and two writer locks) ever serve the file at once.
  const bool others = HeldByOther(data_fd, kTableUsersByte, F_WRLCK) != F_UNLCK;
  path_ = lock_file_path(real);
  FileStatus status = open_side_file(path_, data, !others, &fd_);
  if (others && status == FileStatus::Missing())
    status = FileStatus::InUse("the reader table was removed while others have the file open");
  // The last of them may have closed between the two looks: then the table is free to use.
  if (status.ok() && others && HeldByOther(fd_, kTableHolderByte, F_WRLCK) == F_UNLCK &&
      HeldByOther(data_fd, kTableUsersByte, F_WRLCK) != F_UNLCK)
    status = FileStatus::InUse("the reader table was replaced while others have the file open");
  if (status.ok() && fstat(fd_, &st_) != 0) status = io_error("fstat of the reader table", errno);
  // The table's byte before the file's: whoever sees the file's finds the table's taken.
  if (status.ok() && !LockByte(fd_, kTableHolderByte, F_RDLCK))
    status = io_error("fcntl F_OFD_SETLK", errno);
  if (status.ok() && LockByte(data_fd, kTableUsersByte, F_RDLCK))
    data_fd_ = data_fd;
  else if (status.ok())
    status = io_error("fcntl F_OFD_SETLK", errno);
  if (!status.ok()) Close();
  return status;
}

bool TableFile::OpenedByLmdb() const {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return false;
  bool found = false;
  for (const dirent* e = readdir(fds); e != nullptr && !found; e = readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    struct stat st;
    found = *end == '\0' && end != e->d_name && fd != fd_ && fd != dirfd(fds) &&
            fstat(static_cast<int>(fd), &st) == 0 && st.st_dev == st_.st_dev &&
            st.st_ino == st_.st_ino;
  }
  closedir(fds);
  return found;
}

namespace {

// The head of LMDB's lock file as this platform lays it out (MDB_txbody, LMDB 0.9): its
// magic and format, the readers' mutex, the last transaction committed and the count of
// reader slots in use.
struct TableHead {
  std::uint32_t magic;
  std::uint32_t format;
  pthread_mutex_t readers_mutex;
  std::size_t last_txn;
  unsigned readers;
};
constexpr std::uint32_t kTableMagic = 0xBEEFC0DEu;

}  // namespace

FileStatus TableFile::CheckValues(MDB_env* env) const {
  // The file's newest meta page first, then the table: updaters beside us only move both on.
  TableHead head;
  MDB_envinfo info;
  if (mdb_env_info(env, &info) != 0 ||
      pread(fd_, &head, sizeof head, 0) != static_cast<ssize_t>(sizeof head))
    return FileStatus::IoError("the reader table cannot be read");
  if (head.magic != kTableMagic) return FileStatus::IoError("the reader table is not LMDB's");
  if (head.readers > info.me_maxreaders)
    return FileStatus::IoError("the reader table counts more readers than it has slots");
  // An updater beside us may have written its meta page and not yet the table: one behind.
  if (head.last_txn + 1 < info.me_last_txnid)
    return FileStatus::IoError("the reader table's last transaction is older than the file's");
  return FileStatus::Ok();
}

FileStatus TableFile::BeforeChange() {
  if (fd_ < 0 || ++changes_ % kCheckEvery != 0) return FileStatus::Ok();
  struct stat named;
  if (lstat(path_.c_str(), &named) != 0 || named.st_dev != st_.st_dev || named.st_ino != st_.st_ino)
    return FileStatus::IoError("the reader table beside the file was removed or replaced");
  return FileStatus::Ok();
}

FileStatus check_write_start(MDB_env* env, MDB_txn* txn) {
  MDB_envinfo info;  // me_last_txnid: of the newer meta page in the map, not the table's
  if (int rc = mdb_env_info(env, &info); rc != 0) return io_error("mdb_env_info", rc);
  if (info.me_numreaders > info.me_maxreaders)
    return FileStatus::IoError("the reader table counts " + std::to_string(info.me_numreaders) +
                               " readers in its " + std::to_string(info.me_maxreaders) + " slots");
  const std::size_t began = mdb_txn_id(txn) - 1;
  if (began != info.me_last_txnid)
    return FileStatus::IoError("the reader table's last transaction, " + std::to_string(began) +
                               ", is not the file's newest, " + std::to_string(info.me_last_txnid));
  return FileStatus::Ok();
}

void TableFile::Close() {
  if (data_fd_ >= 0) LockByte(data_fd_, kTableUsersByte, F_UNLCK);
  Forget();
}

void TableFile::Forget() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  data_fd_ = -1;
}

namespace {

// Whether a user other than the folder's owner (or root) may put another file under a name
// in the folder of `path`: the folder is writable by its group or by others (a named user
// of an ACL shows in the group bits), or it is not this user's or root's.
bool FolderOpenToOthers(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const std::string folder = slash == nullptr ? "."
                             : slash == path  ? "/"
                                              : std::string(path, slash);
  struct stat st;
  return stat(folder.c_str(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
         (st.st_uid != geteuid() && st.st_uid != 0);
}

// LMDB opens the file, and its lock file (the name + "-lock"), again by name. In a folder
// others may write, it is given names in a folder of this open's own (0700, made under
// /tmp and removed once LMDB has opened both) that lead through /proc/self/fd to the
// descriptors held: it reaches the very files held, and no one can put another file under
// those names between. Elsewhere, and where that folder cannot be made, LMDB is given the
// path itself, and the checks after its open refuse another file.
class PrivateNames {
 public:
  PrivateNames(const char* path, int fd, int table_fd) : path_(path) {
    if (!FolderOpenToOthers(path)) return;
    char folder[] = "/tmp/adr-open-XXXXXX";
    if (mkdtemp(folder) == nullptr) return;
    folder_ = folder;
    const std::string file = folder_ + "/file";
    if (symlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), file.c_str()) != 0) return;
    if (table_fd >= 0 && symlink(("/proc/self/fd/" + std::to_string(table_fd)).c_str(),
                                 (file + "-lock").c_str()) != 0)
      return;
    path_ = file;
  }
  ~PrivateNames() {
    if (folder_.empty()) return;
    unlink((folder_ + "/file-lock").c_str());
    unlink((folder_ + "/file").c_str());
    rmdir(folder_.c_str());
  }
  PrivateNames(const PrivateNames&) = delete;
  PrivateNames& operator=(const PrivateNames&) = delete;

  const char* path() const { return path_.c_str(); }

 private:
  std::string path_, folder_;
};

}  // namespace

FileStatus open_environment(const char* path, int fd, const struct stat& st, std::size_t map_size,
                            unsigned flags, TableFile* table, MDB_env** env) {
  if (int rc = mdb_env_create(env); rc != 0) {
    *env = nullptr;
    return io_error("mdb_env_create", rc);
  }
  if (int rc = mdb_env_set_maxdbs(*env, format::kDatabaseCount); rc != 0)
    return io_error("mdb_env_set_maxdbs", rc);
  // A lock file another process has open keeps the table it was made with.
  if (int rc = mdb_env_set_maxreaders(*env, kReaderSlots); rc != 0)
    return io_error("mdb_env_set_maxreaders", rc);
  if (int rc = map_size != 0 ? mdb_env_set_mapsize(*env, map_size) : 0; rc != 0)
    return io_error("mdb_env_set_mapsize", rc);
  const bool shared = (flags & MDB_NOLOCK) == 0;
  if (shared) {
    if (FileStatus opened = table->Open(path, fd, st); !opened.ok()) return opened;
  }
  const PrivateNames names(path, fd, shared ? table->fd() : -1);
  if (int rc = mdb_env_open(*env, names.path(), flags, 0666); rc != 0) {
    return rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH
               ? FileStatus::Foreign(failed("mdb_env_open", rc))
               : io_error("mdb_env_open", rc);
  }
  if (!SameFile(*env, st))
    return FileStatus::IoError("the file was replaced between its lock and LMDB's open");
  if (shared && !table->OpenedByLmdb())
    return FileStatus::IoError("the reader table was replaced between its open and LMDB's");
  if (shared) return table->CheckValues(*env);
  return FileStatus::Ok();
}

FormatMark read_format_mark(MDB_txn* txn, MDB_dbi format_db, std::uint64_t* next_sequence,
                            int* version) {
  auto mark = [&](std::string_view name, MDB_val* value) {
    MDB_val k{name.size(), const_cast<char*>(name.data())};
    return mdb_get(txn, format_db, &k, value) == 0;
  };
  auto is = [](const MDB_val& v, std::string_view want) {
    return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size) == want;
  };
  MDB_val name, version_mark, sequence;
  if (!mark(format::kNameKey, &name) || !is(name, format::kFormatName))
    return FormatMark::kWrongName;
  if (!mark(format::kVersionKey, &version_mark)) return FormatMark::kWrongVersion;
  *version = 0;
  for (int v = format::kOldestVersion; v <= format::kFormatVersion; ++v) {
    const char digit = format::version_mark(v);
    if (is(version_mark, std::string_view(&digit, 1))) *version = v;
  }
  if (*version == 0) return FormatMark::kWrongVersion;
  if (!mark(format::kSequenceKey, &sequence) || sequence.mv_size != format::kSeqSize)
    return FormatMark::kNoSequence;
  *next_sequence = get_big_endian64(static_cast<const Byte*>(sequence.mv_data));
  return FormatMark::kGood;
}

}  // namespace adr
