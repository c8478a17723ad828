// An engine built as a library of its own, loaded only when a caller asks for it: the one
// C entry the library exports, and the names under which it is found.
#ifndef ADR_STORAGE_ENGINE_LIBRARY_H_
#define ADR_STORAGE_ENGINE_LIBRARY_H_

#include "storage/keyed_file.h"

extern "C" {

// What the library's entry gives: the interface version it was built against
// (kKeyedFileInterfaceVersion), its factory and the adrio release it was built from
// (ADR_RELEASE, set by the build). Only a library of libadrio.so's own release is used:
// the two are built, packaged and installed together. A KeyedFile it makes is deleted
// through its own virtual destructor, so it may be deleted anywhere; the library stays
// loaded.
struct AdrEngineLibrary {
  unsigned interface_version;
  adr::KeyedFile* (*make_keyed_file)(const char* conninfo);
  const char* release;
};

const AdrEngineLibrary* adr_engine_library(void);

}  // extern "C"

namespace adr {

// The server engine's library, beside libadrio.so, and the name of its entry.
constexpr char kServerLibraryName[] = "libadrio-pg.so.1";
constexpr char kEngineLibraryEntry[] = "adr_engine_library";

}  // namespace adr

#endif  // ADR_STORAGE_ENGINE_LIBRARY_H_
