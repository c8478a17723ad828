// Bytes shown as text: printable ASCII as it stands, every other byte (and the backslash)
// as \xNN, so that any field can be printed on one line and read back without loss.
#ifndef ADR_RECORDS_VISIBLE_H_
#define ADR_RECORDS_VISIBLE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "records/layout.h"

namespace adr {

// Appends the byte as \xNN, two lower-case hexadecimal digits.
inline void append_hex_escape(Byte b, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out += "\\x";
  *out += kHex[b >> 4];
  *out += kHex[b & 15];
}

// The value of one hexadecimal digit of either case, -1 for any other character.
constexpr int hex_digit_value(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// Appends the bytes in their visible form.
inline void append_visible(const Byte* data, std::size_t size, std::string* out) {
  for (std::size_t i = 0; i < size; ++i) {
    const Byte c = data[i];
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      *out += static_cast<char>(c);
    } else {
      append_hex_escape(c, out);
    }
  }
}

inline std::string visible(const Byte* data, std::size_t size) {
  std::string out;
  out.reserve(size);
  append_visible(data, size, &out);
  return out;
}

// Undoes visible(): \xNN is the byte NN, \\ a backslash (for text typed by hand), every
// other byte itself. False for any other backslash.
inline bool from_visible(std::string_view text, std::string* bytes) {
  bytes->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      *bytes += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '\\') {
      *bytes += '\\';
      ++i;
    } else if (i + 3 < text.size() && text[i + 1] == 'x' && hex_digit_value(text[i + 2]) >= 0 &&
               hex_digit_value(text[i + 3]) >= 0) {
      *bytes += static_cast<char>(hex_digit_value(text[i + 2]) * 16 + hex_digit_value(text[i + 3]));
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace adr

#endif  // ADR_RECORDS_VISIBLE_H_
