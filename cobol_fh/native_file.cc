#include "cobol_fh/native_file.h"

#include <utility>

namespace adr::fh {

NativeFile::NativeFile(std::unique_ptr<KeyedFile> file) : file_(std::move(file)) {}

FileStatus NativeFile::open_input(const char* path, const KeyOrder& keys) {
  if (file_->is_open()) return FileStatus::AlreadyOpen();
  keys_ = keys;
  cursor_ = Cursor::kOpened;
  return file_->open(path, OpenMode::kInput);
}

FileStatus NativeFile::close() { return file_->close(); }

FileStatus NativeFile::read(std::size_t key_index, AdrFileRecord& area) {
  if (key_index >= keys_.size()) return FileStatus::NotFound();
  // A START that fails leaves the position as it was, as a failed READ must.
  FileStatus status = file_->start(keys_[key_index], Relation::kEqual, area);
  if (!status.ok()) return status;
  cursor_ = Cursor::kStarted;
  return step(true, area);
}

FileStatus NativeFile::start(std::size_t key_index, Relation relation, std::size_t length,
                             const AdrFileRecord& area) {
  if (key_index >= keys_.size()) return FileStatus::NotFound();
  const FileStatus status = file_->start(keys_[key_index], relation, area, length);
  if (status.ok()) {
    cursor_ = Cursor::kStarted;
  } else if (file_->is_open() && cursor_ != Cursor::kStartFailed) {
    before_failed_start_ = cursor_;
    cursor_ = Cursor::kStartFailed;
  }
  return status;
}

FileStatus NativeFile::read_next(AdrFileRecord& area) {
  if (!file_->is_open()) return FileStatus::ReadNotAllowed();
  if (cursor_ == Cursor::kAfterLast || cursor_ == Cursor::kStartFailed)
    return FileStatus::NoPosition();
  return step(true, area);
}

FileStatus NativeFile::read_previous(AdrFileRecord& area) {
  if (!file_->is_open()) return FileStatus::ReadNotAllowed();
  switch (cursor_) {
    case Cursor::kBeforeFirst:
      return FileStatus::NoPosition();
    case Cursor::kStarted:
      return step(true, area);  // The record the START found.
    case Cursor::kStartFailed:
      return reread_before_failed_start(area);
    default:
      return step(false, area);
  }
}

FileStatus NativeFile::reread_before_failed_start(AdrFileRecord& area) {
  switch (before_failed_start_) {
    case Cursor::kOpened:
      return FileStatus::NoPosition();
    case Cursor::kAfterLast:
      return step(false, area);
    case Cursor::kOnRecord: {
      // Back over the record and onto it again; before the first record the step back
      // answers "10" and the step forward still lands on it.
      AdrFileRecord passed;
      const FileStatus back = file_->read_previous(passed);
      if (!back.ok() && !back.is_at_end()) return back;
      return step(true, area);
    }
    default:  // Before the record a START found, or before the first record.
      return step(true, area);
  }
}

FileStatus NativeFile::step(bool forward, AdrFileRecord& area) {
  const FileStatus status = forward ? file_->read_next(area) : file_->read_previous(area);
  if (status.is_at_end()) {
    cursor_ = forward ? Cursor::kAfterLast : Cursor::kBeforeFirst;
  } else if (status.ok() || status == FileStatus::IoError()) {
    // The keyed file moves onto a damaged record too, so the next read goes past it.
    cursor_ = Cursor::kOnRecord;
  }
  return status;
}

}  // namespace adr::fh
