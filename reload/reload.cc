/*
 * Builds an address file from a listing or, with --compact or --salvage, from the target itself. A
 * listing is first read whole into memory, where unusable entries are refused; the rest are sorted
 * by number and checked for repeated numbers and repeated duplicate orders. Only when the refusals
 * and options allow it are the survivors handed to the keyed file's load, so a bad input ends the
 * run before the target is written. Entries refused after reading are flagged and stay in place
 * until just before the load, which keeps the parallel vectors in step. Steps that can end the run
 * return an exit status, or -1 to go on.
 */
#include "reload/reload.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "choice/engine_choice.h"
#include "records/digits.h"
#include "records/file_record.h"
#include "records/visible.h"
#include "reload/input.h"
#include "reload/own_listing.h"
#include "storage/keyed_file.h"
#include "tool/new_file.h"
#include "tool/progress.h"

namespace adr {
namespace {

constexpr char kUsage[] =
    "Usage: adr-reload [OPTION]... [INPUT]\n"
    "Build a new address file from INPUT (standard input when absent or -): an unload\n"
    "(adr-dump --unload: 350-byte records back to back), or adr-dump's --csv or --jsonl\n"
    "output. Record numbers are kept; derived keys are made as a Write makes them. The\n"
    "new file is built beside the old one and takes its place only when complete and on\n"
    "disk; the old one is refused while another process has it open.\n"
    "\n"
    "  -f, --file=PATH   the address file to build (default ./PXADR.DAT)\n"
    "      --csv         INPUT is CSV with a header line, as adr-dump --csv writes it\n"
    "      --jsonl       INPUT is JSON Lines, as adr-dump --jsonl writes it\n"
    "      --text=CHOICE the CSV or JSON Lines fields are text as adr-dump --text=CHOICE\n"
    "                    writes it: escape (the default), utf8 or latin1; \\xNN is the\n"
    "                    byte NN in each, and a field shorter than its length (as a\n"
    "                    trimmed listing leaves it) is filled with spaces\n"
    "      --skip-bad    build from the good entries, leaving out the ones refused\n"
    "      --allow-empty build the file even from an input with no entries (an empty\n"
    "                    file), and read standard input when it is a terminal\n"
    "      --compact     rebuild the file from its own entries, in place, giving back\n"
    "                    the room of deleted ones: numbers, every key's order and the\n"
    "                    order of duplicates kept; no INPUT\n"
    "      --salvage     rebuild a damaged file in place from every intact stored\n"
    "                    record found in its bytes (adr-dump --salvage tells which);\n"
    "                    no INPUT\n"
    "  -h, --help        show this help and exit\n"
    "      --version     show the version and exit\n"
    "\n"
    "Entries may come in any order. Duplicates of each key stand in record-number order,\n"
    "unless JSON Lines carry \"order\", which keeps the order the file had. An entry is\n"
    "refused (with its record or line) when it is short or malformed, its number is not\n"
    "8 digits or is the end marker's, or its number was given before. An input with no\n"
    "entries, or whose every entry is refused, replaces nothing: a listing that fails\n"
    "upstream of a pipe leaves the file as it was. The input is held in memory: about\n"
    "half a kilobyte an entry.\n"
    "\n"
    "A reload replaces every change made to the file after its input was listed. An\n"
    "input piped from adr-dump listing this same file is refused: --compact and\n"
    "--salvage hold the file from their first read to the new file's rename, so no\n"
    "change is lost; the file is refused while anyone has it open, and a kill leaves\n"
    "it as it was.\n"
    "\n"
    "Exit status: 0 built, 1 entries refused (nothing replaced, or with --skip-bad left\n"
    "out) or no entries, 2 bad arguments, the input cannot be read, or the file is in use\n"
    "or cannot be written.\n"
    "\n"
    "With ADR_DATABASE set (a libpq connection string), the file built is the one on\n"
    "that PostgreSQL server, in the schema its search path names; --file is not used.\n"
    "The load is one transaction: the server's file changes only when all of it commits,\n"
    "and is refused while any session has the file open.\n";

struct Options {
  std::string target = "PXADR.DAT";
  std::string input = "-";
  ListingFormat format = ListingFormat::kUnload;
  TextChoice text = TextChoice::kEscape;
  // Kept apart from `text`, whose default is the same as an explicit --text=escape; without it,
  // --text given for an unload could not be told from no --text.
  bool text_given = false;
  bool skip_bad = false;
  bool allow_empty = false;
  std::optional<RebuildSource> rebuild;  // --compact, --salvage: the file from itself.
};

// Refusals printed one line each; the others are counted in the summary.
constexpr std::uint64_t kRefusalsShown = 100;

// "1 entry", "2 entries".
std::string Entries(std::uint64_t n) {
  return std::to_string(n) + (n == 1 ? " entry" : " entries");
}

// The entries accepted so far, in input order, with where each stood in the input.
struct Accepted {
  std::vector<LoadRecord> records;
  std::vector<std::uint64_t> positions;
  // Runs in parallel with the other two: index i is the same entry in each. Every flag is still
  // false when SortByNumber() reorders the entries, which is why it permutes just records and
  // positions.
  std::vector<bool> refused;
};

// Holds the state of one run. Nothing resets the counters or the entries, so each run needs its
// own object.
class Reload {
 public:
  Reload(std::FILE* in, std::FILE* out, std::FILE* err)
      : in_(in), out_(out), err_(err), progress_(err) {}
  int Run(int argc, char** argv);

