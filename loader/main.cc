// adr-load: the batch loader. Without arguments it builds PXADR.DAT in the working
// directory, reading no input and printing nothing. --help and --version only print; any
// other argument is refused. Neither touches the file.
#include <adr_io.h>

#include <cstdio>
#include <cstring>

#include "loader/loader.h"

namespace {

constexpr char kUsage[] =
    "Usage: adr-load\n"
    "Create PXADR.DAT in the working directory, replacing any file of that name, and\n"
    "write 625 generated address entries into it. Reads no input and prints nothing.\n"
    "\n"
    "      --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Exit status: 0 the file was created and opened for update, 1 it was not, 2 bad\n"
    "arguments (the file is not touched).\n";

constexpr int kBadArguments = 2;

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return adr::run_loader(ADR__IO);
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("adr-load " ADR_VERSION);
    return 0;
  }
  if (argc == 2) {
    std::fprintf(stderr, "adr-load: unknown argument '%s'\n%s", argv[1], kUsage);
  } else {
    std::fprintf(stderr, "adr-load: one argument at most, --help or --version\n%s", kUsage);
  }
  return kBadArguments;
}
