// ADR-LOAD: builds a fresh address file of 625 generated entries.
#ifndef ADR_LOADER_LOADER_H_
#define ADR_LOADER_LOADER_H_

#include <string>

namespace adr {

// The access module's call: request block and address record, answered in place.
using AdrIoCall = int (*)(unsigned char* fc_block, unsigned char* adr_record);

// The module's reason entry: why the last request failed, in 200 space-padded bytes.
using AdrReasonCall = int (*)(unsigned char* reason);

// Creates the file, reopens it for update, writes the entries AAAA to EEEE (the letters A
// to E in every combination of four) and closes it. Returns the exit status: 0 when the
// create and the open answered "S", 1 otherwise, with the module's reply to the one that
// failed in `*failure` when given: the reason `adr_reason` gives for it (when given), then
// the status and message of the reply. Prints nothing.
int run_loader(AdrIoCall adr_io, std::string* failure = nullptr,
               AdrReasonCall adr_reason = nullptr);

}  // namespace adr

#endif  // ADR_LOADER_LOADER_H_
