// Progress of a long run of a tool, as a percentage (or a count) on one line of the
// terminal: shown only when standard error is a terminal, redrawn only when the figure
// changes, and cleared away at the end, so that nothing of it reaches a file or a pipe.
#ifndef ADR_TOOL_PROGRESS_H_
#define ADR_TOOL_PROGRESS_H_

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace adr {

class TerminalProgress {
 public:
  explicit TerminalProgress(std::FILE* err) : err_(err), terminal_(isatty(fileno(err)) == 1) {}
  ~TerminalProgress() { clear(); }
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  // "`what`: NN%", e.g. what = "adr-dump: checking PXADR.DAT".
  void show(const std::string& what, std::uint64_t done, std::uint64_t total) {
    if (!terminal_) return;
    const int percent = total == 0 || done >= total ? 100 : static_cast<int>(done * 100 / total);
    if (percent == shown_ && what == what_) return;
    shown_ = percent;
    what_ = what;
    std::fprintf(err_, "\r\033[K%s: %3d%%", what.c_str(), percent);  // The line cleared first.
    std::fflush(err_);
  }
  // "`what`: N `unit`", for a run whose total is not known beforehand.
  void count(const std::string& what, std::uint64_t done, const char* unit) {
    if (!terminal_) return;
    shown_ = 0;
    std::fprintf(err_, "\r\033[K%s: %llu %s", what.c_str(), static_cast<unsigned long long>(done),
                 unit);
    std::fflush(err_);
  }
  // Takes the line away, before a message or at the end.
  void clear() {
    if (shown_ >= 0) std::fprintf(err_, "\r\033[K");
    shown_ = -1;
  }

 private:
  std::FILE* err_;
  bool terminal_;
  int shown_ = -1;
  std::string what_;
};

}  // namespace adr

#endif  // ADR_TOOL_PROGRESS_H_