 private:
  int ParseArguments(int argc, char** argv);
  // Returns the exit status as well, so that ParseArguments() can report a problem and end the run
  // in one statement.
  int Usage(const std::string& problem) {
    std::fprintf(err_, "adr-reload: %s\nTry 'adr-reload --help' for more information.\n",
                 problem.c_str());
    return kReloadFailed;
  }
  // A message about the input or the target, naming it.
  void Say(const std::string& name, const std::string& text) {
    progress_.clear();
    std::fprintf(err_, "adr-reload: %s: %s\n", name.c_str(), text.c_str());
  }
  // Counts and prints, but marks nothing: the caller must leave the entry out of entries_ or set
  // its refused flag. With 250 refusals, 100 lines are printed and the summary gives 250.
  void Refuse(std::uint64_t position, const std::string& reason) {
    if (++refused_ <= kRefusalsShown)
      Say(input_name_, position_name(options_.format, position) + ": " + reason);
  }
  // " (the first 100 shown)" after a count of refusals, when some went unshown.
  std::string Unshown() const {
    return refused_ > kRefusalsShown ? " (the first " + std::to_string(kRefusalsShown) + " shown)"
                                     : "";
  }
  std::string Hint() const { return hint_.empty() ? "" : "; " + hint_; }
  // The status returned suits Build(); Rebuild() ignores it and chooses its own.
  int FailTarget(const std::string& text, FileStatus status) {
    Say(TargetLabel(), text + ": " + status.Described() + "; nothing replaced");
    return kReloadFailed;
  }
  // What messages name the target by: the server's file never by its connection string,
  // which may hold a password.
  std::string TargetLabel() const { return chosen_file_label(options_.target); }
  // Writes `text` to `out_`: kReloadOk when all of it was written.
  int Print(const char* text) {
    std::fputs(text, out_);
    // A failed fputs leaves the stream's error flag set even if the flush then succeeds. Clearing
    // errno here keeps a stale value from being reported as the cause; when it is still 0, the
    // general wording is used.
    errno = 0;
    if (std::fflush(out_) == 0 && !std::ferror(out_)) return kReloadOk;
    Say("standard output", std::string("cannot write it: ") +
                               (errno != 0 ? std::strerror(errno) : "a write to it failed"));
    return kReloadFailed;
  }
  int ReadInput(std::FILE* in);
  void Accept(const InputEntry& entry);
  void SortByNumber();
  void RefuseSharedOrder();
  // The entries to load: the refused ones out, the end marker in.
  std::span<const LoadRecord> LoadRecords();
  int Build();
  int Report(std::uint64_t loaded);
  // --compact and --salvage: the target rebuilt from itself, held throughout.
  int Rebuild();

