#include "reload/input.h"

#include <cstring>
#include <string_view>

#include "records/visible.h"

namespace adr {
namespace {

constexpr const auto& kFields = kFileRecordFields;

// Puts a field's text, in the visible form of adr-dump's listings, into the record: the
// record number exactly 8 bytes, every other field at most its length, filled with
// spaces when shorter (as a spreadsheet may leave it).
bool PutField(const NamedField& f, const std::string& text, AdrFileRecord& record,
              std::string* reason) {
  std::string bytes;
  if (!from_visible(text, &bytes)) {
    *reason = std::string(f.name) + ": a backslash must begin \\xNN";
    return false;
  }
  const bool exact = f.field.offset == rec::kNumber.offset;
  if (bytes.size() > f.field.length || (exact && bytes.size() != f.field.length)) {
    *reason = std::string(f.name) + ": " + std::to_string(bytes.size()) + " bytes, not " +
              std::to_string(f.field.length);
    return false;
  }
  bytes.resize(f.field.length, ' ');
  std::memcpy(record.data() + f.field.offset, bytes.data(), f.field.length);
  return true;
}

int FieldIndex(std::string_view name) {
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (name == kFields[i].name) return static_cast<int>(i);
  return -1;
}

// One CSV line split into its values: quoted ("" a quote inside) or bare.
bool SplitCsv(const std::string& line, std::vector<std::string>* values, std::string* reason) {
  values->clear();
  std::size_t i = 0;
  for (;;) {
    std::string value;
    if (i < line.size() && line[i] == '"') {
      for (++i;; ++i) {
        if (i >= line.size()) {
          *reason = "a quoted value is not closed";
          return false;
        }
        if (line[i] == '"' && i + 1 < line.size() && line[i + 1] == '"') {
          value += '"';
          ++i;
        } else if (line[i] == '"') {
          ++i;
          break;
        } else {
          value += line[i];
        }
      }
      if (i < line.size() && line[i] != ',') {
        *reason = "text after a closing quote";
        return false;
      }
    } else {
      while (i < line.size() && line[i] != ',') value += line[i++];
    }
    values->push_back(std::move(value));
    if (i >= line.size()) return true;
    ++i;  // The comma.
  }
}

// A JSON object of adr-dump's lines: string members, a boolean, and one object of
// unsigned integers ("order"). Strings hold ASCII; \uNNNN above 007F is refused.
class JsonLine {
 public:
  explicit JsonLine(const std::string& text) : s_(text) {}

  bool Parse(InputEntry* entry, std::string* reason) {
    std::vector<bool> seen(kFields.size(), false);
    bool ok = Object([&](const std::string& name) {
      const int field = FieldIndex(name);
      if (field >= 0) {
        std::string text;
        if (seen[field]) return Fail("\"" + name + "\" given twice");
        seen[field] = true;
        return String(&text) && (PutField(kFields[field], text, entry->record, &error_) || Stop());
      }
      if (name == kOrderMember) return Order(entry);
      if (name == kEndMarkerMember) return Boolean();
      return Fail("an unknown member \"" + name + "\"");
    });
    Space();
    if (ok && pos_ != s_.size()) ok = Fail("text after the object");
    for (std::size_t i = 0; ok && i < kFields.size(); ++i)
      if (!seen[i]) ok = Fail(std::string("no \"") + kFields[i].name + "\"");
    if (!ok) *reason = error_;
    return ok;
  }

 private:
  bool Fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    return false;
  }
  bool Stop() { return false; }  // error_ is set already.
  void Space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  bool Take(char c) {
    Space();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // {"name": value, ...}, each value read by `member(name)`.
  template <class Member>
  bool Object(Member member) {
    if (!Take('{')) return Fail("not a JSON object");
    if (Take('}')) return true;
    do {
      std::string name;
      if (!String(&name)) return false;
      if (!Take(':')) return Fail("no ':' after \"" + name + "\"");
      if (!member(name)) return false;
    } while (Take(','));
    return Take('}') || Fail("no '}' or ',' where the object goes on");
  }
  bool String(std::string* out) {
    if (!Take('"')) return Fail("a string was expected");
    out->clear();
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (pos_ >= s_.size()) break;
      c = s_[pos_++];
      static constexpr std::string_view kSimple = "\"\\/bfnrt", kMeans = "\"\\/\b\f\n\r\t";
      if (std::size_t k = kSimple.find(c); k != std::string_view::npos) {
        *out += kMeans[k];
      } else if (c == 'u' && pos_ + 4 <= s_.size()) {
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
          const char h = s_[pos_++];
          const int d = h >= '0' && h <= '9'   ? h - '0'
                        : h >= 'a' && h <= 'f' ? h - 'a' + 10
                        : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                               : -1;
          if (d < 0) return Fail("a \\u escape of other than four hexadecimal digits");
          value = value * 16 + static_cast<unsigned>(d);
        }
        if (value > 0x7F) return Fail("a \\u escape above 007F; fields hold bytes as \\xNN");
        *out += static_cast<char>(value);
      } else {
        return Fail(std::string("an unknown escape \\") + c);
      }
    }
    return Take('"') || Fail("a string is not closed");
  }
  bool Boolean() {
    Space();
    for (std::string_view word : {"true", "false"}) {
      if (s_.compare(pos_, word.size(), word) == 0) {
        pos_ += word.size();
        return true;
      }
    }
    return Fail(std::string("\"") + kEndMarkerMember + "\" is neither true nor false");
  }
  bool Number(std::uint64_t* value) {
    Space();
    const std::size_t start = pos_;
    *value = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      const std::uint64_t digit = static_cast<std::uint64_t>(s_[pos_++] - '0');
      if (*value > (UINT64_MAX - digit) / 10) return Fail("an order number out of range");
      *value = *value * 10 + digit;
    }
    return pos_ > start || Fail("an order number was expected");
  }
  bool Order(InputEntry* entry) {
    std::array<std::uint64_t, 4> order{};
    std::array<bool, 4> given{};
    bool ok = Object([&](const std::string& name) {
      for (std::size_t i = 0; i < kOrderNames.size(); ++i) {
        if (name != kOrderNames[i]) continue;
        if (given[i]) return Fail("\"" + name + "\" given twice in \"order\"");
        given[i] = true;
        return Number(&order[i]);
      }
      return Fail("an unknown key \"" + name + "\" in \"order\"");
    });
    for (std::size_t i = 0; ok && i < given.size(); ++i)
      if (!given[i]) ok = Fail(std::string("no \"") + kOrderNames[i] + "\" in \"order\"");
    if (ok) entry->order = order;
    return ok;
  }

  const std::string& s_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

