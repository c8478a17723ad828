#include "loader/loader.h"

#include <cstring>

#include "records/layout.h"

namespace adr {
namespace {

constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int kLettersUsed = 5;  // A to E.
constexpr std::size_t kCodeLength = 8;
constexpr std::size_t kReasonLength = 200;  // The reason entry's area.

// The fields filled before each write: each starts with the generated code (or, for
// ADR-FIELD-E, its first three characters) and is padded with spaces.
constexpr Field kCodeFields[] = {rec::kFieldA, rec::kFieldB, rec::kFieldC,
                                 rec::kFieldD, rec::kFieldE, rec::kFieldG,
                                 rec::kFieldH, rec::kFieldI, rec::kFieldK};

struct Loader {
  AdrIoCall adr_io;
  AdrReasonCall adr_reason;
  Byte block[kFcBlockSize] = {};
  Byte record[kAdrRecordSize] = {};
  Byte code[kCodeLength] = {};  // Four letters, then four spaces once the open succeeded.

  void request(const char* action) {
    std::memcpy(block + fc::kAction.offset, action, fc::kAction.length);
    adr_io(block, record);
  }
  bool succeeded() const { return block[fc::kStatus.offset] == outcome::kSuccess; }
  // "file status 37: <the module's message>", trailing spaces dropped; with the module's
  // reason first where it gives one: "<reason> (file status 37: <message>)".
  std::string reply() const {
    const std::string text = "file status " +
                             Trimmed(block + fc::kFileStatus.offset, fc::kFileStatus.length) +
                             ": " + Trimmed(block + fc::kMessage.offset, fc::kMessage.length);
    Byte why[kReasonLength];
    if (adr_reason == nullptr || adr_reason(why) != 0) return text;
    const std::string reason = Trimmed(why, sizeof why);
    return reason.empty() ? text : reason + " (" + text + ")";
  }
  static std::string Trimmed(const Byte* bytes, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(bytes), size);
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
  }

  void fill_record() {
    for (const Field& f : kCodeFields) {
      const std::size_t n = f.length < kCodeLength ? f.length : kCodeLength;
      std::memcpy(record + f.offset, code, n);
      std::memset(record + f.offset + n, ' ', f.length - n);
    }
    std::memset(record + rec::kFieldL.offset, ' ', rec::kFieldL.length);
  }
};

}  // namespace

int run_loader(AdrIoCall adr_io, std::string* failure, AdrReasonCall adr_reason) {
  Loader loader{adr_io, adr_reason};
  bool ready = false;
  loader.request(action::kCreate);
  if (loader.succeeded()) {
    loader.request(action::kClose);
    loader.request(action::kOpenInputOutput);
    if (loader.succeeded()) {
      std::memset(loader.code, ' ', kCodeLength);
      ready = true;
    }
  }
  if (!ready && failure != nullptr) *failure = loader.reply();
  // The writes are sent whatever the create and open answered.
  for (int a = 0; a < kLettersUsed; ++a) {
    loader.code[0] = kLetters[a];
    for (int b = 0; b < kLettersUsed; ++b) {
      loader.code[1] = kLetters[b];
      for (int c = 0; c < kLettersUsed; ++c) {
        loader.code[2] = kLetters[c];
        for (int d = 0; d < kLettersUsed; ++d) {
          loader.code[3] = kLetters[d];
          loader.fill_record();
          loader.request(action::kWrite);
        }
      }
    }
  }
  loader.request(action::kClose);
  return ready ? 0 : 1;
}

}  // namespace adr
