/*
 * Turns a two-byte file status into text for people: a table scan finds the words for the status,
 * and the description joins the bytes, those words and any reason carried by the status.
 */
#include "records/file_status.h"

namespace adr {
namespace {

struct Meaning {
  FileStatus status;
  const char* words;
};

// What each failing status means, in the words the statuses table of the reference uses.
const Meaning kMeanings[] = {
    {FileStatus::DuplicateKey(), "an entry with that number exists already"},
    {FileStatus::NotFound(), "no entry with that number or key"},
    {FileStatus::OutOfRange(), "not a record number an entry may have"},
    {FileStatus::IoError(), "input-output error"},
    {FileStatus::Missing(), "no such file"},
    {FileStatus::Denied(), "permission denied"},
    {FileStatus::Foreign(), "not an address file of this format"},
    {FileStatus::AlreadyOpen(), "the file is already open"},
    {FileStatus::NotOpen(), "the file is not open"},
    {FileStatus::NoPosition(), "no next or previous entry to read"},
    {FileStatus::ReadNotAllowed(), "the file is not open"},
    {FileStatus::WriteNotAllowed(), "the file is not open for output"},
    {FileStatus::UpdateNotAllowed(), "the file is not open for input-output"},
    {FileStatus::InUse(), "in use by another process"},
    {FileStatus::Changed(), "changed by another program since it was read; nothing was changed"},
};

}  // namespace

// Equality compares the two bytes only, so kind and reason play no part: a status made by Damaged
// matches the IoError row and reads "input-output error".
const char* FileStatus::meaning() const {
  for (const Meaning& m : kMeanings)
    if (m.status == *this) return m.words;
  // Not null, because Described reads the first character without a check.
  return "";
}

std::string FileStatus::Described() const {
  std::string text = "file status " + ToString();
  if (*meaning() != '\0') text += std::string(", ") + meaning();
  // Independent of the meaning: bytes "99" with reason "x" have no table row and give "file status
  // 99: x".
  if (!reason_.empty()) text += ": " + reason_;
  return text;
}

}  // namespace adr
