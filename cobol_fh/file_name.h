// Where a COBOL program's ASSIGN name leads: the file name GnuCOBOL's runtime would open
// for it, and whether that file is the address file.
#ifndef ADR_COBOL_FH_FILE_NAME_H_
#define ADR_COBOL_FH_FILE_NAME_H_

#include <functional>
#include <string>
#include <string_view>

namespace adr::fh {

// An environment lookup: the value of a variable, nullptr when it is not set.
using Environment = std::function<const char*(const char*)>;

// The file an ASSIGN text names, mapped as GnuCOBOL 3.1.2 maps it (measured): trailing
// spaces dropped; the text's first element (all of it, or what stands before its first
// "/"; a leading "$" ignored) replaced by the first non-empty variable of DD_element,
// dd_element and element when the element is a possible variable name (letters, digits,
// "_", "-"), and dropped when it began with "$" but names no variable; then a name that
// is still relative is put under COB_FILE_PATH when that is set.
std::string map_assign_name(std::string_view assign, const Environment& env);

// The address file is the file named PXADR.DAT, in whatever directory.
bool names_address_file(std::string_view path);

}  // namespace adr::fh

#endif  // ADR_COBOL_FH_FILE_NAME_H_
