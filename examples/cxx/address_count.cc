// A C++ caller of ADR-IO: makes PXADR.DAT in the working directory, writes entries in two
// towns and lists those of one town through its ADR-FIELD-F code, an alternate key, with
// Start-Not-Less and Read Next. The request block and the record are wrapped in one small
// class; every offset, length and code comes from adr_io.h.
#include <adr_io.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

class AddressFile {
 public:
  // Sends one request; returns its outcome letter, printing the reply of a failure.
  char Call(const char* action) {
    std::memcpy(block_.data() + ADR_FC_ACTION_OFFSET, action, ADR_FC_ACTION_LENGTH);
    ADR__IO(block_.data(), record_.data());
    const char outcome = static_cast<char>(block_[ADR_FC_STATUS_OFFSET]);
    if (outcome == ADR_OUTCOME_FAILURE)
      std::fprintf(stderr, "action %s: file status %.2s, %.80s\n", action,
                   Text(block_.data(), ADR_FC_FILE_STATUS_OFFSET),
                   Text(block_.data(), ADR_FC_MESSAGE_OFFSET));
    return outcome;
  }
  void SetKey(const char* key) {
    std::memcpy(block_.data() + ADR_FC_KEY_OFFSET, key, ADR_FC_KEY_LENGTH);
  }
  void Clear() { record_.fill(' '); }
  // Copies `text` into a record field, padded with spaces.
  void Set(int offset, int length, std::string_view text) {
    std::fill_n(record_.data() + offset, length, ' ');
    std::memcpy(record_.data() + offset, text.data(),
                std::min(text.size(), static_cast<std::size_t>(length)));
  }
  std::string_view Get(int offset, int length) const {
    return {Text(record_.data(), offset), static_cast<std::size_t>(length)};
  }

 private:
  static const char* Text(const unsigned char* base, int offset) {
    return reinterpret_cast<const char*>(base) + offset;
  }
  std::array<unsigned char, ADR_FC_BLOCK_SIZE> block_{};
  std::array<unsigned char, ADR_RECORD_SIZE> record_{};
};

}  // namespace

int main() {
  AddressFile file;
  if (file.Call(ADR_ACTION_CREATE) == ADR_OUTCOME_FAILURE ||
      file.Call(ADR_ACTION_CLOSE) != ADR_OUTCOME_SUCCESS ||
      file.Call(ADR_ACTION_OPEN_INPUT_OUTPUT) == ADR_OUTCOME_FAILURE)
    return 1;
  const struct {
    const char* name;
    const char* town_code;
  } entries[] = {{"Miller", "000004711"}, {"Baker", "000000815"}, {"Young", "000004711"}};
  for (const auto& e : entries) {
    file.Clear();
    file.Set(ADR_FIELD_A_OFFSET, ADR_FIELD_A_LENGTH, e.name);
    file.Set(ADR_FIELD_F_OFFSET, ADR_FIELD_F_LENGTH, e.town_code);
    if (file.Call(ADR_ACTION_WRITE) != ADR_OUTCOME_SUCCESS) return 1;
  }

  // The first entry with code 000004711, then on while the code stays the same.
  const std::string_view wanted = "000004711";
  file.SetKey(ADR_FC_KEY_FIELD_F);
  file.Set(ADR_FIELD_F_OFFSET, ADR_FIELD_F_LENGTH, wanted);
  if (file.Call(ADR_ACTION_START_NOT_LESS) != ADR_OUTCOME_SUCCESS) return 1;
  int count = 0;
  while (file.Call(ADR_ACTION_READ_NEXT) == ADR_OUTCOME_SUCCESS &&
         file.Get(ADR_FIELD_F_OFFSET, ADR_FIELD_F_LENGTH) == wanted) {
    const std::string_view number = file.Get(ADR_NUMBER_OFFSET, ADR_NUMBER_LENGTH);
    const std::string_view name = file.Get(ADR_FIELD_A_OFFSET, ADR_FIELD_A_LENGTH);
    std::printf("%.*s %.*s\n", static_cast<int>(number.size()), number.data(),
                static_cast<int>(name.size()), name.data());
    ++count;
  }
  if (file.Call(ADR_ACTION_CLOSE) != ADR_OUTCOME_SUCCESS) return 1;
  std::printf("%d entries with code %.*s\n", count, static_cast<int>(wanted.size()), wanted.data());
  return count == 2 ? 0 : 1;
}
