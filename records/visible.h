// Bytes shown as text: printable ASCII as it stands, every other byte (and the backslash)
// as \xNN, so that any field can be printed on one line and read back without loss.
#ifndef ADR_RECORDS_VISIBLE_H_
#define ADR_RECORDS_VISIBLE_H_

#include <cctype>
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

// Undoes visible(): \xNN is the byte NN, \\ a backslash (for text typed by hand), every
// other byte itself. False for any other backslash.
inline bool from_visible(const std::string& text, std::string* bytes) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  bytes->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      *bytes += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      *bytes += '\\';
      ++i;
    } else if (i + 3 < text.size() && text[i + 1] == 'x' && hex(text[i + 2]) && hex(text[i + 3])) {
      *bytes += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace adr

#endif  // ADR_RECORDS_VISIBLE_H_
