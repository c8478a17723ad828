// The reason a calling program may ask for after a request (ADR__REASON): why the request
// failed, in words, beside the two status bytes of the request block.
#ifndef ADR_ACCESS_REASON_H_
#define ADR_ACCESS_REASON_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "records/file_status.h"
#include "records/layout.h"

namespace adr {

// The size of the caller's reason area (a PIC X(200) item).
constexpr std::size_t kReasonSize = 200;

// "file status 37, permission denied: open: Permission denied": the status, what it
// means, and the reason the engine gave with it, when it gave one.
std::string describe_status(const FileStatus& status);

// `text` with what may be a secret of a connection string withheld: the value after each
// "password" keyword (in any case) and the user information of a URI
// ("postgresql://user:secret@host").
std::string withhold_secrets(std::string_view text);

// Fills the caller's 200 bytes with `reason`: control characters become spaces, a longer
// reason is cut at a character boundary of its UTF-8, the rest is spaces.
void fill_reason(std::string_view reason, Byte* out);

}  // namespace adr

#endif  // ADR_ACCESS_REASON_H_
