// adr-reload: builds an address file from an unload, CSV or JSON Lines (see --help).
#include <cstdio>

#include "reload/reload.h"

int main(int argc, char** argv) { return adr::run_reload(argc, argv, stdin, stdout, stderr); }
