// ADR-IO, the access module of the address file: one request per call, answered in the
// caller's request block and address record.
#ifndef ADR_ACCESS_ADR_IO_H_
#define ADR_ACCESS_ADR_IO_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "records/file_status.h"
#include "records/layout.h"
#include "storage/keyed_file.h"

namespace adr {

constexpr const char kFileName[] = "PXADR.DAT";
// The reply to a file operation that failed for good (a failed close, damage, a full disk).
constexpr char kFailed[] = "Failed.";
// The reply to a ReWrite or Delete of an entry that another program changed since it was
// read (file status "9C"): read it again to see it as it is.
constexpr char kRecordChanged[] = "Record changed by another program.";

// The scales of the position and percent arithmetic.
// FC-PERCENT: nine digits in millionths of a percent, 100 percent being 100,000,000.
constexpr std::int64_t kHundredPercent = 100'000'000;
// Position units, in which the estimates count: 10^-9 percent, one unit of FC-PERCENT
// being 1000 of them and 100 percent 100,000,000,000.
constexpr std::int64_t kPercentUnit = 1000;
constexpr std::int64_t kFullScale = kHundredPercent * kPercentUnit;
// The snapping margin of start at percent compares FC-PERCENT times kMarginScale against
// the full range in the same units.
constexpr std::int64_t kMarginScale = 100;
constexpr std::int64_t kFullRange = kHundredPercent * kMarginScale;
// The interpolation's fraction counts in 10^-9 of a key's range: FC-PERCENT times 10.
constexpr std::uint64_t kFractionScale = 1'000'000'000;
constexpr std::uint64_t kFractionPerPercent = kFractionScale / kHundredPercent;

// The flag values of the module state.
namespace flag {
constexpr Byte kFileOpen = 'O';  // IO-FILE-STATE
constexpr Byte kFileClosed = 'C';
constexpr Byte kCatchUpPending = 'S';    // IO-START-STATE: a Start-Equal awaits its catch-up,
constexpr Byte kCatchUpDone = 'R';       // has had it (or needs none),
constexpr Byte kNoStartEqual = 'N';      // or the last start was another.
constexpr Byte kFirstReadPending = 'F';  // IO-FIRST-READ: a computed start awaits its
constexpr Byte kFirstReadDone = 'C';     // first Read Next, or has had it.
constexpr Byte kAtKeyStart = 'S';        // IO-END-STATE: just positioned at a key's start,
constexpr Byte kAtKeyEnd = 'L';          // at its end,
constexpr Byte kAwayFromEnds = 'N';      // or browsed on since.
}  // namespace flag

// The low and high value of one alternate key, verbatim as stored (9 or 10 bytes used).
struct KeyBound {
  std::array<Byte, kMaxKeyLength> low{};
  std::array<Byte, kMaxKeyLength> high{};
};

// The module state: everything that survives from one request to the next. A new object
// is a new run: zero bytes everywhere but the file state "C".
struct ModuleState {
  FileStatus file_status;               // Status of the most recent file operation.
  std::array<Byte, 25> operation{};     // Label of the current operation, then a zero byte.
  std::array<Byte, 60> message{};       // Reply text, left-aligned and space-filled.
  Byte file_state = flag::kFileClosed;  // Open or closed.
  std::array<Byte, 8> last_number{};    // Highest record number in the file.
  std::uint64_t pos_step = 0;           // Position step per record read.
  std::int64_t pos_forward = 0;         // Estimate advanced by Read Next.
  std::int64_t pos_backward = 0;        // Estimate decreased by Read Prior.
  std::array<Byte, 8> start_number{};   // Record number given to the last Start-Equal.
  Byte start_state = 0;                 // Whether a Start-Equal waits for its catch-up.
  Byte first_read = 0;                  // Whether a computed start awaits its first Read Next.
  Byte end_state = 0;                   // Whether just positioned at a key's start or end.
  std::array<KeyBound, kAltKeyCount> key_bounds{};  // Alternate keys in FC-KEY order "01".."04".
  AdrFileRecord file_record{};                      // The record area of every file operation.
  // The entry the caller was last handed by a Read, Read Next, Read Prior or Start-Equal,
  // as it was stored then: a ReWrite or Delete of it goes ahead only while the file still
  // holds it so (another updater may have changed it since).
  bool handed_over_valid = false;
  AdrFileRecord handed_over{};
};

// One run of the access module. Not thread-safe; never re-entered during a request.
class AdrIo {
 public:
  // The module works on the file that `file` holds.
  explicit AdrIo(std::unique_ptr<KeyedFile> file) : file_(std::move(file)) {}
  AdrIo(const AdrIo&) = delete;
  AdrIo& operator=(const AdrIo&) = delete;

