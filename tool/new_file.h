// The names a Create of an address file makes its new file under, beside the file (its
// name, symbolic links followed, and ".new", or ".new-" and six letters): a Create empties
// the first and renames it over the file, and removes the second as a killed Create's
// leftover. A tool's input must be neither, or building the file takes the input.
#ifndef ADR_TOOL_NEW_FILE_H_
#define ADR_TOOL_NEW_FILE_H_

#include <sys/stat.h>

#include <string>

namespace adr {

// Whether the file of status `file` stands under one of the names a Create of the address
// file at `target` makes its new file under (by any name of its own: a link, another path).
bool is_new_file_of(const struct stat& file, const std::string& target);

}  // namespace adr

#endif  // ADR_TOOL_NEW_FILE_H_
