// The entry of libadrio-pg.so.1: the server engine, for the engine choice to load.
#include "storage/engine_library.h"

#include "storage/pg/pg_keyed_file.h"

namespace {

adr::KeyedFile* make_server_file(const char* conninfo) {
  return adr::make_pg_keyed_file(conninfo).release();
}

constexpr AdrEngineLibrary kEntry = {adr::kKeyedFileInterfaceVersion, make_server_file,
                                     ADR_RELEASE};

}  // namespace

extern "C" __attribute__((visibility("default"))) const AdrEngineLibrary* adr_engine_library(void) {
  return &kEntry;
}