  // Handles one request: `fc_block` is the 96-byte request block, `adr_record` the
  // 410-byte address record; both are answered in place.
  void call(Byte* fc_block, Byte* adr_record);

  const ModuleState& state() const { return state_; }

  // Why the last request failed, for a caller that asks (ADR__REASON): after an answer "F",
  // or "S" with a file status of class "3", "4" or "9", the file operation's status, its
  // meaning and the engine's reason, or the module's own reason for a refusal made without
  // a file operation; empty after any other answer. Never a secret of a connection string.
  const std::string& reason() const { return reason_; }

 private:
  struct Action;
  static const Action kActions[];

  // Operations, one per action code.
  void create();
  void open_input();
  void open_input_output();
  void close();
  void read();
  void read_next();
  void read_prior();
  void rewrite();
  void write();
  void remove();
  void start_at_percent();
  void start_equal();
  void start_greater();
  void start_not_less();
  void start_greater_or_equal();
  void invalid_action();

  // Lifecycle and numbering.
  void open(OpenMode mode);
  void find_last_number();
  // The rest of the last-number routine, once its start on the end marker and its read of
  // the entry before it (into the record area, which was all 0xFF) have answered.
  void take_last_number(FileStatus start, FileStatus read);

  // Positioning.
  void start_by_key(Relation relation);
  void start_equal_by_key();
  void start_not_less_by_key();
  void position_at_start();
  void position_at_end();

  // Browsing and the position estimate.
  FileStatus read_one(bool forward);
  void resync_after_start_equal(std::int64_t& estimate);
  void update_position_estimate(bool forward);

  // Key range bounds and percent positioning.
  void load_key_bounds();
  void widen_key_bounds();
  void interpolate_key(std::int64_t percent);

  // Shared steps and outcomes.
  void label(const char* text);
  FileStatus status_step(FileStatus status);
  void set_message(const char* text);
  void fail(const char* message);
  // fail for a request the module refuses without a file operation, with its own reason.
  void refuse(const char* message, std::string reason);
  // reason_ from this request's answer, once the reply is composed.
  void settle_reason();
  void invalid_key_outcome();
  // A status of class "3" or "9" (damage, a full disk, an input-output error) fails the
  // record operation or browse read it came from: true when it did.
  bool failed_permanently(FileStatus status);
  void change_outcome(FileStatus status);
  void compose_reply();
  void set_percent(std::int64_t value);
  void build();  // build_file_record from the caller's record into the record area.
  void return_record();
  // return_record for a read the caller asked for: remembers the entry handed over.
  void hand_over();
  // The entry handed over when it is the one numbered as the record area, else nullptr:
  // what a ReWrite or Delete of that entry must find in the file.
  const AdrFileRecord* handed_over_entry() const;
  // Keyed read on the record number in the record area; the entry goes to the caller.
  void keyed_read();

  Byte* field(const Field& f) const { return block_ + f.offset; }
  Byte* record(const Field& f) const { return record_ + f.offset; }
  void set_status(Byte status) { block_[fc::kStatus.offset] = status; }
  Byte status() const { return block_[fc::kStatus.offset]; }

  ModuleState state_;
  std::unique_ptr<KeyedFile> file_;
  std::string refusal_;    // This request's refusal, when the module made one.
  bool operated_ = false;  // Whether this request made a file operation.
  std::string reason_;
  Byte* block_ = nullptr;   // The caller's FC-BLOCK during a request.
  Byte* record_ = nullptr;  // The caller's ADR-RECORD during a request.
};

}  // namespace adr

#endif  // ADR_ACCESS_ADR_IO_H_