std::string position_name(InputFormat format, std::uint64_t position) {
  return (format == InputFormat::kUnload ? "record " : "line ") + std::to_string(position);
}

InputReader::Next InputReader::next(InputEntry* entry, std::string* reason) {
  *entry = InputEntry();
  return format_ == InputFormat::kUnload ? NextUnload(entry, reason) : NextLine(entry, reason);
}

InputReader::Next InputReader::NextUnload(InputEntry* entry, std::string* reason) {
  const std::size_t got = std::fread(entry->record.data(), 1, kFileRecordSize, in_);
  bytes_read_ += got;
  if (std::ferror(in_)) return Next::kReadError;
  if (got == 0) return Next::kEnd;
  entry->position = ++position_;
  if (got < kFileRecordSize) {
    *reason = "short: " + std::to_string(got) + " bytes at the end of the input, not " +
              std::to_string(kFileRecordSize);
    return Next::kBad;
  }
  return Next::kEntry;
}

bool InputReader::ReadLine(std::string* line) {
  line->clear();
  int c;
  while ((c = std::fgetc(in_)) != EOF && c != '\n') *line += static_cast<char>(c);
  bytes_read_ += line->size() + (c == '\n');
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return c != EOF || !line->empty();
}

InputReader::Next InputReader::NextLine(InputEntry* entry, std::string* reason) {
  std::string line;
  for (;;) {
    if (!ReadLine(&line)) return std::ferror(in_) ? Next::kReadError : Next::kEnd;
    entry->position = ++position_;
    if (format_ == InputFormat::kCsv && columns_.empty()) {
      if (!CsvHeader(line, reason)) {
        *reason = "line 1, the header: " + *reason;
        return Next::kUnusable;
      }
      continue;
    }
    if (!line.empty()) break;  // Empty lines carry nothing.
  }
  const bool ok = format_ == InputFormat::kCsv ? CsvRow(line, entry, reason)
                                              : JsonLine(line).Parse(entry, reason);
  return ok ? Next::kEntry : Next::kBad;
}

bool InputReader::CsvHeader(const std::string& line, std::string* reason) {
  std::vector<std::string> names;
  if (!SplitCsv(line, &names, reason)) return false;
  std::vector<bool> seen(kFields.size(), false);
  for (const std::string& name : names) {
    const int field = FieldIndex(name);
    if (field < 0 && name != kEndMarkerMember) {
      *reason = "an unknown column \"" + name + "\"";
      return false;
    }
    if (field >= 0 && seen[field]) {
      *reason = "the column \"" + name + "\" twice";
      return false;
    }
    if (field >= 0) seen[field] = true;
    columns_.push_back(field);
  }
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (!seen[i]) {
      *reason = std::string("no column \"") + kFields[i].name + "\"";
      columns_.clear();
      return false;
    }
  }
  return true;
}

bool InputReader::CsvRow(const std::string& line, InputEntry* entry, std::string* reason) {
  std::vector<std::string> values;
  if (!SplitCsv(line, &values, reason)) return false;
  if (values.size() != columns_.size()) {
    *reason = std::to_string(values.size()) + " values, not " + std::to_string(columns_.size());
    return false;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (columns_[i] < 0) {
      if (values[i] != "yes" && values[i] != "no") {
        *reason = std::string(kEndMarkerMember) + ": neither yes nor no";
        return false;
      }
    } else if (!PutField(kFields[columns_[i]], values[i], entry->record, reason)) {
      return false;
    }
  }
  return true;
}

}  // namespace adr
