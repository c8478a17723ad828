// The engine the caller's environment chooses, at each open (Create included):
// ADR_DATABASE set and not empty selects the PostgreSQL server its libpq connection
// string names; otherwise the local file. The choice holds until the file is closed.
#ifndef ADR_STORAGE_SELECTING_KEYED_FILE_H_
#define ADR_STORAGE_SELECTING_KEYED_FILE_H_

#include <memory>

#include "storage/keyed_file.h"

namespace adr {

constexpr char kDatabaseVariable[] = "ADR_DATABASE";

std::unique_ptr<KeyedFile> make_keyed_file();

}  // namespace adr

#endif  // ADR_STORAGE_SELECTING_KEYED_FILE_H_
