// The listings adr-dump writes and adr-reload reads back: an unload (the stored records of
// 350 bytes back to back), CSV with a header line, and JSON Lines. This codec is the one
// place that knows their columns, quoting and escaping; the tools only frame its output
// into a stream and cut a stream into the pieces it decodes.
//
// CSV and JSON Lines hold one column or member per stored field, named and ordered as in
// kFileRecordFields, each as text in the listing's text choice (by default the visible
// form of records/visible.h), then whether the entry is the end marker; JSON Lines also
// hold the entry's place among the duplicates of each alternate key. Every byte of the
// record comes back from each of them, read with the same text choice.
#ifndef ADR_TOOL_LISTING_FORMAT_H_
#define ADR_TOOL_LISTING_FORMAT_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/layout.h"

namespace adr {

// "yes"/"no" in CSV, true/false in JSON Lines: whether the entry is the end marker.
constexpr char kEndMarkerMember[] = "end-marker";
// JSON Lines only: the entry's place among the duplicates of each alternate key, an
// object of one number per key; duplicates stand in rising order of these numbers.
constexpr char kOrderMember[] = "order";
// The keys of "order", in the order of the engine's indexes (keys 2 to 5).
constexpr std::array<const char*, kAltKeyCount> kOrderNames = {"ADR-KEY-02", "ADR-KEY-01",
                                                               "ADR-KEY-03", "ADR-FIELD-F"};

// Input text in a message: its first bytes in their visible form, in quotes, "..." after
// them when there was more, so that no message carries raw bytes or runs on for pages.
std::string quoted_excerpt(std::string_view text);

enum class ListingFormat { kUnload, kCsv, kJsonLines };

// How a field's bytes become text in the plain, CSV and JSON Lines listings. Each choice
// reads back to the same bytes: the backslash, the control characters and every byte the
// choice cannot show as a character stand as \xNN, and every other character as itself.
enum class TextChoice {
  kEscape,  // Printable ASCII as it stands, every other byte escaped: the default.
  kUtf8,    // Besides, each well-formed UTF-8 sequence of a printable character.
  kLatin1,  // Besides, each byte 0xA0..0xFF as the Latin-1 character it is, in UTF-8.
};
// The choice --text names: false with the usage problem for any other name.
bool parse_text_choice(std::string_view name, TextChoice* choice, std::string* problem);

// How a listing shows its fields.
struct TextForm {
  TextChoice choice = TextChoice::kEscape;
  // Each field but the record number without its trailing spaces, and CSV values quoted
  // only where a comma, a quote or a space at an end needs it; read back, a shorter field
  // is filled with spaces again.
  bool trim = false;
};

// The bytes as text in `choice`, and back: false with the reason for text that `choice`
// cannot have written (a backslash that begins no \xNN or \\, a character outside
// Latin-1).
std::string field_text(const Byte* data, std::size_t size, TextChoice choice);
bool text_bytes(std::string_view text, TextChoice choice, std::string* bytes, std::string* reason);

// One entry of a listing: the stored record, and its place among the duplicates of keys
// 2 to 5 (in the order of kOrderNames) where the listing carries it.
struct ListingEntry {
  AdrFileRecord record{};
  std::optional<DuplicateOrder> order;
};

class ListingCodec {
 public:
  explicit ListingCodec(ListingFormat format, TextForm text = {}) : format_(format), text_(text) {}

  ListingFormat format() const { return format_; }

  // The field of the record as the listing shows it (the plain listing's values).
  std::string field(const AdrFileRecord& record, const Field& f) const;

  // Writing. What comes before the first entry: CSV's header line (with its newline),
  // nothing in the other formats.
  std::string header() const;
  // Appends the entry: one line with its newline in CSV and JSON Lines ("order" written
  // when the entry has one), the 350 bytes in an unload. An unload leaves the end marker
  // out: a reload gives the new file its own.
  void encode(const ListingEntry& entry, std::string* out) const;

  // Reading, one piece at a time: a line without its line end in CSV and JSON Lines,
  // 350 bytes in an unload. A CSV listing begins with its header, which says the place
  // of each column.
  bool awaits_header() const { return format_ == ListingFormat::kCsv && columns_.empty(); }
  // False with the reason when the line is not a header of adr-dump's columns.
  bool decode_header(std::string_view line, std::string* reason);
  // False with the reason when the piece is not an entry; fields shorter than their
  // length (as a spreadsheet may leave them) are filled with spaces, the record number
  // excepted.
  bool decode(std::string_view piece, ListingEntry* entry, std::string* reason) const;

 private:
  ListingFormat format_;
  TextForm text_;
  // CSV: the field (an index into kFileRecordFields) that each column holds, -1 for the
  // end-marker column.
  std::vector<int> columns_;
};

}  // namespace adr

#endif  // ADR_TOOL_LISTING_FORMAT_H_