  std::FILE* in_;
  std::FILE* out_;
  std::FILE* err_;
  TerminalProgress progress_;
  Options options_;
  std::string input_name_;
  Accepted entries_;
  std::string hint_;  // What the input looks like, when not what the format option says.
  // Includes entries that were never stored, such as malformed ones, so it can be larger than the
  // number of flags set in entries_.refused.
  std::uint64_t refused_ = 0;
  std::uint64_t keys_differed_ = 0;
  // 0 means none seen yet, as positions count from 1.
  std::uint64_t first_order_position_ = 0;  // The first entry, with or without "order".
  bool ordered_ = false;                    // Whether the first entry carried "order".
};

int Reload::Run(int argc, char** argv) {
  // --help and --version end the run here too, with the status of their printing.
  if (int status = ParseArguments(argc, argv); status >= 0) return status;
  if (options_.rebuild) return Rebuild();
  const bool from_stdin = options_.input == "-";
  input_name_ = from_stdin ? "standard input" : options_.input;
  // Has to come before the input is read: the check finds the listing through its running process,
  // and one that has ended is no longer found.
  if (from_stdin && input_lists_own_target(fileno(in_), options_.target, chosen_database())) {
    Say(input_name_,
        "a listing of " + TargetLabel() +
            " itself, through a pipe: built from it, the file would lose every change "
            "made after the listing read its entry; nothing replaced (adr-reload --compact "
            "rebuilds the file from itself, adr-reload --salvage repairs a damaged one, "
            "each holding it throughout)");
    return kReloadFailed;
  }
  // Without this, a run started with neither INPUT nor a redirection would sit waiting for typed
  // entries.
  if (from_stdin && !options_.allow_empty && isatty(fileno(in_)) == 1) {
    Say(input_name_,
        "a terminal, not a listing; nothing replaced (give INPUT or redirect "
        "standard input; --allow-empty reads entries typed here)");
    return kReloadRefused;
  }
  // Just a file opened here is closed again below; the stream handed to run_reload() stays the
  // caller's.
  std::FILE* in = from_stdin ? in_ : std::fopen(options_.input.c_str(), "rb");
  if (in == nullptr) {
    Say(input_name_, std::string("cannot read it: ") + std::strerror(errno));
    return kReloadFailed;
  }
  // Building the target would empty or remove an input under its new file's name.
  if (struct stat st; chosen_database().empty() && fstat(fileno(in), &st) == 0 &&
                      S_ISREG(st.st_mode) && is_new_file_of(st, options_.target)) {
    if (!from_stdin) std::fclose(in);
    Say(input_name_, "it stands under the name of the new file a build of " + TargetLabel() +
                         " makes, and would be lost; nothing replaced (give it another name)");
    return kReloadFailed;
  }
  const int read = ReadInput(in);
  if (!from_stdin) std::fclose(in);
  if (read >= 0) return read;
  // This order matters: RefuseSharedOrder() passes over entries already refused for a repeated
  // number, and those are marked by the sort step.
  SortByNumber();
  RefuseSharedOrder();
  // Counted from the flags, not from refused_, which includes entries never stored. Of ten entries
  // with two malformed and one repeated number, eight are stored, refused_ is 3 and 7 are
  // accepted.
  const std::uint64_t accepted = static_cast<std::uint64_t>(
      std::count(entries_.refused.begin(), entries_.refused.end(), false));
  // --skip-bad does not help when every entry was refused, and neither does --allow-empty, which
  // is for an input that had no entries to refuse.
  if (refused_ > 0 && (accepted == 0 || !options_.skip_bad)) {
    Say(input_name_, Entries(refused_) + " refused" + Unshown() + Hint() + "; nothing replaced" +
                         (accepted == 0 ? ", none being left to build from"
                                        : " (--skip-bad builds from the others)"));
    return kReloadRefused;
  }
  // Reached with nothing accepted only if nothing was refused either: an empty input, or for
  // instance one that holds just the end marker.
  if (accepted == 0 && !options_.allow_empty) {
    Say(input_name_,
        "no entries" + Hint() + "; nothing replaced (--allow-empty builds an empty file)");
    return kReloadRefused;
  }
  // The target only now, once the input is read.
  return Build();
}

// Returns an exit status when the run ends here, -1 when it goes on.
int Reload::ParseArguments(int argc, char** argv) {
  // Options without a short form are numbered from 256, above any character, so they cannot clash
  // with 'f', 'h' or getopt's ':' and '?'.
  enum { kCsv = 256, kJsonLines, kText, kSkipBad, kAllowEmpty, kCompact, kSalvage, kVersion };
  static const option kLong[] = {{"file", required_argument, nullptr, 'f'},
                                 {"csv", no_argument, nullptr, kCsv},
                                 {"text", required_argument, nullptr, kText},
                                 {"jsonl", no_argument, nullptr, kJsonLines},
                                 {"skip-bad", no_argument, nullptr, kSkipBad},
                                 {"allow-empty", no_argument, nullptr, kAllowEmpty},
                                 {"compact", no_argument, nullptr, kCompact},
                                 {"salvage", no_argument, nullptr, kSalvage},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, kVersion},
                                 {nullptr, 0, nullptr, 0}};
  bool format_given = false;
  opterr = 0;  // The messages below are ours.
  optind = 0;  // A fresh scan: glibc re-initialises on 0.
  for (;;) {
    // The leading ':' makes getopt return ':' for a missing value and '?' for an unknown option,
    // which gives the two their own messages.
    int c = getopt_long(argc, argv, ":f:h", kLong, nullptr);
    if (c == -1) break;
    switch (c) {
      case 'f':
        options_.target = optarg;
        if (options_.target.empty()) return Usage("--file: the path is empty");
        break;
      case kCsv:
      case kJsonLines: {
        const ListingFormat f = c == kCsv ? ListingFormat::kCsv : ListingFormat::kJsonLines;
        // Giving the same format twice is harmless; only a different one is an error.
        if (format_given && options_.format != f)
          return Usage("--csv and --jsonl exclude each other");
        options_.format = f;
        format_given = true;
        break;
      }
      case kText:
        if (std::string problem; !parse_text_choice(optarg, &options_.text, &problem))
          return Usage(problem);
        options_.text_given = true;
        break;
      case kSkipBad:
        options_.skip_bad = true;
        break;
      case kAllowEmpty:
        options_.allow_empty = true;
        break;
      case kCompact:
      case kSalvage: {
        const RebuildSource source =
            c == kCompact ? RebuildSource::kEntries : RebuildSource::kSalvage;
        if (options_.rebuild && *options_.rebuild != source)
          return Usage("--compact and --salvage exclude each other");
        options_.rebuild = source;
        break;
      }
      case 'h':
        // Whatever follows --help on the command line is not looked at.
        return Print(kUsage);
      case kVersion:
        return Print("adr-reload " ADR_VERSION "\n");
      case ':':
        return Usage(std::string("option '") + argv[optind - 1] + "' needs a value");
      default:
        return Usage(std::string("unknown option '") + argv[optind - 1] + "'");
    }
  }
  // glibc's getopt_long moves operands behind the options, so INPUT may stand before them, as in
  // "adr-reload list.csv --csv".
  if (optind < argc) options_.input = argv[optind++];
  if (optind < argc) return Usage(std::string("unexpected argument '") + argv[optind] + "'");
  // Tested after the loop because options come in any order. --file is not among those excluded,
  // since it names the file to rebuild.
  if (options_.rebuild &&
      (options_.input != "-" || format_given || options_.skip_bad || options_.allow_empty))
    return Usage(
        "--compact and --salvage build the file from itself: no INPUT, --csv, "
        "--jsonl, --skip-bad or --allow-empty");
  // Also waits for the loop's end, as --text may stand before --csv. It catches --text beside
  // --compact or --salvage too, the format then still being kUnload.
  if (options_.text_given && options_.format == ListingFormat::kUnload)
    return Usage("--text reads the fields of --csv or --jsonl; an unload holds bytes");
  return -1;
}

// Returns an exit status when the run ends here, -1 when it goes on.
int Reload::ReadInput(std::FILE* in) {
  struct stat st;
  // 0 for a pipe or a terminal, whose size is not known: no progress is then shown, and the
  // vectors grow as entries arrive.
  const std::uint64_t size = fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode)
                                 ? static_cast<std::uint64_t>(st.st_size)
                                 : 0;
  InputReader reader(in, options_.format, options_.text);
  // Room for all of it at once: an unload holds 350 bytes an entry, a listing more.
  const std::uint64_t expected = size / kFileRecordSize + 1;
  // Growing a vector holds its old and new blocks at once; reserving first avoids that for a
  // regular file. An unload of 3,500,000 bytes reserves room for 10,001 entries.
  entries_.records.reserve(expected);
  entries_.positions.reserve(expected);
  entries_.refused.reserve(expected);
  InputEntry entry;
  std::string reason;
  for (std::uint64_t n = 0;; ++n) {
    switch (reader.next(&entry, &reason)) {
      case InputReader::Next::kEntry:
        Accept(entry);
        break;
      case InputReader::Next::kBad:
        // The entry is not stored, and reading goes on, so one run reports the bad entries of the
        // whole input.
        Refuse(entry.position, reason);
        break;
      case InputReader::Next::kEnd:
        // Set even when all went well; it is shown only in messages that say nothing was replaced.
        hint_ = input_format_hint(options_.format, reader.head());
        return -1;
      case InputReader::Next::kUnusable:
        hint_ = input_format_hint(options_.format, reader.head());
        Say(input_name_, reason + Hint() + "; nothing replaced");
        return kReloadRefused;
      case InputReader::Next::kReadError:
        Say(input_name_, "cannot read it: " + std::string(std::strerror(errno)));
        return kReloadFailed;
    }
    if (size > 0 && n % 4096 == 0)
      progress_.show("adr-reload: reading " + input_name_, reader.bytes_read(), size);
  }
}

