// Where adr-dump writes a listing named by --output. A regular file is written as a new
// file beside it and renamed over it once complete, so that its old contents stay until
// the new ones are whole and a failed run leaves it as it was; a symbolic link is followed,
// so that it stays a link, and the file's mode (and owner, where allowed) is kept. Where the folder
// cannot be written, the file is written in place. A device, FIFO or terminal is written in place
// and never removed: only a file made here is ever removed.
#ifndef ADR_DUMP_OUTPUT_H_
#define ADR_DUMP_OUTPUT_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace adr {

// Empty when `output` may be written while the address file at `input` is read; otherwise
// why not: it is that file, its reader table, its close stamp, its record of holders, its
// writer gate or a name the new file of a Create takes beside it (".new", ".new-" and six letters),
// whatever the name it is given by (a link, another path to the same file).
std::string output_conflict(const std::string& output, const std::string& input);

class ListingOutput {
 public:
  ListingOutput() = default;
  ~ListingOutput() { abandon(); }
  ListingOutput(const ListingOutput&) = delete;
  ListingOutput& operator=(const ListingOutput&) = delete;

  // Opens the way to `path`; false with the reason (the system's) when it cannot be.
  bool open(const std::string& path, std::string* reason);
  std::FILE* stream() const { return stream_; }
  bool is_terminal() const;
  bool is_regular_file() const;
  // Completes the output: flushed, on disk and under its name. False with the reason when
  // any of it was lost; the new file is then removed and an earlier one stays.
  bool commit(std::string* reason);
  // Gives the output up: the new file removed, an earlier one left as it was.
  void abandon();

 private:
  std::string target_;  // The name written, symbolic links followed.
  std::string made_;    // The new file beside the target, until it is renamed over it.
  std::FILE* stream_ = nullptr;
  int fd_ = -1;
  int write_errno_ = 0;  // Why the first write that failed did.

  static ssize_t WriteSome(void* cookie, const char* data, std::size_t size);
};

}  // namespace adr

#endif  // ADR_DUMP_OUTPUT_H_
