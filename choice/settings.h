// The caller's settings, read from the environment: the one place that reads it, at each
// Create and Open and at each service for the tools (see engine_choice.h), and for the
// file handler's name mapping. Every variable is described in docs/interface.md
// ("Environment").
#ifndef ADR_CHOICE_SETTINGS_H_
#define ADR_CHOICE_SETTINGS_H_

#include <string>

#include "storage/open_options.h"

namespace adr {

constexpr char kDatabaseVariable[] = "ADR_DATABASE";

struct Settings {
  // ADR_DATABASE: the libpq connection string of the server's file; empty: the local file.
  std::string database;
  // ADR_SYNC=commit, ADR_VERIFY=full (any other value counts as unset) and
  // ADR_SERVER_TIMEOUT (seconds, a decimal number; unset or not a number: the default).
  OpenOptions open;
};

Settings settings_from_environment();

// What the COBOL file handler maps ASSIGN names through: the variable `name` (DD_x, dd_x, x
// and COB_FILE_PATH), nullptr when it is not set.
const char* file_name_variable(const char* name);

}  // namespace adr

#endif  // ADR_CHOICE_SETTINGS_H_
