// adr-load: the batch loader. Without arguments it builds PXADR.DAT in the working
// directory, reading no input and printing nothing unless the file cannot be made.
// -h, --help and --version only print; any other argument is refused. Neither touches
// the file. A refusal prints the module's reason (ADR__REASON) and its reply.
#include <adr_io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "loader/loader.h"

namespace {

constexpr char kUsage[] =
    "Usage: adr-load [-h | --help | --version]\n"
    "Create PXADR.DAT in the working directory, replacing any file of that name, and\n"
    "write 625 generated address entries into it. Takes no arguments but the two\n"
    "below, reads no input, and prints nothing unless the file cannot be made.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Exit status: 0 the file was created and opened for update, 1 it was not (the\n"
    "module's reason and reply on standard error), 2 bad arguments or the help cannot\n"
    "be written (the file is not touched).\n";

constexpr int kBadArguments = 2;

// Prints `text` to standard output: 0 when all of it was written.
int Print(const char* text) {
  std::fputs(text, stdout);
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  std::fprintf(stderr, "adr-load: standard output: cannot write it: %s\n", std::strerror(errno));
  return kBadArguments;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) {
    std::string failure;
    const int status = adr::run_loader(ADR__IO, &failure, ADR__REASON);
    if (status != 0)
      std::fprintf(stderr, "adr-load: PXADR.DAT: not created: %s\n", failure.c_str());
    return status;
  }
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
    return Print(kUsage);
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
    return Print("adr-load " ADR_VERSION "\n");
  if (argc == 2) {
    std::fprintf(stderr, "adr-load: unknown argument '%s'\n%s", argv[1], kUsage);
  } else {
    std::fprintf(stderr, "adr-load: one argument at most, -h, --help or --version\n%s", kUsage);
  }
  return kBadArguments;
}
