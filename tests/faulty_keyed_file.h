// A keyed file that passes every call on to a real one but answers a chosen status, once,
// for a chosen operation: a failing read in three lines instead of a damaged file.
#ifndef ADR_TESTS_FAULTY_KEYED_FILE_H_
#define ADR_TESTS_FAULTY_KEYED_FILE_H_

#include <memory>
#include <utility>

#include "storage/keyed_file.h"

namespace adr::testing {

// Operations that ask Fires before reaching the inner file. Arm cannot make open, close, load,
// check or the other calls without a value here fail.
enum class FileOp {
  kRead,
  kStart,
  kReadNext,
  kReadPrevious,
  kReadNextTo,
  kWrite,
  kRewrite,
  kRemove
};

// Stands in wherever a KeyedFile is expected. When Fires returns true, the armed status is the
// answer and, outside write_next, the inner file is not called, so its state and the caller's
// record area stay as they were.
class FaultyKeyedFile final : public KeyedFile {
 public:
  // The `skip`-th next call of `op` (0: the next one) answers `status` and does nothing.
  struct Fault {
    FileOp op;
    FileStatus status;
    int skip = 0;
  };

  explicit FaultyKeyedFile(std::unique_ptr<KeyedFile> inner) : inner_(std::move(inner)) {}
  // Holds one fault at a time: arming again replaces a fault that has not fired yet, along with
  // what is left of its skip.
  void Arm(Fault fault) { fault_ = fault, armed_ = true; }

  using KeyedFile::open;
  FileStatus open(const char* path, OpenMode mode, const OpenOptions& options) override {
    return inner_->open(path, mode, options);
  }
  FileStatus close() override { return inner_->close(); }
  bool is_open() const override { return inner_->is_open(); }
  FileStatus read(AdrFileRecord& area) override {
    return Fires(FileOp::kRead) ? fault_.status : inner_->read(area);
  }
  FileStatus start(KeyNumber key, Relation relation, const AdrFileRecord& area,
                   std::size_t length) override {
    return Fires(FileOp::kStart) ? fault_.status : inner_->start(key, relation, area, length);
  }
  FileStatus read_next(AdrFileRecord& area) override {
    return Fires(FileOp::kReadNext) ? fault_.status : inner_->read_next(area);
  }
  FileStatus read_previous(AdrFileRecord& area) override {
    return Fires(FileOp::kReadPrevious) ? fault_.status : inner_->read_previous(area);
  }
  FileStatus read_next_to(AdrFileRecord& area) override {
    return Fires(FileOp::kReadNextTo) ? fault_.status : inner_->read_next_to(area);
  }
  FileStatus write(const AdrFileRecord& area) override {
    return Fires(FileOp::kWrite) ? fault_.status : inner_->write(area);
  }
  // A fault armed on the start or the read previous fails the numbering step; on the
  // write, the write after it (nothing stored).
  NumberedWrite write_next(AdrFileRecord& area, AdrFileRecord& last) override {
    // One write_next counts as one call of the start, of the read previous and of the write,
    // because Fires ignores operations other than the armed one. With kWrite armed and skip 1, a
    // plain write passes and a write_next after it fires.
    if (Fires(FileOp::kStart)) return {fault_.status, {}, {}};
    // The numbering gets past its start in this case, so the inner file really runs that start on
    // `last`, and its own status stands in the result ahead of the armed one.
    if (Fires(FileOp::kReadPrevious))
      return {inner_->start(KeyNumber::kNumber, Relation::kEqual, last), fault_.status, {}};
    if (!Fires(FileOp::kWrite)) return inner_->write_next(area, last);
    return inner_->number_alone(last, fault_.status);
  }
  FileStatus rewrite(const AdrFileRecord& area, const AdrFileRecord* handed_over) override {
    return Fires(FileOp::kRewrite) ? fault_.status : inner_->rewrite(area, handed_over);
  }
  FileStatus remove(const AdrFileRecord& area, const AdrFileRecord* handed_over) override {
    return Fires(FileOp::kRemove) ? fault_.status : inner_->remove(area, handed_over);
  }
  void last_order(DuplicateOrder& seqs) const override { inner_->last_order(seqs); }
  FileStatus load(const char* path, std::span<const LoadRecord> records,
                  const Progress& progress) override {
    return inner_->load(path, records, progress);
  }
  KeyedFileCheck check(const char* path, const Progress& progress) override {
    return inner_->check(path, progress);
  }
  SalvageResult salvage(const char* path, const Progress& progress) override {
    return inner_->salvage(path, progress);
  }
  ListingResult list(const char* path, const OpenOptions& options, const ListingRequest& request,
                     const ListingVisitor& visitor) override {
    return inner_->list(path, options, request, visitor);
  }
  RebuildResult rebuild(const char* path, RebuildSource source, const Progress& progress) override {
    return inner_->rebuild(path, source, progress);
  }
  FileStatus copy(const char* path, const char* destination, const OpenOptions& options,
                  const Progress& progress) override {
    return inner_->copy(path, destination, options, progress);
  }
  FileFigures figures(const char* path, const OpenOptions& options) override {
    return inner_->figures(path, options);
  }
  FileHolders holders(const char* path, const OpenOptions& options) override {
    return inner_->holders(path, options);
  }

 private:
  bool Fires(FileOp op) {
    if (!armed_ || op != fault_.op) return false;
    // Only calls of the armed operation count down. With skip 2, the first two calls see 2 and 1
    // and pass through; the third sees 0 and fires.
    if (fault_.skip-- > 0) return false;
    // Disarmed before answering, so the next call reaches the inner file. fault_ keeps its status,
    // which the calling method reads after this returns true.
    armed_ = false;
    return true;
  }

  // Owned, and must not be null: the forwarding methods use it unchecked.
  std::unique_ptr<KeyedFile> inner_;
  Fault fault_{};
  bool armed_ = false;
};

}  // namespace adr::testing

#endif  // ADR_TESTS_FAULTY_KEYED_FILE_H_