// Checks one entry and stores it with freshly made derived keys. A refusal returns before the
// three pushes at the end, so the vectors stay the same length.
void Reload::Accept(const InputEntry& entry) {
  const Byte* given = entry.record.data();
  // Comes before the digit test, which eight 0xFF bytes would fail. A proper end marker, as an
  // unload carries, is dropped without counting as a refusal.
  if (is_end_marker_number(given)) {
    // The new file gets its own end marker, as Create makes it.
    if (!is_end_marker(given))
      Refuse(entry.position, "numbered with eight 0xFF bytes, the end marker's number");
    return;
  }
  if (!parse_digits(given, rec::kNumber.length)) {
    Refuse(entry.position,
           "ADR-NUMBER \"" + visible(given, rec::kNumber.length) + "\" is not 8 digits");
    return;
  }
  // The first entry to get this far settles whether the input carries "order". Its position is
  // remembered even if it is refused below for its order numbers, so the choice does not change
  // with the next entry.
  if (entries_.records.empty() && first_order_position_ == 0) {
    first_order_position_ = entry.position;
    ordered_ = entry.order.has_value();
  }
  // Mixed input has no one order: numbers taken from the listing and numbers made from the sorted
  // place would meet in the same keys.
  if (entry.order.has_value() != ordered_) {
    Refuse(entry.position, std::string(ordered_ ? "no" : "an") + " \"" + kOrderMember +
                               "\", unlike " +
                               position_name(options_.format, first_order_position_));
    return;
  }
  LoadRecord r;
  build_file_record(given, r.record);
  // Compares bytes 8 to 37, the three derived keys, with those just built. A difference is counted
  // for the report and is no ground for refusal.
  if (std::memcmp(r.record.data() + rec::kDerivedKeys.offset, given + rec::kDerivedKeys.offset,
                  rec::kDerivedKeys.length) != 0)
    ++keys_differed_;
  // Without "order", the sequence numbers are given once the entries are in number order.
  for (int alt = 0; ordered_ && alt < kAltKeyCount; ++alt) {
    // `order` is sure to hold a value here: ordered_ is true, and an entry that differs from it
    // was refused above.
    r.seqs[alt] = (*entry.order)[alt];
    // 0 is kept for the end marker, which LoadRecords() adds with that number in every alternate
    // key.
    if (r.seqs[alt] == 0 || r.seqs[alt] >= kSequenceLimit) {
      Refuse(entry.position, std::string("\"") + kOrderMember + "\" numbers are 1 to " +
                                 std::to_string(kSequenceLimit - 1));
      return;
    }
  }
  entries_.records.push_back(r);
  entries_.positions.push_back(entry.position);
  entries_.refused.push_back(false);
}

