// adr-dump: lists, counts or checks the entries of an address file (see --help).
#include <cstdio>

#include "dump/dump.h"

int main(int argc, char** argv) { return adr::run_dump(argc, argv, stdout, stderr); }
