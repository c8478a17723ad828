// Whether a program's SELECT and FD describe the address file as it is: the check a
// native open makes before it touches the file.
#ifndef ADR_COBOL_FH_ADDRESS_FILE_FCD_H_
#define ADR_COBOL_FH_ADDRESS_FILE_FCD_H_

#include <array>
#include <optional>

#include "cobol_fh/fcd3.h"
#include "records/layout.h"

namespace adr::fh {

// The file's key numbers in the order of the FCD's key definition block, which is the
// order of the SELECT's keys: the record key first, then the alternate keys.
using KeyOrder = std::array<KeyNumber, kKeyCount>;

// The key order when `fcd` declares an indexed file of fixed 350-byte records whose record
// key is the record number (bytes 0..7, unique) and whose alternate keys are the other
// four keys of the address file, each at its offset and length, WITH DUPLICATES, in any
// order; nothing otherwise (another record length, another key, a split key, a key block
// that does not hold together).
std::optional<KeyOrder> address_file_keys(const Fcd3& fcd);

}  // namespace adr::fh

#endif  // ADR_COBOL_FH_ADDRESS_FILE_FCD_H_
