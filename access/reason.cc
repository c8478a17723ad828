#include "access/reason.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace adr {
namespace {

// Whether `text` begins with `word`, in upper or lower case.
bool StartsWithWord(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i]) return false;
  return true;
}

bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string describe_status(const FileStatus& status) {
  return withhold_secrets(status.Described());
}

std::string withhold_secrets(std::string_view text) {
  constexpr std::string_view kPassword = "password", kScheme = "://";
  constexpr char kWithheld[] = "(withheld)";
  std::string out;
  std::size_t i = 0;
  const auto skip_spaces = [&](std::size_t at) {
    while (at < text.size() && text[at] == ' ') ++at;
    return at;
  };
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with(kScheme)) {
      // The user information runs to an "@" before the host's end.
      i += kScheme.size();
      out += kScheme;
      const std::size_t at = text.find_first_of("@/ ", i);
      if (at != std::string_view::npos && text[at] == '@') {
        out += kWithheld;
        i = at;
      }
    } else if (StartsWithWord(rest, kPassword)) {
      out += rest.substr(0, kPassword.size());
      i += kPassword.size();
      const std::size_t sign = skip_spaces(i);
      if (sign == text.size() || (text[sign] != '=' && text[sign] != ':')) continue;
      // The value: quoted, to its closing quote; else to the next space.
      std::size_t value = skip_spaces(sign + 1), end;
      out += text.substr(i, value - i);
      if (value < text.size() && (text[value] == '\'' || text[value] == '"')) {
        end = text.find(text[value], value + 1);
        end = end == std::string_view::npos ? text.size() : end + 1;
      } else {
        end = std::min(text.find(' ', value), text.size());
      }
      out += kWithheld;
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

void fill_reason(std::string_view reason, Byte* out) {
  std::size_t n = std::min(reason.size(), kReasonSize);
  if (n < reason.size())
    while (n > 0 && IsUtf8Continuation(reason[n])) --n;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<Byte>(reason[i]);
    out[i] = c < 0x20 || c == 0x7F ? ' ' : c;
  }
  std::memset(out + n, ' ', kReasonSize - n);
}

}  // namespace adr
