#include "cobol_fh/file_handler.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cobol_fh/address_file_fcd.h"

namespace adr::fh {
namespace {

enum class Verb {
  kOpenInput,
  kOpenToChange,
  kClose,
  kReadNext,
  kReadPrevious,
  kReadKeyed,
  kStart,
  kWrite,
  kUpdate,
  kNoEffect
};
struct Operation {
  Byte code;  // the second byte of the operation code
  Verb verb;
  Relation relation = Relation::kEqual;  // of a start
};

// The operations a COBOL program's verbs send for an indexed file; the lock variants of
// the reads (WITH LOCK, WITH NO LOCK, KEPT LOCK) read as the plain ones, since a file open
// for input locks nothing.
constexpr Operation kOperations[] = {
    {0x00, Verb::kOpenInput},
    {0x04, Verb::kOpenInput},  // OPEN INPUT, NO REWIND
    {0x08, Verb::kOpenInput},  // OPEN INPUT REVERSED
    {0x01, Verb::kOpenToChange},
    {0x02, Verb::kOpenToChange},  // OUTPUT, I-O
    {0x03, Verb::kOpenToChange},
    {0x05, Verb::kOpenToChange},  // EXTEND, OUTPUT NO REWIND
    {0x80, Verb::kClose},
    {0x81, Verb::kClose},
    {0x82, Verb::kClose},
    {0x84, Verb::kClose},
    {0x85, Verb::kClose},
    {0x86, Verb::kClose},
    {0xF5, Verb::kReadNext},
    {0x8D, Verb::kReadNext},
    {0xD8, Verb::kReadNext},
    {0xD9, Verb::kReadNext},
    {0xF9, Verb::kReadPrevious},
    {0x8C, Verb::kReadPrevious},
    {0xDE, Verb::kReadPrevious},
    {0xDF, Verb::kReadPrevious},
    {0xF6, Verb::kReadKeyed},
    {0x8E, Verb::kReadKeyed},
    {0xDA, Verb::kReadKeyed},
    {0xDB, Verb::kReadKeyed},
    {0xE8, Verb::kStart, Relation::kEqual},
    {0xE9, Verb::kStart, Relation::kEqual},
    {0xEA, Verb::kStart, Relation::kGreater},
    {0xEB, Verb::kStart, Relation::kNotLess},
    {0xFE, Verb::kStart, Relation::kLess},
    {0xFF, Verb::kStart, Relation::kNotGreater},
    {0xED, Verb::kStart, Relation::kFirst},
    {0xEC, Verb::kStart, Relation::kLast},
    {0xF3, Verb::kWrite},
    {0xF4, Verb::kUpdate},
    {0xF7, Verb::kUpdate},
    {0x0E, Verb::kNoEffect},
    {0xDC, Verb::kNoEffect},
    {0xDD, Verb::kNoEffect},
};

std::optional<Operation> operation_of(const unsigned char* opcode) {
  if (opcode[0] != kOperation) return std::nullopt;
  for (const Operation& o : kOperations)
    if (o.code == opcode[1]) return o;
  return std::nullopt;
}

std::string_view assign_text(const Fcd3& fcd) {
  if (fcd.name == nullptr) return {};
  return {fcd.name, get_big_endian16(fcd.name_length)};
}

// `path`: the file the ASSIGN name leads to.
FileStatus open(bool input, Fcd3& fcd, NativeFile& file, const std::string& path) {
  if (file.is_open()) return FileStatus::AlreadyOpen();
  const std::optional<KeyOrder> keys = address_file_keys(fcd);
  if (!keys) return FileStatus::Foreign();
  // Changes go through ADR-IO, which numbers the entries, derives their keys and keeps
  // the end marker.
  if (!input) return FileStatus::Denied();
  const FileStatus status = file.open_input(path.c_str(), *keys);
  fcd.open_mode = status.ok() ? kOpenInput : kNotOpen;
  return status;
}

FileStatus operate(const Operation& operation, Fcd3& fcd, NativeFile& file,
                   const std::string& path) {
  switch (operation.verb) {
    case Verb::kOpenInput:
    case Verb::kOpenToChange:
      return open(operation.verb == Verb::kOpenInput, fcd, file, path);
    case Verb::kClose: {
      const FileStatus status = file.close();
      if (status.ok()) fcd.open_mode = kNotOpen;
      return status;
    }
    case Verb::kWrite:  // The file is never open for output or update.
      return FileStatus::WriteNotAllowed();
    case Verb::kUpdate:
      return FileStatus::UpdateNotAllowed();
    case Verb::kNoEffect:  // Nothing is locked or changed: nothing to release or keep.
      return FileStatus::Ok();
    default:
      break;
  }
  // The reads and starts: key values come from the program's record area, records read
  // go into it.
  if (fcd.record == nullptr) return FileStatus::IoError();
  AdrFileRecord area;
  std::memcpy(area.data(), fcd.record, area.size());
  const std::size_t key_index = get_big_endian16(fcd.key_of_reference);
  FileStatus status;
  switch (operation.verb) {
    case Verb::kStart:
      return file.start(key_index, operation.relation, get_big_endian16(fcd.effective_key_length),
                        area);
    case Verb::kReadKeyed:
      status = file.read(key_index, area);
      break;
    case Verb::kReadNext:
      status = file.read_next(area);
      break;
    default:
      status = file.read_previous(area);
      break;
  }
  if (status.ok()) {
    std::memcpy(fcd.record, area.data(), area.size());
    put_big_endian32(kFileRecordSize, fcd.record_length);
  }
  return status;
}

}  // namespace

FileHandler::FileHandler(EngineFactory make_engine, Environment env, Handler pass_on)
    : make_engine_(std::move(make_engine)), env_(std::move(env)), pass_on_(std::move(pass_on)) {}

int FileHandler::call(unsigned char* opcode, Fcd3* fcd) {
  if (opcode == nullptr || fcd == nullptr) return 0;
  const std::optional<Operation> operation = operation_of(opcode);
  const auto answer = [&](NativeFile& file, const std::string& path) {
    const FileStatus status =
        operation ? operate(*operation, *fcd, file, path) : FileStatus::IoError();
    fcd->file_status[0] = status.first();
    fcd->file_status[1] = status.second();
  };
  // The runtime keeps a file's FCD only while the file is open, and makes a new one for
  // every operation on it while it is closed: an open address file is known by the handle
  // its open left in the FCD, a closed one by its ASSIGN name.
  const bool opens =
      operation && (operation->verb == Verb::kOpenInput || operation->verb == Verb::kOpenToChange);
  if (!opens && passed_on_.count(fcd) != 0) return pass_on(opcode, fcd);
  auto open_file = open_files_.find(fcd->file_handle);
  if (open_file == open_files_.end()) {
    const std::string path = map_assign_name(assign_text(*fcd), env_);
    if (!names_address_file(path)) return pass_on(opcode, fcd);
    passed_on_.erase(fcd);
    auto file = std::make_unique<NativeFile>(make_engine_());
    answer(*file, path);
    if (file->is_open()) {
      fcd->file_handle = file.get();
      open_files_.emplace(file.get(), std::move(file));
    }
    return 0;
  }
  answer(*open_file->second, {});  // Open already: no open looks for the file again.
  if (!open_file->second->is_open()) {
    fcd->file_handle = nullptr;
    open_files_.erase(open_file);
  }
  return 0;
}

int FileHandler::pass_on(unsigned char* opcode, Fcd3* fcd) {
  const int result = pass_on_(opcode, fcd);
  if (fcd->open_mode == kNotOpen) {
    passed_on_.erase(fcd);
  } else {
    passed_on_.insert(fcd);
  }
  return result;
}

}  // namespace adr::fh
