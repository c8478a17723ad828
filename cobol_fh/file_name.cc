/*
 * Works out the path for an ASSIGN text from environment variables, read through the lookup passed
 * in, and tests whether a path's last component is the address file's name. The mapping comes
 * first, then the COB_FILE_PATH directory, so a value that begins with "/" escapes that directory.
 */
#include "cobol_fh/file_name.h"

#include <cctype>

namespace adr::fh {
namespace {

bool is_variable_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

// The first of DD_name, dd_name and name that is set and does not begin with a space.
const char* mapping_of(std::string_view name, const Environment& env) {
  for (const char* prefix : {"DD_", "dd_", ""}) {
    const std::string variable = prefix + std::string(name);
    const char* value = env(variable.c_str());
    if (value != nullptr && value[0] != '\0' && value[0] != ' ') return value;
  }
  return nullptr;
}

}  // namespace

std::string map_assign_name(std::string_view assign, const Environment& env) {
  while (!assign.empty() && assign.back() == ' ') assign.remove_suffix(1);
  std::string name(assign);
  const std::size_t slash = assign.find('/');
  std::string_view element = assign.substr(0, slash);
  // Keeps its leading "/", so a value of /data for the element D turns D/a.dat into /data/a.dat.
  const std::string_view rest = slash == std::string_view::npos ? "" : assign.substr(slash);
  const bool dollar = !element.empty() && element.front() == '$';
  if (dollar) element.remove_prefix(1);
  if (is_variable_name(element)) {
    if (const char* value = mapping_of(element, env)) {
      name = value + std::string(rest);
    } else if (dollar && !rest.empty()) {
      // With X not set, $X/a.dat becomes a.dat: the slash goes too, or the name would count as
      // absolute. A lone $X has nothing to fall back on and stays as written, dollar included.
      name = std::string(rest.substr(1));
    }
  }
  const char* directory = env("COB_FILE_PATH");
  if (!name.empty() && name.front() != '/' && directory != nullptr && directory[0] != '\0')
    name = std::string(directory) + "/" + name;
  return name;
}

bool names_address_file(std::string_view path) {
  constexpr std::string_view kAddressFile = "PXADR.DAT";
  const std::size_t slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == kAddressFile;
}

}  // namespace adr::fh
