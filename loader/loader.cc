#include "loader/loader.h"

#include <cstring>

#include "records/layout.h"

namespace adr {
namespace {

constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int kLettersUsed = 5;  // A to E.
constexpr std::size_t kCodeLength = 8;

// The fields filled before each write: each starts with the generated code (or, for
// ADR-FIELD-E, its first three characters) and is padded with spaces.
constexpr Field kCodeFields[] = {rec::kFieldA, rec::kFieldB, rec::kFieldC,
                                 rec::kFieldD, rec::kFieldE, rec::kFieldG,
                                 rec::kFieldH, rec::kFieldI, rec::kFieldK};

struct Loader {
  AdrIoCall adr_io;
  Byte block[kFcBlockSize] = {};
  Byte record[kAdrRecordSize] = {};
  Byte code[kCodeLength] = {};  // Four letters, then four spaces once the open succeeded.

  void request(const char* action) {
    std::memcpy(block + fc::kAction.offset, action, fc::kAction.length);
    adr_io(block, record);
  }
  bool succeeded() const { return block[fc::kStatus.offset] == outcome::kSuccess; }
  // "file status 37: <the module's message>", trailing spaces dropped.
  std::string reply() const {
    std::string message(reinterpret_cast<const char*>(block + fc::kMessage.offset),
                        fc::kMessage.length);
    message.erase(message.find_last_not_of(' ') + 1);
    return "file status " +
           std::string(reinterpret_cast<const char*>(block + fc::kFileStatus.offset),
                       fc::kFileStatus.length) +
           ": " + message;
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

int run_loader(AdrIoCall adr_io, std::string* failure) {
  Loader loader{adr_io};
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
