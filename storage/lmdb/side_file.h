// The files beside the address file (its reader table, its close stamp, a Create's new
// file): opened as files of ours. None is reached through a symbolic link, a FIFO or a
// device; none is waited on; a new one is made exclusively, with the data file's rights
// whatever the creator's umask (the process's umask is never changed: it is process-wide
// and races the caller's threads).
#ifndef ADR_STORAGE_LMDB_SIDE_FILE_H_
#define ADR_STORAGE_LMDB_SIDE_FILE_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "records/file_status.h"

namespace adr {

// The rights of a side file of the data file `data`: its group, and its read and write
// bits (0664 beside a 0664 file, 0644 beside a 0644 one). A creator outside the data
// file's group keeps its own group, which then gets no more than the data file grants
// others. Applied to the descriptor `fd` of a file just made; false where that failed.
bool give_side_file_rights(int fd, const struct stat& data);

// Opens the side file `path` for reading and writing, or with `create` makes it new where
// there is none (exclusively: a name taken meanwhile is opened as any existing one) with
// give_side_file_rights. `*created` tells which. "35" where it is missing and not to be
// made, "37" where it may not be opened or made, "30" for one that is not a regular file
// (named in the reason) and for every other failure.
FileStatus open_side_file(const std::string& path, const struct stat& data, bool create, int* fd,
                          bool* created = nullptr);

// How the side file `path` stands beside the data file `data`, for the figures: "none",
// "the file's rights", or what is amiss ("world-writable", "owned outside the file's owner
// and group", "not a regular file", "mode 0644, not the file's 0664").
std::string side_file_rights_note(const std::string& path, const struct stat& data);

// Whether the side file `side` may be trusted and written beside the data file `data`: it
// belongs to the data file's owner, to this user, or to the data file's group. Another
// user's file there is neither written nor believed.
bool side_file_ours(const struct stat& side, const struct stat& data);

// Opens the side file `path` for reading only where it is a regular file; -1 otherwise
// (missing, a link, a FIFO, a device, no access). Never waits.
int open_side_file_to_read(const std::string& path);

// Makes `bytes` the whole content of the side file `path` (open_side_file, made where
// there is none). False where it cannot be opened as a regular file, is another user's
// (side_file_ours) or cannot be written: a write cut short leaves it shorter.
bool write_side_file(const std::string& path, const struct stat& data,
                     std::span<const std::uint8_t> bytes);

}  // namespace adr

#endif  // ADR_STORAGE_LMDB_SIDE_FILE_H_
