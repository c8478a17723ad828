// adr-load: the batch loader. No arguments, no input, no output; builds PXADR.DAT in the
// working directory.
#include <adr_io.h>
#include "loader/loader.h"

int main() { return adr::run_loader(ADR__IO); }