// Puts v[order[i]] at v[i] for every i, in place, one cycle of the permutation at a time:
// the records are most of the memory a reload takes, and are not copied.
template <class T>
void Permute(std::vector<std::size_t> order, std::vector<T>& v) {
  for (std::size_t i = 0; i < order.size(); ++i) {
    // Passes over entries already in place, including those an earlier cycle put there: each
    // finished slot has its order set to itself.
    if (order[i] == i) continue;
    T held = std::move(v[i]);
    std::size_t j = i;
    // With order {2, 0, 1} and v {b, c, a}: b is held, a moves to slot 0 and c to slot 2, then the
    // walk stops at slot 1, whose source is the start, and b goes there, giving {a, b, c}.
    for (; order[j] != i; j = std::exchange(order[j], j)) v[j] = std::move(v[order[j]]);
    v[j] = std::move(held);
    order[j] = j;
  }
}

// Puts the entries in record-number order (an unload is in it already), refusing every
// later entry with a number given before. Without "order", duplicates then stand in number
// order: a listing in any key order builds the same file as one in number order.
void Reload::SortByNumber() {
  std::vector<LoadRecord>& records = entries_.records;
  // Compares positions in `records`, not the records themselves, so the sort moves only indexes.
  // The numbers are eight digits each, for which byte order is numeric order.
  auto by_number = [&](std::size_t a, std::size_t b) {
    return std::memcmp(records[a].record.data(), records[b].record.data(), rec::kNumber.length) < 0;
  };
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), 0);
  if (!std::is_sorted(order.begin(), order.end(), by_number)) {
    // Stable, so that among entries with the same number the one given first stays first and is
    // the one kept below.
    std::stable_sort(order.begin(), order.end(), by_number);
    // Permute() uses up the order it is given, so this call gets a copy and the last one the
    // original. The records go last, once nothing needs them in input order.
    Permute(order, entries_.positions);
    Permute(std::move(order), records);
  }
  // From 1: 0 is the end marker's.
  for (std::size_t i = 0; !ordered_ && i < records.size(); ++i)
    std::fill(std::begin(records[i].seqs), std::end(records[i].seqs), i + 1);
  for (std::size_t i = 1; i < records.size(); ++i) {
    std::size_t first = i - 1;
    while (first > 0 && entries_.refused[first]) --first;
    if (std::memcmp(records[first].record.data(), records[i].record.data(), rec::kNumber.length) !=
        0)
      continue;
    entries_.refused[i] = true;
    Refuse(entries_.positions[i], "ADR-NUMBER " + visible(records[i].record.data(), 8) +
                                      " given before, at " +
                                      position_name(options_.format, entries_.positions[first]));
  }
}

