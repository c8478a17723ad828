// Bytes shown as text: printable ASCII as it stands, every other byte (and the backslash)
// as \xNN, so that any field can be printed on one line and read back without loss.
#ifndef ADR_RECORDS_VISIBLE_H_
#define ADR_RECORDS_VISIBLE_H_

#include <cstddef>
#include <string>

#include "records/layout.h"

namespace adr {

inline std::string visible(const Byte* data, std::size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    Byte c = data[i];
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace adr

#endif  // ADR_RECORDS_VISIBLE_H_
