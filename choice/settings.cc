#include "choice/settings.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace adr {
namespace {

bool says(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v != nullptr && value == v;
}

// Seconds as a decimal number (such as 2.5); unset, empty or not a number: the default; 0:
// no bound; any positive value bounds, at least a millisecond.
std::chrono::milliseconds server_deadline() {
  const char* text = std::getenv("ADR_SERVER_TIMEOUT");
  if (text == nullptr || *text == '\0') return OpenOptions::kDefaultServerDeadline;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  if (*end != '\0' || !(seconds >= 0) || seconds > 1e6) return OpenOptions::kDefaultServerDeadline;
  if (seconds == 0) return std::chrono::milliseconds(0);
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
}

}  // namespace

Settings settings_from_environment() {
  Settings settings;
  if (const char* database = std::getenv(kDatabaseVariable)) settings.database = database;
  settings.open.sync_every_commit = says("ADR_SYNC", "commit");
  settings.open.verify_every_open = says("ADR_VERIFY", "full");
  settings.open.server_deadline = server_deadline();
  return settings;
}

const char* file_name_variable(const char* name) { return std::getenv(name); }

}  // namespace adr