// With "order", each number stands for one place among the duplicates of its key: no two
// entries may give one key the same number.
void Reload::RefuseSharedOrder() {
  // Without "order" each entry took its sequence number from its own place in the sorted list, so
  // no two can share one.
  if (!ordered_) return;
  for (int alt = 0; alt < kAltKeyCount; ++alt) {
    // Pairs of sequence number and entry index. Sorting brings equal numbers together, with the
    // earlier place in the input first.
    std::vector<std::pair<std::uint64_t, std::size_t>> given;
    for (std::size_t i = 0; i < entries_.records.size(); ++i)
      if (!entries_.refused[i]) given.emplace_back(entries_.records[i].seqs[alt], i);
    std::sort(given.begin(), given.end(), [&](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first
                                : entries_.positions[a.second] < entries_.positions[b.second];
    });
    for (std::size_t j = 1; j < given.size(); ++j) {
      if (given[j].first != given[j - 1].first) continue;
      entries_.refused[given[j].second] = true;
      Refuse(entries_.positions[given[j].second],
             std::string("\"") + kOrderMember + "\" " + kOrderNames[alt] + " " +
                 std::to_string(given[j].first) + " given before, at " +
                 position_name(options_.format, entries_.positions[given[j - 1].second]));
    }
  }
}

// To be called once, after all refusals: it closes the gaps in the records alone, and positions
// and flags no longer match them by index afterwards. The span returned views entries_.records,
// which must not change while the load uses it.
std::span<const LoadRecord> Reload::LoadRecords() {
  // The refused entries out, in place: the records are most of the memory a reload takes.
  std::vector<LoadRecord>& load = entries_.records;
  // `kept` is never ahead of i, so no record is overwritten before it has been looked at.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < load.size(); ++i)
    if (!entries_.refused[i]) load[kept++] = load[i];
  load.resize(kept);
  LoadRecord marker;
  marker.record.fill(kHighValue);
  std::fill(std::begin(marker.seqs), std::end(marker.seqs), 0);  // Written first, as by Create.
  // Eight 0xFF bytes compare above any eight digits, so adding the marker at the end keeps the
  // records in number order.
  load.push_back(marker);
  return load;
}

