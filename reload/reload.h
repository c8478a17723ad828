// adr-reload: builds a new address file from an unload or from adr-dump's CSV or JSON
// Lines, keeping the record numbers, and puts it in place of the old one only when it is
// complete and on disk.
#ifndef ADR_RELOAD_RELOAD_H_
#define ADR_RELOAD_RELOAD_H_

#include <cstdio>

namespace adr {

// Exit statuses of adr-reload.
constexpr int kReloadOk = 0;
constexpr int kReloadRefused = 1;  // Input entries refused (nothing replaced, or left out).
constexpr int kReloadFailed = 2;  // Bad arguments, unreadable input, the file in use or unwritable.

// Runs adr-reload with its command line, reading standard input from `in` when the input
// is "-"; the report goes to `out`, problems and progress to `err`. Returns the exit status.
int run_reload(int argc, char** argv, std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace adr

#endif  // ADR_RELOAD_RELOAD_H_
