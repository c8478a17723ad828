// The server engine's library, loaded on first use and kept for the life of the process.
#ifndef ADR_CHOICE_SERVER_LIBRARY_H_
#define ADR_CHOICE_SERVER_LIBRARY_H_

#include <memory>
#include <string>

#include "storage/keyed_file.h"

namespace adr {

// The server engine for `conninfo`; when its library cannot be used, an engine that answers
// every open and service with "30" and the reason.
std::unique_ptr<KeyedFile> make_server_keyed_file(const std::string& conninfo);

// An engine that cannot serve: every open and service answers `why`; the rest answer as on
// a file that is not open.
std::unique_ptr<KeyedFile> make_unavailable_keyed_file(FileStatus why);

}  // namespace adr

#endif  // ADR_CHOICE_SERVER_LIBRARY_H_
