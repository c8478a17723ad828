// A program linking libadrio.so that makes one call doing no work: a request without its
// block and record, which the entry refuses at once. Its whole run is the cost of
// starting a caller of the module.
#include <adr_io.h>

int main() { return ADR__IO(nullptr, nullptr) == ADR_IO_NULL_ARGUMENT ? 0 : 1; }
