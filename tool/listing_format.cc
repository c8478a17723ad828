#include "tool/listing_format.h"

#include <cstring>

#include "records/file_record.h"
#include "records/visible.h"

namespace adr {
namespace {

constexpr const auto& kFields = kFileRecordFields;

bool IsEndMarker(const AdrFileRecord& record) { return is_end_marker_number(record.data()); }

// ---- Writing ---------------------------------------------------------------------------

// "value", the field's visible form with each quote doubled.
void AppendCsvValue(const AdrFileRecord& record, const Field& f, std::string* out) {
  std::string text;
  append_visible(record.data() + f.offset, f.length, &text);
  *out += '"';
  for (char c : text) {
    if (c == '"') *out += '"';
    *out += c;
  }
  *out += '"';
}

// "value", the field's visible form with a backslash before each quote and backslash.
void AppendJsonString(const AdrFileRecord& record, const Field& f, std::string* out) {
  std::string text;
  append_visible(record.data() + f.offset, f.length, &text);
  *out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') *out += '\\';
    *out += c;
  }
  *out += '"';
}

void AppendCsv(const ListingEntry& entry, std::string* out) {
  for (const NamedField& f : kFields) {
    AppendCsvValue(entry.record, f.field, out);
    *out += ',';
  }
  *out += IsEndMarker(entry.record) ? "yes\n" : "no\n";
}

void AppendJsonLine(const ListingEntry& entry, std::string* out) {
  *out += '{';
  for (const NamedField& f : kFields) {
    *out += '"';
    *out += f.name;
    *out += "\":";
    AppendJsonString(entry.record, f.field, out);
    *out += ',';
  }
  if (entry.order) {
    *out += '"';
    *out += kOrderMember;
    *out += "\":{";
    for (std::size_t i = 0; i < kOrderNames.size(); ++i) {
      if (i > 0) *out += ',';
      *out += '"';
      *out += kOrderNames[i];
      *out += "\":";
      *out += std::to_string((*entry.order)[i]);
    }
    *out += "},";
  }
  *out += '"';
  *out += kEndMarkerMember;
  *out += IsEndMarker(entry.record) ? "\":true}\n" : "\":false}\n";
}

// ---- Reading ---------------------------------------------------------------------------

// Puts a field's visible text into the record: the record number exactly 8 bytes, every
// other field at most its length, filled with spaces when shorter.
bool PutField(const NamedField& f, std::string_view text, AdrFileRecord& record,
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
bool SplitCsv(std::string_view line, std::vector<std::string>* values, std::string* reason) {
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
  explicit JsonLine(std::string_view text) : s_(text) {}

  bool Parse(ListingEntry* entry, std::string* reason) {
    std::vector<bool> seen(kFields.size(), false);
    bool ok = Object([&](const std::string& name) {
      const int field = FieldIndex(name);
      if (field >= 0) {
        std::string text;
        if (seen[field]) return Fail(quoted_excerpt(name) + " given twice");
        seen[field] = true;
        return String(&text) && (PutField(kFields[field], text, entry->record, &error_) || Stop());
      }
      if (name == kOrderMember) return Order(entry);
      if (name == kEndMarkerMember) return Boolean();
      return Fail("an unknown member " + quoted_excerpt(name));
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
      if (!Take(':')) return Fail("no ':' after " + quoted_excerpt(name));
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
          const int d = hex_digit_value(s_[pos_++]);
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
      if (s_.substr(pos_, word.size()) == word) {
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
  bool Order(ListingEntry* entry) {
    DuplicateOrder order{};
    std::array<bool, kAltKeyCount> given{};
    bool ok = Object([&](const std::string& name) {
      for (std::size_t i = 0; i < kOrderNames.size(); ++i) {
        if (name != kOrderNames[i]) continue;
        if (given[i]) return Fail(quoted_excerpt(name) + " given twice in \"order\"");
        given[i] = true;
        return Number(&order[i]);
      }
      return Fail("an unknown key " + quoted_excerpt(name) + " in \"order\"");
    });
    for (std::size_t i = 0; ok && i < given.size(); ++i)
      if (!given[i]) ok = Fail(std::string("no \"") + kOrderNames[i] + "\" in \"order\"");
    if (ok) entry->order = order;
    return ok;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string error_;
};

bool DecodeCsvRow(const std::vector<int>& columns, std::string_view line, ListingEntry* entry,
                  std::string* reason) {
  std::vector<std::string> values;
  if (!SplitCsv(line, &values, reason)) return false;
  if (values.size() != columns.size()) {
    *reason = std::to_string(values.size()) + " values, not " + std::to_string(columns.size());
    return false;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (columns[i] < 0) {
      if (values[i] != "yes" && values[i] != "no") {
        *reason = std::string(kEndMarkerMember) + ": neither yes nor no";
        return false;
      }
    } else if (!PutField(kFields[columns[i]], values[i], entry->record, reason)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string quoted_excerpt(std::string_view text) {
  constexpr std::size_t kShown = 40;
  const std::string_view shown = text.substr(0, kShown);
  return "\"" + visible(reinterpret_cast<const Byte*>(shown.data()), shown.size()) + "\"" +
         (text.size() > kShown ? "..." : "");
}

std::string ListingCodec::header() const {
  if (format_ != ListingFormat::kCsv) return "";
  std::string line;
  for (const NamedField& f : kFields) {
    line += f.name;
    line += ',';
  }
  line += kEndMarkerMember;
  line += '\n';
  return line;
}

void ListingCodec::encode(const ListingEntry& entry, std::string* out) const {
  switch (format_) {
    case ListingFormat::kUnload:
      if (!IsEndMarker(entry.record)) out->append(entry.record.begin(), entry.record.end());
      return;
    case ListingFormat::kCsv:
      AppendCsv(entry, out);
      return;
    case ListingFormat::kJsonLines:
      AppendJsonLine(entry, out);
      return;
  }
}

bool ListingCodec::decode_header(std::string_view line, std::string* reason) {
  std::vector<std::string> names;
  if (!SplitCsv(line, &names, reason)) return false;
  std::vector<int> columns;
  std::vector<bool> seen(kFields.size(), false);
  for (const std::string& name : names) {
    const int field = FieldIndex(name);
    if (field < 0 && name != kEndMarkerMember) {
      *reason = "an unknown column " + quoted_excerpt(name);
      return false;
    }
    if (field >= 0 && seen[field]) {
      *reason = "the column " + quoted_excerpt(name) + " twice";
      return false;
    }
    if (field >= 0) seen[field] = true;
    columns.push_back(field);
  }
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (!seen[i]) {
      *reason = std::string("no column \"") + kFields[i].name + "\"";
      return false;
    }
  }
  columns_ = std::move(columns);
  return true;
}

bool ListingCodec::decode(std::string_view piece, ListingEntry* entry, std::string* reason) const {
  switch (format_) {
    case ListingFormat::kUnload:
      if (piece.size() != kFileRecordSize) {
        *reason = std::to_string(piece.size()) + " bytes, not " + std::to_string(kFileRecordSize);
        return false;
      }
      std::memcpy(entry->record.data(), piece.data(), kFileRecordSize);
      return true;
    case ListingFormat::kCsv:
      return DecodeCsvRow(columns_, piece, entry, reason);
    case ListingFormat::kJsonLines:
      return JsonLine(piece).Parse(entry, reason);
  }
  return false;
}

}  // namespace adr
