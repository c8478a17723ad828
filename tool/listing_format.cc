/*
 * Turns address records into listing text and back in three forms: raw unload bytes, CSV and JSON
 * lines. Going out, ListingCodec::encode picks the writer, and the two text forms take each value
 * from ListingCodec::field, which escapes bytes by the text choice. Coming in, decode splits a
 * piece into values and passes each through PutField, which turns the text back into bytes and
 * checks its length. CSV rows are matched to fields through columns_, so decode_header must
 * succeed before rows are decoded. A reader that fails answers false with the cause in *reason,
 * and the entry may then be partly filled.
 */
#include "tool/listing_format.h"

#include <cstring>
#include <utility>

#include "records/file_record.h"
#include "records/visible.h"

namespace adr {
namespace {

// The table's order is the order of CSV columns and JSON members on writing; the readers look
// names up and take them in any order.
constexpr const auto& kFields = kFileRecordFields;

bool IsEndMarker(const AdrFileRecord& record) { return is_end_marker_number(record.data()); }

// ---- Text of the fields ----------------------------------------------------------------

// The length of the well-formed UTF-8 sequence at the start of `p` (of `n` bytes) when it
// is a character other than a control character (U+0080..U+009F), else 0. Overlong forms,
// surrogates and code points past U+10FFFF are not well formed.
std::size_t PrintableUtf8Length(const Byte* p, std::size_t n) {
  // Reads p[0] unchecked, so n must be at least 1; AppendText calls it only while bytes remain.
  const Byte lead = p[0];
  std::size_t length;
  Byte low = 0x80, high = 0xBF;  // The bounds of the second byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    // C2 80 to C2 9F would be the control characters U+0080..U+009F; C2 A0 is the first one let
    // through.
    if (lead == 0xC2) low = 0xA0;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 with a second byte below A0 would be an overlong form of a character below U+0800; ED
    // with one above 9F would be a surrogate (ED A0 80 is U+D800).
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // F0 with a second byte below 90 would be overlong for a character below U+10000; F4 90 80 80
    // would be U+110000, past the last code point.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length is tested first, so p[1] is read only when it is there. A sequence cut off by the
  // field's end gives 0 and is escaped byte by byte.
  if (n < length || p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return length;
}

// Appends a field's bytes as visible text. A backslash is escaped like an unprintable byte, so
// each backslash in the result begins an escape and the text reads back to the same bytes. Under
// kLatin1 a byte from A0 up becomes two bytes of UTF-8: E9 gives C3 (C0 | 3) and A9 (80 | 29).
void AppendText(const Byte* data, std::size_t size, TextChoice choice, std::string* out) {
  for (std::size_t i = 0; i < size;) {
    const Byte c = data[i];
    const std::size_t utf8 =
        choice == TextChoice::kUtf8 ? PrintableUtf8Length(data + i, size - i) : 0;
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      *out += static_cast<char>(c);
      ++i;
    } else if (utf8 > 0) {
      out->append(reinterpret_cast<const char*>(data + i), utf8);
      i += utf8;
    } else if (choice == TextChoice::kLatin1 && c >= 0xA0) {
      *out += static_cast<char>(0xC0 | (c >> 6));
      *out += static_cast<char>(0x80 | (c & 0x3F));
      ++i;
    } else {
      // Only one byte is escaped before the scan goes on, so a well-formed character right after a
      // stray byte is still recognised.
      append_hex_escape(c, out);
      ++i;
    }
  }
}

// ---- Writing ---------------------------------------------------------------------------

// Whether a CSV value must be quoted to read back: a comma, a quote, or a space at either
// end (which a spreadsheet may drop).
bool NeedsCsvQuotes(std::string_view text) {
  // Line breaks need no test here: AppendText has already escaped control characters. The empty
  // check must precede front() and back().
  return text.find_first_of(",\"") != std::string_view::npos ||
         (!text.empty() && (text.front() == ' ' || text.back() == ' '));
}

// "value", the field's text with each quote doubled; bare where a trimmed listing can
// leave it so.
void AppendCsvValue(const std::string& text, bool trim, std::string* out) {
  // Without trimming every value is quoted; with it, only those that need it. The text O"B holds a
  // quote, so it is written as "O""B" either way.
  const bool quoted = !trim || NeedsCsvQuotes(text);
  if (quoted) *out += '"';
  for (char c : text) {
    if (c == '"') *out += '"';
    *out += c;
  }
  if (quoted) *out += '"';
}

// "value", the field's text with a backslash before each quote and backslash.
void AppendJsonString(const std::string& text, std::string* out) {
  *out += '"';
  // The field text is already escaped once, so its backslashes are doubled here: \x00 becomes
  // \\x00. JsonLine::String undoes this layer and text_bytes the inner one.
  for (char c : text) {
    if (c == '"' || c == '\\') *out += '\\';
    *out += c;
  }
  *out += '"';
}

// The columns must stay in step with ListingCodec::header: the fields in table order, then the end
// marker. The entry's order numbers have no column and are not written.
void AppendCsv(const ListingCodec& codec, bool trim, const ListingEntry& entry, std::string* out) {
  for (const NamedField& f : kFields) {
    AppendCsvValue(codec.field(entry.record, f.field), trim, out);
    *out += ',';
  }
  *out += IsEndMarker(entry.record) ? "yes\n" : "no\n";
}

void AppendJsonLine(const ListingCodec& codec, const ListingEntry& entry, std::string* out) {
  *out += '{';
  // Each member can end with a comma because the end marker member is written last in every case.
  for (const NamedField& f : kFields) {
    *out += '"';
    *out += f.name;
    *out += "\":";
    AppendJsonString(codec.field(entry.record, f.field), out);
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
bool PutField(const NamedField& f, std::string_view text, TextChoice choice, AdrFileRecord& record,
              std::string* reason) {
  std::string bytes, why;
  if (!text_bytes(text, choice, &bytes, &why)) {
    *reason = std::string(f.name) + ": " + why;
    return false;
  }
  // The record number is recognised by its offset. It must fill its field, since padding a short
  // one with spaces would store a different number.
  const bool exact = f.field.offset == rec::kNumber.offset;
  // Sizes are counted after decoding, so an escape such as \x41 counts as one byte, not four.
  if (bytes.size() > f.field.length || (exact && bytes.size() != f.field.length)) {
    *reason = std::string(f.name) + ": " + std::to_string(bytes.size()) + " bytes, not " +
              std::to_string(f.field.length);
    return false;
  }
  // Longer values were refused above, so this only pads. It restores the spaces a trimmed listing
  // dropped, and the copy below then overwrites the whole field.
  bytes.resize(f.field.length, ' ');
  std::memcpy(record.data() + f.field.offset, bytes.data(), f.field.length);
  return true;
}

// Answers -1 for a name that is no field. decode_header keeps that -1 in columns_ to stand for the
// end marker's column.
int FieldIndex(std::string_view name) {
  for (std::size_t i = 0; i < kFields.size(); ++i)
    if (name == kFields[i].name) return static_cast<int>(i);
  return -1;
}

// One CSV line split into its values: quoted ("" a quote inside) or bare.
bool SplitCsv(std::string_view line, std::vector<std::string>* values, std::string* reason) {
  // An empty line gives one empty value, and "a," gives two, the second empty. A quote inside a
  // bare value is kept as an ordinary character.
  values->clear();
  std::size_t i = 0;
  for (;;) {
    std::string value;
    if (i < line.size() && line[i] == '"') {
      for (++i;; ++i) {
        // Only one line is seen here, so a quoted value cannot run on over a line break.
        if (i >= line.size()) {
          *reason = "a quoted value is not closed";
          return false;
        }
        // The doubled quote must be tested before the closing one: "a""b",c splits into a"b and c,
        // where the other order would end the first value after a.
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
    // The test comes after the value is stored, so the value after a final comma is counted too.
    if (i >= line.size()) return true;
    ++i;  // The comma.
  }
}

// A JSON object of adr-dump's lines: string members, a boolean, and one object of
// unsigned integers ("order"). Strings hold ASCII; \uNNNN above 007F is refused.
class JsonLine {
 public:
  // Holds a view of the text, which must outlive the parser. Position and error are not reset, so
  // each line needs a new JsonLine, as decode makes.
  JsonLine(std::string_view text, TextChoice choice) : s_(text), choice_(choice) {}

  // Reads one whole line. Members may come in any order; every field must be given once, while the
  // order and the end marker may be absent. The lambda consumes each member's value, and a false
  // from it ends the parse.
  bool Parse(ListingEntry* entry, std::string* reason) {
    std::vector<bool> seen(kFields.size(), false);
    bool ok = Object([&](const std::string& name) {
      const int field = FieldIndex(name);
      if (field >= 0) {
        std::string text;
        if (seen[field]) return Fail(quoted_excerpt(name) + " given twice");
        seen[field] = true;
        // PutField writes its cause straight into error_, so Stop only passes the failure on.
        return String(&text) &&
               (PutField(kFields[field], text, choice_, entry->record, &error_) || Stop());
      }
      if (name == kOrderMember) return Order(entry);
      // The value is checked for its form but not kept: whether an entry is the end marker follows
      // from its record number.
      if (name == kEndMarkerMember) return Boolean();
      return Fail("an unknown member " + quoted_excerpt(name));
    });
    Space();
    if (ok && pos_ != s_.size()) ok = Fail("text after the object");
    // Missing fields are looked for only after a good parse, so an earlier error is the one
    // reported.
    for (std::size_t i = 0; ok && i < kFields.size(); ++i)
      if (!seen[i]) ok = Fail(std::string("no \"") + kFields[i].name + "\"");
    if (!ok) *reason = error_;
    return ok;
  }

 private:
  // Keeps the first cause and always answers false, so that a reader can fail with a single
  // return.
  bool Fail(const std::string& why) {
    if (error_.empty()) error_ = why;
    return false;
  }
  bool Stop() { return false; }  // error_ is set already.
  void Space() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  // Skips blanks before looking. On a mismatch only those blanks are consumed, so the caller can
  // go on to try another character.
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
    // Used for the line and, from within a member, for the nested order object; both move the same
    // pos_. After a comma a name must follow, so {"a":"b",} is refused.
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
      if (pending_ != 0 && (c != '\\' || pos_ >= s_.size() || s_[pos_] != 'u'))
        return Fail("a \\u escape of half a surrogate pair");
      if (c != '\\') {
        *out += c;
        continue;
      }
      // A backslash as the last character leaves the loop and is reported as an unclosed string.
      if (pos_ >= s_.size()) break;
      c = s_[pos_++];
      // The two strings are paired by position: n is at index 5 of the first and the line feed at
      // index 5 of the second. Change them together.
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
        if (!Character(value, out)) return false;
      } else {
        return Fail(std::string("an unknown escape \\") + c);
      }
    }
    // Without this test a held half could be left over when the string closes.
    if (pending_ != 0) return Fail("a \\u escape of half a surrogate pair");
    return Take('"') || Fail("a string is not closed");
  }
  // A \u escape's character in UTF-8, as a text choice of characters reads it; escaped
  // text holds ASCII only. A surrogate pair's first half awaits its second.
  bool Character(unsigned value, std::string* out) {
    if (value > 0x7F && choice_ == TextChoice::kEscape)
      return Fail("a \\u escape above 007F; fields hold bytes as \\xNN (or give --text)");
    if (value >= 0xD800 && value <= 0xDBFF) {
      pending_ = value;
      return true;
    }
    if (value >= 0xDC00 && value <= 0xDFFF) {
      if (pending_ == 0) return Fail("a \\u escape of half a surrogate pair");
      value = 0x10000 + ((pending_ - 0xD800) << 10) + (value - 0xDC00);
    } else if (pending_ != 0) {
      return Fail("a \\u escape of half a surrogate pair");
    }
    pending_ = 0;
    // The result is UTF-8 under kLatin1 too, because text_bytes later turns such characters into
    // single bytes. Surrogate values never get this far uncombined.
    if (value < 0x80) {
      *out += static_cast<char>(value);
    } else if (value < 0x800) {
      *out += static_cast<char>(0xC0 | (value >> 6));
      *out += static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
      *out += static_cast<char>(0xE0 | (value >> 12));
      *out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (value & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (value >> 18));
      *out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (value & 0x3F));
    }
    return true;
  }
  bool Boolean() {
    Space();
    for (std::string_view word : {"true", "false"}) {
      // Matches a prefix only; for "truex" the x is then refused by Object, which wants a comma or
      // a closing brace.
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
      // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 read so far,
      // a next digit 5 gives exactly UINT64_MAX and passes, while 6 is refused.
      if (*value > (UINT64_MAX - digit) / 10) return Fail("an order number out of range");
      *value = *value * 10 + digit;
    }
    // No digits at all, as with a minus sign, is an error; a fraction stops at its point and is
    // refused by Object.
    return pos_ > start || Fail("an order number was expected");
  }
  bool Order(ListingEntry* entry) {
    // Collected in a local and stored in the entry only when every key was given once, so the
    // entry never holds a half-read order.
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
  TextChoice choice_;
  unsigned pending_ = 0;  // The first half of a surrogate pair, or 0.
  std::size_t pos_ = 0;
  std::string error_;
};

bool DecodeCsvRow(const std::vector<int>& columns, TextChoice choice, std::string_view line,
                  ListingEntry* entry, std::string* reason) {
  std::vector<std::string> values;
  if (!SplitCsv(line, &values, reason)) return false;
  // SplitCsv yields at least one value, so with no columns set every row is refused here.
  if (values.size() != columns.size()) {
    *reason = std::to_string(values.size()) + " values, not " + std::to_string(columns.size());
    return false;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A negative column is the end marker's: yes or no is checked for form only, as the record
    // number decides.
    if (columns[i] < 0) {
      if (values[i] != "yes" && values[i] != "no") {
        *reason = std::string(kEndMarkerMember) + ": neither yes nor no";
        return false;
      }
    } else if (!PutField(kFields[columns[i]], values[i], choice, entry->record, reason)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string quoted_excerpt(std::string_view text) {
  constexpr std::size_t kShown = 40;
  // Cut to 40 bytes before being made visible, so the excerpt in a message can be longer than 40
  // once escaped.
  const std::string_view shown = text.substr(0, kShown);
  return "\"" + visible(reinterpret_cast<const Byte*>(shown.data()), shown.size()) + "\"" +
         (text.size() > kShown ? "..." : "");
}

bool parse_text_choice(std::string_view name, TextChoice* choice, std::string* problem) {
  constexpr std::pair<std::string_view, TextChoice> kNames[] = {{"escape", TextChoice::kEscape},
                                                                {"utf8", TextChoice::kUtf8},
                                                                {"latin1", TextChoice::kLatin1}};
  for (const auto& [known, value] : kNames) {
    if (name == known) {
      *choice = value;
      return true;
    }
  }
  *problem = "--text: '" + std::string(name) + "' is not utf8, latin1 or escape";
  return false;
}

std::string field_text(const Byte* data, std::size_t size, TextChoice choice) {
  std::string out;
  out.reserve(size);
  AppendText(data, size, choice, &out);
  return out;
}

bool text_bytes(std::string_view text, TextChoice choice, std::string* bytes, std::string* reason) {
  // Declared outside the block because text is pointed at it below and is still read by
  // from_visible.
  std::string latin1;
  if (choice == TextChoice::kLatin1) {
    // Each character U+0080..U+00FF (two bytes of UTF-8) becomes its byte; the escapes
    // are ASCII and pass on to from_visible as they stand.
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<Byte>(text[i]);
      // A zero stands in for the byte after the last one; it is outside 80..BF, so a lone lead
      // byte at the end is refused.
      const auto next = i + 1 < text.size() ? static_cast<Byte>(text[i + 1]) : Byte{0};
      if (c < 0x80) {
        latin1 += text[i];
      } else if ((c == 0xC2 || c == 0xC3) && next >= 0x80 && next <= 0xBF) {
        // C3 A9 gives (3 << 6) | 0x29 = E9, and C2 A9 gives (2 << 6) | 0x29 = A9.
        latin1 += static_cast<char>(((c & 0x03) << 6) | (next & 0x3F));
        ++i;
      } else {
        *reason = quoted_excerpt(text.substr(i, 4)) +
                  " is not a Latin-1 character in UTF-8; give its bytes as \\xNN";
        return false;
      }
    }
    text = latin1;
  }
  if (!from_visible(text, bytes)) {
    *reason = "a backslash must begin \\xNN";
    return false;
  }
  return true;
}

std::string ListingCodec::field(const AdrFileRecord& record, const Field& f) const {
  std::size_t length = f.length;
  // Only trailing spaces go, and PutField puts them back. The number is left whole because reading
  // demands its full length.
  if (text_.trim && f.offset != rec::kNumber.offset)
    while (length > 0 && record[f.offset + length - 1] == ' ') --length;
  return field_text(record.data() + f.offset, length, text_.choice);
}

std::string ListingCodec::header() const {
  // The other formats have no header line, so the answer is empty for them.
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
      // Records go out as raw bytes with no separator, and the end marker is left out altogether.
      if (!IsEndMarker(entry.record)) out->append(entry.record.begin(), entry.record.end());
      return;
    case ListingFormat::kCsv:
      AppendCsv(*this, text_.trim, entry, out);
      return;
    case ListingFormat::kJsonLines:
      AppendJsonLine(*this, entry, out);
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
    // FieldIndex gives -1 both for the end marker and for an unknown name, so the name itself must
    // tell them apart.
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
  // Stored only once the whole header is accepted; a refused header leaves the former columns in
  // place.
  columns_ = std::move(columns);
  return true;
}

bool ListingCodec::decode(std::string_view piece, ListingEntry* entry, std::string* reason) const {
  switch (format_) {
    case ListingFormat::kUnload:
      // Unload pieces have no inner structure to check, so the exact size is the only test, and it
      // keeps the copy within both buffers.
      if (piece.size() != kFileRecordSize) {
        *reason = std::to_string(piece.size()) + " bytes, not " + std::to_string(kFileRecordSize);
        return false;
      }
      std::memcpy(entry->record.data(), piece.data(), kFileRecordSize);
      return true;
    case ListingFormat::kCsv:
      return DecodeCsvRow(columns_, text_.choice, piece, entry, reason);
    case ListingFormat::kJsonLines:
      return JsonLine(piece, text_.choice).Parse(entry, reason);
  }
  return false;
}

}  // namespace adr
