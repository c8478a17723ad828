#include "choice/settings.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace adr {
namespace {

bool says(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v != nullptr && value == v;
}

// Seconds as a decimal number (such as 2.5); unset, empty or not a number: the default; 0:
// no bound; any positive value bounds, at least a millisecond and at most a million seconds.
std::chrono::milliseconds server_deadline() {
  // About eleven days: well inside what one poll() may wait.
  constexpr double kLongestSeconds = 1e6;
  const char* text = std::getenv("ADR_SERVER_TIMEOUT");
  if (text == nullptr || *text == '\0') return OpenOptions::kDefaultServerDeadline;
  char* end = nullptr;
  errno = 0;
  const double seconds = std::strtod(text, &end);
  // A number too small for a double (1e-400) comes back as 0 with ERANGE: it is still a
  // positive value, not "no bound".
  const bool underflow = errno == ERANGE && seconds < 1;
  if (*end != '\0' || !(seconds >= 0) || (underflow && std::signbit(seconds)))
    return OpenOptions::kDefaultServerDeadline;
  if (seconds == 0 && !underflow) return std::chrono::milliseconds(0);
  return std::max(
      std::chrono::milliseconds(1),
      std::chrono::milliseconds(static_cast<long long>(std::min(seconds, kLongestSeconds) * 1000)));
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
