// adr-dump: the operator's view of an address file. Lists its entries in the order of any
// key, counts them, or checks the file's consistency; opens the file for input only.
#ifndef ADR_DUMP_DUMP_H_
#define ADR_DUMP_DUMP_H_

#include <cstdio>

namespace adr {

// Exit statuses of adr-dump.
constexpr int kDumpOk = 0;
constexpr int kDumpProblems = 1;  // --check found the file inconsistent; --salvage found nothing.
constexpr int kDumpFailed = 2;    // Bad arguments, or the file cannot be read.

// Runs adr-dump with its command line; writes results to `out`, errors and progress to
// `err`. Returns the exit status.
int run_dump(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace adr

#endif  // ADR_DUMP_DUMP_H_
