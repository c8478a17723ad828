#include "reload/input.h"

namespace adr {

std::string position_name(InputFormat format, std::uint64_t position) {
  return (format == InputFormat::kUnload ? "record " : "line ") + std::to_string(position);
}

InputReader::Next InputReader::next(InputEntry* entry, std::string* reason) {
  *entry = InputEntry();
  return codec_.format() == InputFormat::kUnload ? NextUnload(entry, reason)
                                                 : NextLine(entry, reason);
}

InputReader::Next InputReader::NextUnload(InputEntry* entry, std::string* reason) {
  piece_.resize(kFileRecordSize);
  const std::size_t got = std::fread(piece_.data(), 1, kFileRecordSize, in_);
  bytes_read_ += got;
  if (std::ferror(in_)) return Next::kReadError;
  if (got == 0) return Next::kEnd;
  entry->position = ++position_;
  if (got < kFileRecordSize) {
    *reason = "short: " + std::to_string(got) + " bytes at the end of the input, not " +
              std::to_string(kFileRecordSize);
    return Next::kBad;
  }
  return codec_.decode(piece_, entry, reason) ? Next::kEntry : Next::kBad;
}

// A line without its line end ("\n" or "\r\n"); false at the end of the input.
bool InputReader::ReadLine(std::string* line) {
  line->clear();
  int c;
  while ((c = std::fgetc(in_)) != EOF && c != '\n') *line += static_cast<char>(c);
  bytes_read_ += line->size() + (c == '\n');
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return c != EOF || !line->empty();
}

InputReader::Next InputReader::NextLine(InputEntry* entry, std::string* reason) {
  for (;;) {
    if (!ReadLine(&piece_)) return std::ferror(in_) ? Next::kReadError : Next::kEnd;
    entry->position = ++position_;
    if (codec_.awaits_header()) {
      if (!codec_.decode_header(piece_, reason)) {
        *reason = "line 1, the header: " + *reason;
        return Next::kUnusable;
      }
      continue;
    }
    if (!piece_.empty()) break;  // Empty lines carry nothing.
  }
  return codec_.decode(piece_, entry, reason) ? Next::kEntry : Next::kBad;
}

}  // namespace adr
