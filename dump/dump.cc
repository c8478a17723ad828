/*
 * Lists, counts, unloads, salvages, copies or checks one address file, or prints its figures or
 * holders, as one command line asks. ParseArguments fills options_ and refuses options that do not
 * go together; Run then hands over to a single action, which gets its engine from make_keyed_file.
 * List and Salvage share the path PastBounds, BeginListing, Emit to out_, which OpenOutput may
 * first point at the --output file. Steps that may end the run early return an exit status, or -1
 * to go on. Write errors are gathered along the way and come out in Finish, so an action that has
 * printed its result must leave through it.
 */
#include "dump/dump.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "choice/engine_choice.h"
#include "dump/output.h"
#include "records/file_record.h"
#include "records/file_status.h"
#include "records/layout.h"
#include "records/visible.h"
#include "storage/keyed_file.h"
#include "tool/listing_format.h"
#include "tool/new_file.h"
#include "tool/progress.h"

namespace adr {
namespace {

// Goes out byte for byte through Write, not as a printf format, so a percent sign in it would need
// no doubling.
constexpr char kUsage[] =
    "Usage: adr-dump [OPTION]...\n"
    "List the entries of an address file in the order of one of its keys, count them,\n"
    "unload them, check the file's consistency, or salvage the entries of a damaged\n"
    "file. The file is opened for input only, shared with other readers.\n"
    "\n"
    "  -f, --file=PATH   the address file (default ./PXADR.DAT)\n"
    "  -k, --key=NN      the order: 00 record number (the default), 01 ADR-KEY-01,\n"
    "                    02 ADR-KEY-02, 03 ADR-KEY-03, 04 ADR-FIELD-F\n"
    "      --from=VALUE  begin at the first entry whose key is not less than VALUE:\n"
    "                    a record number for key 00 (42 means 00000042), a number\n"
    "                    for key 04, the key as stored for keys 01 to 03 (folded to\n"
    "                    lower case, filled with spaces); \\xNN is the byte NN\n"
    "      --to=VALUE    end with the last entry whose key is not greater than VALUE\n"
    "                    (given as for --from)\n"
    "      --limit=N     list at most N entries (the end marker not counted)\n"
    "      --csv         comma-separated values, one line per entry, with a header\n"
    "      --jsonl       JSON Lines, one object per entry, with its \"order\" among\n"
    "                    duplicates of each key\n"
    "      --unload      the entries as 350-byte records back to back, the end marker\n"
    "                    left out: the input of adr-reload and of COBOL sequential\n"
    "                    files with RECORD CONTAINS 350\n"
    "      --text=CHOICE how the fields' bytes become text in the plain, CSV and\n"
    "                    JSON Lines listings: escape (the default) shows printable\n"
    "                    ASCII, utf8 also each UTF-8 character, latin1 also each\n"
    "                    byte 0xA0..0xFF as its Latin-1 character; every other byte,\n"
    "                    and the backslash, as \\xNN (adr-reload --text reads it back)\n"
    "      --trim        drop each field's trailing spaces (CSV quotes a value only\n"
    "                    where it must); adr-reload fills them in again\n"
    "  -o, --output=FILE write the listing to FILE rather than standard output\n"
    "      --count       print how many entries would be listed, the end marker\n"
    "                    not counted\n"
    "      --check       verify that every entry is found under each of its keys,\n"
    "                    every index entry leads to an entry with that key, the\n"
    "                    order of duplicates, the end marker and the format mark\n"
    "      --copy=DEST   a compacted copy of the file as it stood when the copy began,\n"
    "                    beside updaters that go on, in its format version and closed\n"
    "                    cleanly; made beside DEST and renamed over it, as --output\n"
    "                    is; refused while another process has DEST open\n"
    "      --stat        the file's figures, one \"name: value\" a line: entries,\n"
    "                    its bytes, the free bytes, its format version, whether it\n"
    "                    was closed cleanly (on the server: rows, the tables' and\n"
    "                    indexes' bytes, the sessions holding it)\n"
    "      --who         each process (on the server: session) holding the file, one\n"
    "                    a line: its process number, its mode (updater, reader,\n"
    "                    Create), since when; on the server its role, application\n"
    "                    and address\n"
    "      --salvage     read the file without trusting its trees: every intact stored\n"
    "                    record wherever it lies, the newest copy of each number, in\n"
    "                    number order (with --count, a format, --from); an entry\n"
    "                    deleted before the damage can come back from an old copy\n"
    "  -h, --help        show this help and exit\n"
    "      --version     show the version and exit\n"
    "\n"
    "Every listing and count shows the file as it stood at one moment, the one it\n"
    "began at, whatever updaters change meanwhile: an unload beside updaters is a\n"
    "backup of that moment.\n"
    "\n"
    "Every stored field is shown; bytes that are not printable ASCII (or what --text\n"
    "chose), and the backslash, appear as \\xNN. The end marker, the record of 350\n"
    "bytes 0xFF that closes every key order, is marked as such; only entries whose\n"
    "key is all 0xFF too (field F in the loader's file) follow it.\n"
    "\n"
    "Repair of a damaged file, in place: adr-reload --salvage (not a pipe of this\n"
    "listing into a reload of the same file, which adr-reload refuses)\n"
    "\n"
    "With ADR_DATABASE set (a libpq connection string), the file is the one on that\n"
    "PostgreSQL server, in the schema its search path names; --file is not used, and\n"
    "--salvage, which is for local files, is refused.\n"
    "\n"
    "--output is written only once the file is read, as a new file renamed over FILE\n"
    "when complete; never over the file read, its side files (-lock, -closed,\n"
    "-holders, -gate) or its new file. A listing or unload into a file, and a count,\n"
    "show how many entries they have read when standard error is a terminal.\n"
    "\n"
    "Exit status: 0 done, 1 --check found the file inconsistent or --salvage found no\n"
    "entry in it, 2 bad arguments, the file cannot be read or is in use, or the output\n"
    "cannot be written.\n";

// EmitText prints the fields in this order and labels a bare end marker with the name of the first
// one, so the record number has to stay first.
constexpr const auto& kFields = kFileRecordFields;

// `key` and `key_code` are set together by --key; the code serves the messages. `from` and `to`
// keep the text as typed until FromKey turns it into key bytes. `limit` is optional because 0 is a
// real limit: --limit=0 stops before the first entry that is not the end marker, while no limit at
// all lists everything.
struct Options {
  std::string path = "PXADR.DAT";
  KeyNumber key = KeyNumber::kNumber;
  std::string key_code = "00";
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::uint64_t> limit;
  TextForm text;
  std::optional<ListingFormat> listing;  // Empty: the text for people to read.
  std::string output;                    // Empty: standard output.
  bool count = false;
  bool check = false;
  bool salvage = false;
  std::string copy;  // --copy's destination; empty: none.
  bool stat = false;
  bool who = false;
};

// One object serves one run, as the options gathered are not reset. Both streams are borrowed:
// `out` is flushed at the end, but neither is closed here.
class Dump {
 public:
  Dump(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

  int Run(int argc, char** argv);

 private:
  // Returns the exit status so that a check can print its message and leave in one statement.
  int Usage(const std::string& problem) {
    std::fprintf(err_, "adr-dump: %s\nTry 'adr-dump --help' for more information.\n",
                 problem.c_str());
    return kDumpFailed;
  }
  // Clears the progress line of progress_ first, or the message would run on behind it. Salvage,
  // Copy and Check draw with a progress object of their own and must clear that one themselves.
  int Error(const std::string& problem) {
    progress_.clear();
    std::fprintf(err_, "adr-dump: %s: %s\n", chosen_file_label(options_.path).c_str(),
                 problem.c_str());
    return kDumpFailed;
  }
  // What the command line gave, for the checks of how the options combine.
  struct Given {
    bool listing = false;  // An option that shapes a listing.
    bool text = false;     // --text or --trim.
    bool format = false;   // --csv, --jsonl or --unload.
    bool key = false;      // A key other than 00.
  };
  int ParseArguments(int argc, char** argv);
  // Takes the option `c` when it shapes a listing (--from, --to, --limit, --text, --trim,
  // a format): true when it is one, with `*status` the exit status when it is refused.
  bool ListingOption(int c, const char* value, Given& given, int* status);
  // Returns an exit status when the options do not go together, -1 when the run goes on.
  int CheckCombinations(const Given& given);
  bool FromKey(const std::string& value, AdrFileRecord& area, std::string* problem) const;
  int List();
  int Salvage();
  int Check();
  int Copy();
  int Stat();
  // A warning on standard error where the file's reader table is not as its rights make it.
  void WarnOfTheTable();
  int Who();
  void BeginListing();
  // Whether the entry lies past --to, or past the --limit of `listed` entries: the
  // listing ends before it.
  bool PastBounds(const AdrFileRecord& area, bool is_marker, std::uint64_t listed) const;
  // Shows on the terminal how many entries a listing has read.
  void ShowProgress(std::uint64_t read);
  void Emit(const AdrFileRecord& area, const DuplicateOrder& order, bool end_marker);
  void EmitText(const AdrFileRecord& area, bool end_marker);
  int OpenOutput();
  // Completes the output (the --output file put in place): kDumpFailed when any of it
  // was lost.
  int Finish(int status) {
    std::string reason;
    bool written;
    if (own_output_) {
      written = output_.commit(&reason);
      out_ = stdout;
      own_output_ = false;
    } else {
      // Without this a value left by some earlier call would be given as the reason. ferror is
      // asked besides fflush because a write that failed earlier can leave the flush nothing to
      // do, and it would then succeed.
      errno = 0;
      written = std::fflush(out_) == 0 && !std::ferror(out_);
      if (errno == 0) errno = write_errno_;  // A write that failed before the flush.
      if (!written) reason = errno != 0 ? std::strerror(errno) : "a write to it failed";
    }
    if (!written) {
      std::fprintf(err_, "adr-dump: %s: cannot write it: %s%s\n",
                   options_.output.empty() ? "the output" : options_.output.c_str(), reason.c_str(),
                   options_.output.empty() ? "" : "; an earlier file there is left as it was");
      return kDumpFailed;
    }
    // The caller's status stands only when the output is whole; a check that found problems but
    // could not print them all ends with kDumpFailed rather than kDumpProblems.
    return status;
  }

  // Writes `size` bytes to the output; the first failure's errno is kept for Finish, as
  // the flush after a failed write may have none to give.
  void Write(const void* data, std::size_t size) {
    // Later failures do not replace the first errno, which is nearest to the cause. Text printed
    // with fprintf or fputs does not come through here; its failures show in the stream's error
    // flag, which Finish reads.
    if (std::fwrite(data, 1, size, out_) != size && write_errno_ == 0) write_errno_ = errno;
  }

  std::FILE* out_;
  std::FILE* err_;
  int write_errno_ = 0;
  // Initialised from err_, so it must stay declared after it: members are initialised in the order
  // of their declaration, not of the constructor's list.
  TerminalProgress progress_{err_};
  AdrFileRecord to_{};       // --to's value in the key's bytes.
  bool own_output_ = false;  // out_ is the --output file.
  ListingOutput output_;
  Options options_;
  std::string piece_;  // The entry being written in a listing format, kept for its room.
};

std::string OpenFailure(const FileStatus& status) {
  return "cannot open it: " + status.Described();
}

// "1 entry", "2 entries".
std::string Counted(std::uint64_t n, const char* one, const char* more) {
  // Zero takes the plural, as in "0 entries".
  return std::to_string(n) + " " + (n == 1 ? one : more);
}

// Empty text is not a number. Thus "--limit=" is refused instead of being read as 0, and an empty
// --from for a numeric key is not filled up to all zeros.
bool AllDigits(const std::string& s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// The order of these tests decides nothing: CheckCombinations has let through at most one of
// --check, --copy, --stat and --who, and none of them together with --salvage or a listing option.
int Dump::Run(int argc, char** argv) {
  if (int status = ParseArguments(argc, argv); status >= 0) return status;
  if (options_.check) return Check();
  if (!options_.copy.empty()) return Copy();
  if (options_.stat) return Stat();
  if (options_.who) return Who();
  // The output is opened only once the file is read, in List and Salvage: an output that
  // cannot be made whole is never begun.
  return options_.salvage ? Salvage() : List();
}

// Returns an exit status when the output cannot be opened, -1 when the run goes on.
int Dump::OpenOutput() {
  // Without --output, out_ stays the stream the caller gave and own_output_ stays false, which is
  // how Finish knows to flush rather than commit.
  if (options_.output.empty()) return -1;
  std::string reason;
  if (!output_.open(options_.output, &reason)) {
    std::fprintf(err_, "adr-dump: %s: cannot write it: %s\n", options_.output.c_str(),
                 reason.c_str());
    return kDumpFailed;
  }
  out_ = output_.stream();
  own_output_ = true;
  // CheckCombinations can test standard output alone; whether the name given to --output is a
  // terminal shows once it is open. The output is given up and out_ turned away from it before the
  // message, so that nothing later writes to the abandoned stream.
  if (options_.listing == ListingFormat::kUnload && output_.is_terminal()) {
    output_.abandon();
    out_ = stdout;
    own_output_ = false;
    return Usage("--unload writes binary records: --output names a terminal");
  }
  return -1;
}

// The long options without a short one.
enum LongOption {
  // Starts above every character value, so a long option can not be mistaken for a letter such as
  // 'f', or for the ':' and '?' that getopt_long returns for errors.
  kFrom = 256,
  kTo,
  kLimit,
  kText,
  kTrim,
  kCsv,
  kJsonLines,
  kUnload,
  kCount,
  kCheck,
  kSalvage,
  kCopy,
  kStat,
  kWho,
  kVersion
};

// Returns an exit status when the run ends here, -1 when it goes on.
int Dump::ParseArguments(int argc, char** argv) {
  // The null flag pointers make getopt_long return the last column as its result. The row of zeros
  // ends the table; without it the scan would run past the array.
  static const option kLong[] = {
      {"file", required_argument, nullptr, 'f'},     {"key", required_argument, nullptr, 'k'},
      {"from", required_argument, nullptr, kFrom},   {"to", required_argument, nullptr, kTo},
      {"limit", required_argument, nullptr, kLimit}, {"text", required_argument, nullptr, kText},
      {"trim", no_argument, nullptr, kTrim},         {"csv", no_argument, nullptr, kCsv},
      {"jsonl", no_argument, nullptr, kJsonLines},   {"unload", no_argument, nullptr, kUnload},
      {"output", required_argument, nullptr, 'o'},   {"salvage", no_argument, nullptr, kSalvage},
      {"count", no_argument, nullptr, kCount},       {"check", no_argument, nullptr, kCheck},
      {"help", no_argument, nullptr, 'h'},           {"copy", required_argument, nullptr, kCopy},
      {"stat", no_argument, nullptr, kStat},         {"who", no_argument, nullptr, kWho},
      {"version", no_argument, nullptr, kVersion},   {nullptr, 0, nullptr, 0}};
  Given given;
  opterr = 0;  // The messages below are ours.
  optind = 0;  // A fresh scan: glibc re-initialises on 0.
  for (;;) {
    int longindex = -1;
    // The leading ':' makes a missing value come back as ':' and not as '?', so the two cases
    // below can give different messages.
    int c = getopt_long(argc, argv, ":f:k:o:h", kLong, &longindex);
    if (c == -1) break;
    // True means the option has been dealt with, well or badly; `status` is still -1 when it was
    // accepted. False leaves it to the switch below.
    if (int status = -1; ListingOption(c, optarg, given, &status)) {
      if (status >= 0) return status;
      continue;
    }
    switch (c) {
      case 'f':
        options_.path = optarg;
        if (options_.path.empty()) return Usage("--file: the path is empty");
        break;
      case 'k': {
        // select_key gets a bare pointer with no length, so the length is checked before the call:
        // "1" and "001" are both refused, "01" goes on to it.
        std::optional<KeyNumber> key = std::strlen(optarg) == 2
                                           ? select_key(reinterpret_cast<const Byte*>(optarg))
                                           : std::nullopt;
        if (!key)
          return Usage(std::string("--key: '") + optarg + "' is not a key; keys are 00 to 04");
        options_.key = *key;
        options_.key_code = optarg;
        given.listing = true;
        // Judged by value, so an explicit --key=00 still goes with --salvage. With --key given
        // twice the last one counts, here as in options_.key.
        given.key = *key != KeyNumber::kNumber;
        break;
      }
      case kCount:
        options_.count = true;
        break;
      case kCheck:
        options_.check = true;
        break;
      case kSalvage:
        options_.salvage = true;
        break;
      case kStat:
        options_.stat = true;
        break;
      case kWho:
        options_.who = true;
        break;
      case kCopy:
        options_.copy = optarg;
        if (options_.copy.empty()) return Usage("--copy: the path is empty");
        break;
      case 'o':
        options_.output = optarg;
        if (options_.output.empty()) return Usage("--output: the path is empty");
        given.listing = true;
        break;
      case 'h':
        // The size of the array includes the closing zero byte, which must not be printed. Help
        // ends the run here, so options after it are not looked at, while a bad one before it has
        // already been refused.
        Write(kUsage, sizeof kUsage - 1);
        return Finish(kDumpOk);
      case kVersion:
        std::fputs("adr-dump " ADR_VERSION "\n", out_);
        return Finish(kDumpOk);
      case ':':
        return Usage(std::string("option '") + argv[optind - 1] + "' needs a value");
      default:
        return Usage(std::string("unknown option '") + argv[optind - 1] + "'");
    }
  }
  // glibc moves arguments that are not options behind the options while it scans, so a stray word
  // is found here even when it stood first.
  if (optind < argc) return Usage(std::string("unexpected argument '") + argv[optind] + "'");
  // Combinations are judged after the whole line is read, so the order in which the options were
  // given makes no difference.
  return CheckCombinations(given);
}

bool Dump::ListingOption(int c, const char* value, Given& given, int* status) {
  switch (c) {
    case kFrom:
      options_.from = value;
      break;
    case kTo:
      options_.to = value;
      break;
    case kLimit:
      // The digit test keeps out signs, which strtoull would take: "-1" would become the largest
      // 64-bit value. Eighteen digits stay below 10^18, well inside 64 bits, so the conversion can
      // not overflow.
      if (!AllDigits(value) || std::strlen(value) > 18) {
        *status = Usage(std::string("--limit: '") + value + "' is not a number of entries");
        return true;
      }
      options_.limit = std::strtoull(value, nullptr, 10);
      break;
    case kText:
      if (std::string problem; !parse_text_choice(value, &options_.text.choice, &problem)) {
        *status = Usage(problem);
        return true;
      }
      given.text = true;
      break;
    case kTrim:
      options_.text.trim = true;
      given.text = true;
      break;
    case kCsv:
    case kJsonLines:
    case kUnload: {
      const ListingFormat f = c == kCsv      ? ListingFormat::kCsv
                              : c == kUnload ? ListingFormat::kUnload
                                             : ListingFormat::kJsonLines;
      // Repeating the same format is harmless: --csv --csv passes, --csv --jsonl is refused.
      if (given.format && options_.listing != f) {
        *status = Usage("--csv, --jsonl and --unload exclude each other");
        return true;
      }
      options_.listing = f;
      given.format = true;
      break;
    }
    default:
      return false;
  }
  // Reached by each accepted option of this switch; the default case returns before it, so options
  // such as --count do not mark the run as a listing.
  given.listing = true;
  return true;
}

// Runs before the address file is opened through an engine. It is more than a test: it also fills
// to_, which PastBounds relies on later.
int Dump::CheckCombinations(const Given& given) {
  if (options_.check && (given.listing || options_.count || options_.salvage))
    return Usage("--check takes no other option than --file");
  // Adds up truth values: --stat with --who gives 2 and is refused, --stat alone gives 1 and is
  // refused only beside a listing option, --count or --salvage.
  const int alone = !options_.copy.empty() + options_.stat + options_.who + options_.check;
  if (alone > 1 || (alone == 1 && (given.listing || options_.count || options_.salvage)))
    return Usage("--check, --copy, --stat and --who take no other option than --file");
  // The path comparisons make sense for a local file only; with a database named in the settings,
  // options_.path is not what is read. The --output test below is bound to the same condition.
  if (!options_.copy.empty() && settings_from_environment().database.empty()) {
    if (std::string conflict = output_conflict(options_.copy, options_.path); !conflict.empty())
      return Usage("--copy '" + options_.copy + "': " + conflict + "; nothing written");
    // The copy is made under that name and would take the file it reads.
    if (struct stat st; stat(options_.path.c_str(), &st) == 0 && is_new_file_of(st, options_.copy))
      return Usage("--copy '" + options_.copy + "': the file it reads stands under the name of " +
                   "the new file a copy to it makes; nothing written");
  }
  // --from, --to, --limit, --key and --output remain allowed with --count, as they choose what is
  // counted or where the number goes.
  if (options_.count && (given.format || given.text))
    return Usage("--count prints a number: no --csv, --jsonl, --unload, --text or --trim");
  if (options_.listing == ListingFormat::kUnload && given.text)
    return Usage("--unload writes the records' bytes: no --text or --trim");
  if (options_.salvage && given.key)
    return Usage("--salvage lists in record-number order: no --key but 00");
  // Binary records on a terminal are refused here while nothing has been read yet. A terminal
  // named by --output is caught in OpenOutput instead.
  if (options_.listing == ListingFormat::kUnload && options_.output.empty() &&
      isatty(fileno(out_)) == 1)
    return Usage("--unload writes binary records: give --output or redirect standard output");
  if (!options_.output.empty() && settings_from_environment().database.empty()) {
    if (std::string conflict = output_conflict(options_.output, options_.path); !conflict.empty())
      return Usage("--output '" + options_.output + "': " + conflict + "; nothing written");
  }
  // A trial run into a record that is thrown away. List and Salvage convert the same text again
  // into their own records and can ignore the problem text because it passed here. --to is
  // converted once, straight into to_.
  if (options_.from) {
    AdrFileRecord area{};
    std::string problem;
    if (!FromKey(*options_.from, area, &problem)) return Usage("--from: " + problem);
  }
  if (std::string problem; options_.to && !FromKey(*options_.to, to_, &problem))
    return Usage("--to: " + problem);
  return -1;
}

// Puts the --from value into the key's bytes of `area`.
bool Dump::FromKey(const std::string& value, AdrFileRecord& area, std::string* problem) const {
  // Changes nothing in `area` but the bytes of the chosen key, and those only on success. The
  // escapes are resolved first, so lengths are counted in real bytes: \xFF is one byte, not four
  // characters.
  const Field f = key_field(options_.key);
  std::string bytes;
  if (!from_visible(value, &bytes)) {
    *problem = "'" + value + "': a backslash must begin \\xNN or \\\\";
    return false;
  }
  const bool numeric = options_.key == KeyNumber::kNumber || options_.key == KeyNumber::kFieldF;
  if (numeric) {
    // Fills up digits on the left so that byte order equals number order: for key 00, "42" gets
    // six zeros and becomes 00000042. Anything that is not all digits is not filled and must have
    // the exact length, which lets raw bytes be given through \xNN.
    if (AllDigits(bytes) && bytes.size() < f.length) bytes.insert(0, f.length - bytes.size(), '0');
    if (bytes.size() != f.length) {
      *problem = "'" + value + "': key " + options_.key_code + " takes at most " +
                 std::to_string(f.length) + " digits, or exactly " + std::to_string(f.length) +
                 " bytes";
      return false;
    }
  } else {
    if (bytes.size() > f.length) {
      *problem = "'" + value + "': key " + options_.key_code + " is " + std::to_string(f.length) +
                 " bytes long";
      return false;
    }
    // Folds ASCII capitals only and leaves bytes from 0x80 up alone. As the escapes are already
    // resolved, \x41 is folded to "a" like a typed "A".
    for (char& c : bytes)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Spaces on the right, unlike the zeros on the left of a number. An empty value becomes a key
    // of spaces only.
    bytes.resize(f.length, ' ');
  }
  std::memcpy(area.data() + f.offset, bytes.data(), f.length);
  return true;
}

int Dump::List() {
  ListingRequest request;
  request.key = options_.key;
  // --from does not stand in the way, as the request carries it to the engine. --to and --limit
  // are applied by PastBounds in the visitor below, so with either of them the entries have to be
  // visited one at a time.
  request.count_only = options_.count && !options_.to && !options_.limit;
  if (options_.from) {
    std::string ignored;  // Checked with the arguments.
    FromKey(*options_.from, request.from, &ignored);
  }
  // The output is begun once the file is open and the listing's moment taken.
  int output_failed = -1;
  ListingVisitor visitor;
  visitor.begin = [&] {
    // The visitor can answer only yes or no, so the exit status is kept outside it and returned
    // after the engine is done.
    output_failed = OpenOutput();
    if (output_failed < 0) BeginListing();
    return output_failed < 0;
  };
  // Each entry is visited but in an unbounded count, which the engine may make at once.
  std::uint64_t entries = 0;
  bool end_marker = false, cut = false;
  if (!request.count_only) {
    visitor.entry = [&](const AdrFileRecord& area, const DuplicateOrder& order) {
      const bool is_marker = is_end_marker_number(area.data());
      // An assignment, not a comparison: `cut` remembers that a bound ended the listing, so that
      // the missing end marker is not reported further down.
      if ((cut = PastBounds(area, is_marker, entries))) return false;
      end_marker = end_marker || is_marker;
      // The end marker is listed but not counted, and entries that sort after it are still visited
      // and counted.
      if (!is_marker) ShowProgress(++entries);
      if (!options_.count) Emit(area, order, is_marker);
      return true;
    };
  }
  const ListingResult listed = make_keyed_file()->list(options_.path.c_str(), {}, request, visitor);
  progress_.clear();
  // No entry visitor was set in this case, so both figures come from the engine's result.
  if (request.count_only) {
    entries = listed.entries;
    end_marker = listed.end_marker;
  }
  if (!listed.opened.ok()) return Error(OpenFailure(listed.opened));
  // Tested before the read status: OpenOutput has already printed its message, and a second one
  // about reading would mislead.
  if (output_failed >= 0) return output_failed;
  if (!listed.read.ok()) {
    std::fflush(out_);  // What was listed comes before the error; an --output file is dropped.
    const bool none = entries == 0 && !end_marker;
    return Error(std::string(none ? "cannot read the first entry to list: "
                                  : "cannot read the entry after the last one listed: ") +
                 listed.read.Described() + "; --check tells more");
  }
  // Printed after the read status is known, so a count broken off halfway does not appear as a
  // result.
  if (options_.count) std::fprintf(out_, "%llu\n", static_cast<unsigned long long>(entries));
  const int result = Finish(kDumpOk);
  // The end marker's keys are at or above every value: every listing that --to or --limit
  // does not end meets it.
  if (!end_marker && !cut) {
    // A warning alone: the exit status is still the one Finish gave.
    std::fprintf(err_, "adr-dump: %s: no end marker in key %s order (--check tells more)\n",
                 chosen_file_label(options_.path).c_str(), options_.key_code.c_str());
  }
  return result;
}

int Dump::Salvage() {
  const std::string what = "adr-dump: salvaging " + options_.path;
  TerminalProgress progress(err_);
  SalvageResult found = make_keyed_file()->salvage(
      options_.path.c_str(),
      [&](std::uint64_t done, std::uint64_t total) { progress.show(what, done, total); });
  progress.clear();
  if (!found.status.ok()) return Error(OpenFailure(found.status));
  // The status Error returns is dropped on purpose of the exit codes: a file that opened but held
  // nothing ends with kDumpProblems. The output is not open yet, so an earlier file under the
  // --output name stays.
  if (found.copies == 0) {
    Error(
        "no address entry found in it, not even the end marker: not an address file, or "
        "nothing of one left; nothing written");
    return kDumpProblems;
  }
  if (int failed = OpenOutput(); failed >= 0) return failed;
  AdrFileRecord from{};  // All 0x00: at or below every number.
  if (options_.from) {
    std::string ignored;  // Checked with the arguments.
    FromKey(*options_.from, from, &ignored);
  }
  std::uint64_t entries = 0;
  BeginListing();
  for (const LoadRecord& r : found.records) {
    // Comparing the record number is enough because --salvage refuses any other key. Records below
    // --from are skipped, but the first one past a bound ends the loop, which holds because the
    // records come in number order.
    if (std::memcmp(r.record.data(), from.data(), rec::kNumber.length) < 0) continue;
    const bool is_marker = is_end_marker_number(r.record.data());
    if (PastBounds(r.record, is_marker, entries)) break;
    if (!is_marker) ++entries;
    if (!options_.count) Emit(r.record, r.seqs, is_marker);
  }
  if (options_.count) std::fprintf(out_, "%llu\n", static_cast<unsigned long long>(entries));
  const int result = Finish(kDumpOk);
  // Goes to standard error, so standard output carries nothing but the entries or the count and
  // can be piped on.
  std::fprintf(err_,
               "adr-dump: %s: salvaged %s (the end marker not counted) from %s; %s had copies "
               "of several ages, the newest kept",
               options_.path.c_str(), Counted(entries, "entry", "entries").c_str(),
               Counted(found.copies, "intact copy", "intact copies").c_str(),
               Counted(found.several_ages, "number", "numbers").c_str());
  if (found.undecided > 0)
    std::fprintf(err_, " (%llu without a stamp to tell their age: the highest sequence kept)",
                 static_cast<unsigned long long>(found.undecided));
  std::fprintf(err_, "; an entry deleted before the damage can come back from an old copy\n");
  return result;
}

// --to is inclusive: a key equal to it is still listed. memcmp compares unsigned bytes, so 0xFF
// sorts above digits and letters, and a --to of ordinary text ends the listing before the end
// marker. The limit spares the marker: with --limit=2 a marker right after the second entry is
// still shown, while a third entry ends the listing.
bool Dump::PastBounds(const AdrFileRecord& area, bool is_marker, std::uint64_t listed) const {
  const Field f = key_field(options_.key);
  if (options_.to && std::memcmp(area.data() + f.offset, to_.data() + f.offset, f.length) > 0)
    return true;
  return options_.limit && !is_marker && listed >= *options_.limit;
}

void Dump::ShowProgress(std::uint64_t read) {
  // Every 16,384 entries, so that a small file shows nothing.
  constexpr std::uint64_t kEvery = 1 << 14;
  if (read % kEvery != 0) return;
  // A count prints after the line is cleared, a listing into a file is never seen on the
  // terminal; a listing to the terminal, or to a pipe (a pager may hold the terminal),
  // shows no progress.
  struct stat st;
  // `st` is filled only when fstat succeeds, so the order of the two tests matters.
  const bool into_file = own_output_ ? output_.is_regular_file()
                                     : fstat(fileno(out_), &st) == 0 && S_ISREG(st.st_mode);
  if (!options_.count && !into_file) return;
  progress_.count("adr-dump: listing " + chosen_file_label(options_.path), read, "entries");
}

void Dump::BeginListing() {
  // A count and the plain text listing have no header. An empty header is harmless too: writing
  // zero bytes does not register as a failure.
  if (options_.count || !options_.listing) return;
  const std::string header = ListingCodec(*options_.listing, options_.text).header();
  Write(header.data(), header.size());  // Errors show in Finish.
}

void Dump::Emit(const AdrFileRecord& area, const DuplicateOrder& order, bool end_marker) {
  if (!options_.listing) {
    EmitText(area, end_marker);
    return;
  }
  // clear keeps the string's memory, so after the first few entries a long listing seldom has to
  // allocate for it.
  piece_.clear();
  ListingCodec(*options_.listing, options_.text).encode({area, order}, &piece_);
  Write(piece_.data(), piece_.size());  // Errors show in Finish.
}

void Dump::EmitText(const AdrFileRecord& area, bool end_marker) {
  const Byte* r = area.data();
  const ListingCodec codec(ListingFormat::kCsv, options_.text);  // Its fields' text alone.
  auto value = [&](const Field& f) { return codec.field(area, f); };
  // `end_marker` says only that the record has the marker's number. One that fails this second
  // test is printed field by field like an entry, with the note beside its number, so that its odd
  // contents can be seen.
  if (end_marker && is_end_marker(r)) {
    std::fprintf(out_, "%-12s%s  (end marker)\n\n", kFields[0].name, value(rec::kNumber).c_str());
    return;
  }
  for (const NamedField& f : kFields) {
    std::fprintf(out_, "%-12s%s%s\n", f.name, value(f.field).c_str(),
                 end_marker && f.field.offset == rec::kNumber.offset ? "  (end marker)" : "");
  }
  std::fputc('\n', out_);
}

// The engine writes the copy itself; out_ gets just the closing message. --output is refused
// beside --copy, so Finish has only the caller's stream to flush.
int Dump::Copy() {
  const std::string what = "adr-dump: copying " + chosen_file_label(options_.path);
  TerminalProgress progress(err_);
  const FileStatus status = make_keyed_file()->copy(
      options_.path.c_str(), options_.copy.c_str(), {},
      [&](std::uint64_t done, std::uint64_t total) { progress.show(what, done, total); });
  progress.clear();
  if (!status.ok()) {
    std::fprintf(err_, "adr-dump: %s: cannot copy it to %s: %s; %s left as it was\n",
                 chosen_file_label(options_.path).c_str(), options_.copy.c_str(),
                 status.Described().c_str(), options_.copy.c_str());
    return kDumpFailed;
  }
  std::fprintf(out_, "%s: copied to %s as it stood when the copy began\n",
               chosen_file_label(options_.path).c_str(), options_.copy.c_str());
  return Finish(kDumpOk);
}

int Dump::Stat() {
  const FileFigures figures = make_keyed_file()->figures(options_.path.c_str(), {});
  if (!figures.status.ok()) return Error("cannot read its figures: " + figures.status.Described());
  for (const auto& [name, value] : figures.lines)
    std::fprintf(out_, "%s: %s\n", name.c_str(), value.c_str());
  return Finish(kDumpOk);
}

int Dump::Who() {
  const FileHolders found = make_keyed_file()->holders(options_.path.c_str(), {});
  if (!found.status.ok()) return Error("cannot tell who holds it: " + found.status.Described());
  // A file held by no one prints nothing and still ends with kDumpOk. The separators go with the
  // optional parts: process 812 with mode "reader" and neither a time nor more to tell gives "812
  // reader", without trailing spaces.
  for (const FileHolder& h : found.holders) {
    std::fprintf(out_, "%s %s%s%s%s%s\n", h.pid.c_str(), h.mode.c_str(),
                 h.since.empty() ? "" : " since ", h.since.c_str(), h.more.empty() ? "" : " ",
                 h.more.c_str());
  }
  return Finish(kDumpOk);
}

void Dump::WarnOfTheTable() {
  // What --stat names of the table, where it is amiss: every local user who can write the
  // table can reach the file's users through it. A warning only: the file may be sound.
  const FileFigures figures = make_keyed_file()->figures(options_.path.c_str(), {});
  for (const auto& [name, value] : figures.lines) {
    // Matched by exact text with what the engine's figures say. A new wording of the name there
    // would silence this warning, and a new wording of either value would raise it for a table
    // that is in order.
    if (name == "reader table" && value != "none" && value != "the file's rights")
      std::fprintf(err_, "adr-dump: %s: warning: its reader table is %s\n",
                   chosen_file_label(options_.path).c_str(), value.c_str());
  }
}

int Dump::Check() {
  const std::string label = chosen_file_label(options_.path);
  // Points into `label`, which must therefore live as long as it. It is for messages only; the
  // engine is given options_.path.
  const char* path = label.c_str();
  const std::string what = std::string("adr-dump: checking ") + path;
  TerminalProgress progress(err_);
  KeyedFileCheck check = make_keyed_file()->check(
      options_.path.c_str(),
      [&](std::uint64_t done, std::uint64_t total) { progress.show(what, done, total); });
  progress.clear();
  // The check could not begin, so the reasons go to standard error and the status is kDumpFailed.
  // Problems found by a check that did run are its result and go to out_ below.
  if (!check.opened) {
    for (const std::string& p : check.problems) Error("cannot check it: " + p);
    return kDumpFailed;
  }
  for (const std::string& p : check.problems) std::fprintf(out_, "%s: %s\n", path, p.c_str());
  WarnOfTheTable();
  if (check.readable) {
    std::string entries;
    bool same = true;
    // Compares each index's count with the first, so that one figure can stand for all; when they
    // differ, the counts are listed key by key.
    for (std::uint64_t n : check.index_entries) same = same && n == check.index_entries[0];
    if (same) {
      entries = Counted(check.index_entries[0], "entry", "entries") + " in each key index";
    } else {
      entries = "key index entries";
      // Position 0 of index_entries belongs to KeyNumber 2, hence the shift by two in the name.
      for (int i = 0; i < kAltKeyCount; ++i)
        entries += std::string(i ? ", " : " ") + key_name(KeyNumber(i + 2)) + ": " +
                   std::to_string(check.index_entries[i]);
    }
    std::fprintf(out_, "%s: %s (the end marker among them), %s\n", path,
                 Counted(check.records, "record", "records").c_str(), entries.c_str());
  }
  if (check.ok()) {
    std::fprintf(out_, "%s: consistent\n", path);
    return Finish(kDumpOk);
  }
  std::string shown_note;
  // The list of problems may be shorter than their number: with 500 found and 100 kept, the line
  // says 500 and adds that the first 100 are shown.
  if (check.problem_count > check.problems.size())
    shown_note = " (the first " + std::to_string(check.problems.size()) + " shown)";
  std::fprintf(out_, "%s: %llu problem%s found%s\n", path,
               static_cast<unsigned long long>(check.problem_count),
               check.problem_count == 1 ? "" : "s", shown_note.c_str());
  return Finish(kDumpProblems);
}

}  // namespace

// The object lives for this call only, so options start from their defaults, and ParseArguments
// restarts getopt's scan; one process can call this again and again. getopt keeps its state in
// globals, so two calls must not overlap.
int run_dump(int argc, char** argv, std::FILE* out, std::FILE* err) {
  return Dump(out, err).Run(argc, argv);
}

}  // namespace adr