// The new file replaces the target whole, or nothing is replaced: on the local file it is
// made beside the target and takes its place at a successful close; on the server it is one
// transaction.
int Reload::Build() {
  const std::span<const LoadRecord> load = LoadRecords();
  const std::string what = "adr-reload: building " + TargetLabel();
  const FileStatus status = make_keyed_file()->load(
      options_.target.c_str(), load,
      [&](std::uint64_t done, std::uint64_t total) { progress_.show(what, done, total); });
  if (!status.ok()) return FailTarget("cannot build it", status);
  // Leaves the end marker out of the count: an empty input with --allow-empty loads one record and
  // reports 0 entries.
  return Report(load.size() - 1);
}

// Needs no reading, sorting or refusing here; the keyed file does the whole rebuild, and this
// turns its result into messages and an exit status.
int Reload::Rebuild() {
  const bool salvage = *options_.rebuild == RebuildSource::kSalvage;
  const std::string what =
      std::string("adr-reload: ") + (salvage ? "salvaging " : "compacting ") + TargetLabel();
  const RebuildResult built = make_keyed_file()->rebuild(
      options_.target.c_str(), *options_.rebuild,
      [&](std::uint64_t done, std::uint64_t total) { progress_.show(what, done, total); });
  if (!built.status.ok()) {
    FailTarget(salvage ? "cannot salvage it" : "cannot compact it", built.status);
    // A salvage that found no intact copy in a file with the Foreign() status exits like an input
    // without entries; any other failure counts as a failed run.
    return salvage && built.copies == 0 && built.status == FileStatus::Foreign() ? kReloadRefused
                                                                                 : kReloadFailed;
  }
  progress_.clear();
  std::string report = TargetLabel() + ": " + Entries(built.entries) +
                       (salvage ? " salvaged and rebuilt" : " rebuilt, compacted");
  if (salvage) {
    report += " from " + std::to_string(built.copies) + " intact copies; " +
              std::to_string(built.several_ages) +
              " numbers had copies of several ages, the newest kept";
    if (built.undecided > 0)
      report += " (" + std::to_string(built.undecided) +
                " without a stamp to tell their age: the highest sequence kept)";
    report += "; an entry deleted before the damage can come back from an old copy";
  }
  // The rebuild is complete by now: a failure to write this line changes the exit status, not the
  // file.
  std::fprintf(out_, "%s\n", report.c_str());
  return std::fflush(out_) == 0 ? kReloadOk : kReloadFailed;
}

int Reload::Report(std::uint64_t loaded) {
  progress_.clear();
  std::string report = TargetLabel() + ": " + Entries(loaded) + " loaded from " + input_name_;
  if (keys_differed_ > 0)
    report += "; " + std::to_string(keys_differed_) +
              " had derived keys other than a Write makes, and hold a Write's";
  if (refused_ > 0) report += "; " + std::to_string(refused_) + " refused and left out" + Unshown();
  std::fprintf(out_, "%s\n", report.c_str());
  if (std::fflush(out_) != 0) return kReloadFailed;
  // Refusals get this far only under --skip-bad. The file has been built, and the status still
  // tells a script that entries were left out.
  return refused_ > 0 ? kReloadRefused : kReloadOk;
}

}  // namespace

// Each call makes its own Reload, and ParseArguments() restarts getopt's scan, so a second call in
// one process starts afresh.
int run_reload(int argc, char** argv, std::FILE* in, std::FILE* out, std::FILE* err) {
  return Reload(in, out, err).Run(argc, argv);
}

}  // namespace adr
