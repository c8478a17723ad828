// The request spine: dispatch on FC-ACTION, the shared steps and outcomes, the reply.
#include "access/adr_io.h"

#include <algorithm>
#include <cstring>

#include "access/reason.h"
#include "records/digits.h"
#include "records/file_record.h"

namespace adr {

struct AdrIo::Action {
  const char* code;
  const char* label;
  void (AdrIo::*run)();
};

const AdrIo::Action AdrIo::kActions[] = {
    {action::kCreate, "Create:", &AdrIo::create},
    {action::kOpenInput, "Open Input:", &AdrIo::open_input},
    {action::kOpenInputOutput, "Open Input/Output:", &AdrIo::open_input_output},
    {action::kClose, "Close:", &AdrIo::close},
    {action::kRead, "Read:", &AdrIo::read},
    {action::kReadNext, "Read Next:", &AdrIo::read_next},
    {action::kReadPrior, "Read Prior:", &AdrIo::read_prior},
    {action::kRewrite, "ReWrite:", &AdrIo::rewrite},
    {action::kWrite, "Write:", &AdrIo::write},
    {action::kDelete, "Delete:", &AdrIo::remove},
    {action::kStartAtPercent, "Start-at-Percent:", &AdrIo::start_at_percent},
    {action::kStartEqual, "Start-Equal:", &AdrIo::start_equal},
    {action::kStartGreater, "Start-Greater:", &AdrIo::start_greater},
    {action::kStartNotLess, "Start-Not-Less:", &AdrIo::start_not_less},
    {action::kStartGreaterOrEqual, "Start-Greater-or-Equal:", &AdrIo::start_greater_or_equal},
};

namespace {

constexpr char kReplyPrefix[] = "Address File-";
constexpr char kSuccess[] = "Successful file operation.";
constexpr char kInvalidKey[] = "Invalid key (record not found).";
constexpr char kInvalidAction[] = "FC-ACTION is invalid.";

}  // namespace

void AdrIo::call(Byte* fc_block, Byte* adr_record) {
  block_ = fc_block;
  record_ = adr_record;
  // A file the process no longer holds is closed, whatever this run last knew: a child
  // after fork() lets go of the file its parent opened.
  if (state_.file_state == flag::kFileOpen && !file_->is_open())
    state_.file_state = flag::kFileClosed;
  set_status(outcome::kSuccess);
  refusal_.clear();
  operated_ = false;
  const Byte* code = field(fc::kAction);
  const Action* chosen =
      std::find_if(std::begin(kActions), std::end(kActions), [&](const Action& a) {
        return code[0] == static_cast<Byte>(a.code[0]) && code[1] == static_cast<Byte>(a.code[1]);
      });
  if (chosen == std::end(kActions)) {
    label("Invalid operation:");
    invalid_action();
  } else {
    label(chosen->label);
    (this->*chosen->run)();
  }
  compose_reply();
  settle_reason();
  block_ = nullptr;
  record_ = nullptr;
}

void AdrIo::invalid_action() {
  refuse(kInvalidAction, "FC-ACTION \"" + visible(field(fc::kAction), fc::kAction.length) +
                             "\" is not an action \"01\" to \"15\"");
}

// Writes the label and one zero byte; the bytes after it keep the tail of a longer label.
void AdrIo::label(const char* text) {
  std::size_t n = std::min(std::strlen(text), state_.operation.size() - 1);
  std::memcpy(state_.operation.data(), text, n);
  state_.operation[n] = 0;
}

FileStatus AdrIo::status_step(FileStatus status) {
  state_.file_status = status;
  operated_ = true;
  return status;
}

void AdrIo::set_message(const char* text) {
  std::size_t n = std::min(std::strlen(text), state_.message.size());
  std::memcpy(state_.message.data(), text, n);
  std::memset(state_.message.data() + n, ' ', state_.message.size() - n);
}

void AdrIo::fail(const char* message) {
  set_message(message);
  set_status(outcome::kFailure);
}

void AdrIo::refuse(const char* message, std::string reason) {
  fail(message);
  refusal_ = std::move(reason);
}

void AdrIo::settle_reason() {
  const Byte kind = state_.file_status.first();
  const bool failed_status = operated_ && (kind == '3' || kind == '4' || kind == '9');
  if (!refusal_.empty()) {
    reason_ = refusal_;
  } else if (status() == outcome::kFailure || failed_status) {
    reason_ = describe_status(state_.file_status);
  } else {
    reason_.clear();
  }
}

void AdrIo::invalid_key_outcome() { fail(kInvalidKey); }

bool AdrIo::failed_permanently(FileStatus status) {
  if (!status.is_permanent_error()) return false;
  fail(kFailed);
  return true;
}

// FC-FILE-STATUS from the last file operation; the success message only when this request
// set no failure; then "Address File-", the label, a space and as much of the message as
// fits in 80 positions. Positions past the text keep what the caller had there.
void AdrIo::compose_reply() {
  Byte* file_status = field(fc::kFileStatus);
  file_status[0] = state_.file_status.first();
  file_status[1] = state_.file_status.second();
  if (state_.file_status.ok() && status() != outcome::kFailure) set_message(kSuccess);

  Byte* out = field(fc::kMessage);
  const std::size_t prefix = sizeof(kReplyPrefix) - 1;
  std::memcpy(out, kReplyPrefix, prefix);
  const auto& op = state_.operation;
  const std::size_t label_length = std::find(op.begin(), op.end(), 0) - op.begin();
  std::memcpy(out + prefix, op.data(), label_length);
  std::size_t at = prefix + label_length;
  out[at++] = ' ';
  std::memcpy(out + at, state_.message.data(),
              std::min(state_.message.size(), fc::kMessage.length - at));
}

void AdrIo::set_percent(std::int64_t value) {
  // FC-PERCENT shows nine unsigned digits: an estimate below zero shows as zero.
  // Past 999999999 (a creep of a billion reads past 100 percent) it stays at its largest.
  value = std::clamp<std::int64_t>(value, 0, 999'999'999);
  write_digits(static_cast<std::uint64_t>(value), field(fc::kPercent), fc::kPercent.length);
}

void AdrIo::build() { build_file_record(record_, state_.file_record); }

void AdrIo::return_record() { return_file_record(state_.file_record, record_); }

void AdrIo::hand_over() {
  return_record();
  state_.handed_over = state_.file_record;
  state_.handed_over_valid = true;
}

const AdrFileRecord* AdrIo::handed_over_entry() const {
  const bool same =
      state_.handed_over_valid &&
      std::memcmp(state_.handed_over.data() + rec::kNumber.offset,
                  state_.file_record.data() + rec::kNumber.offset, rec::kNumber.length) == 0;
  return same ? &state_.handed_over : nullptr;
}

}  // namespace adr
