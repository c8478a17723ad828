#include "choice/engine_choice.h"

#include <cstdlib>
#include <string>

#include "choice/server_library.h"
#include "storage/lmdb/lmdb_keyed_file.h"

namespace adr {
namespace {

class SelectingKeyedFile final : public KeyedFile {
 public:
  FileStatus open(const char* path, OpenMode mode) override { return Chosen().open(path, mode); }
  FileStatus close() override { return engine_->close(); }
  bool is_open() const override { return engine_->is_open(); }
  FileStatus read(AdrFileRecord& area) override { return engine_->read(area); }
  FileStatus start(KeyNumber key, Relation relation, const AdrFileRecord& area,
                   std::size_t length) override {
    return engine_->start(key, relation, area, length);
  }
  FileStatus read_next(AdrFileRecord& area) override { return engine_->read_next(area); }
  FileStatus read_previous(AdrFileRecord& area) override { return engine_->read_previous(area); }
  FileStatus read_next_to(AdrFileRecord& area) override { return engine_->read_next_to(area); }
  FileStatus write(const AdrFileRecord& area) override { return engine_->write(area); }
  NumberedWrite write_next(AdrFileRecord& area, AdrFileRecord& last) override {
    return engine_->write_next(area, last);
  }
  FileStatus rewrite(const AdrFileRecord& area, const AdrFileRecord* handed_over) override {
    return engine_->rewrite(area, handed_over);
  }
  FileStatus remove(const AdrFileRecord& area, const AdrFileRecord* handed_over) override {
    return engine_->remove(area, handed_over);
  }
  void last_order(DuplicateOrder& seqs) const override { engine_->last_order(seqs); }
  FileStatus load(const char* path, std::span<const LoadRecord> records,
                  const Progress& progress) override {
    return Chosen().load(path, records, progress);
  }
  KeyedFileCheck check(const char* path, const Progress& progress) override {
    return Chosen().check(path, progress);
  }
  SalvageResult salvage(const char* path, const Progress& progress) override {
    return Chosen().salvage(path, progress);
  }
  ListingResult list(const char* path, const ListingRequest& request,
                     const ListingVisitor& visitor) override {
    return Chosen().list(path, request, visitor);
  }
  RebuildResult rebuild(const char* path, RebuildSource source, const Progress& progress) override {
    return Chosen().rebuild(path, source, progress);
  }

 private:
  // The engine the environment names now, unless a file is open: then the one serving it
  // (which answers the open "41" itself).
  KeyedFile& Chosen() {
    if (engine_->is_open()) return *engine_;
    const std::string database = chosen_database();
    // The engine of the last open serves again when the choice is the same (a forked
    // child's copy of its parent's file included, which the engine itself sets aside).
    if (database != database_) {
      engine_ = database.empty() ? make_lmdb_keyed_file() : make_server_keyed_file(database);
      database_ = database;
    }
    return *engine_;
  }

  // Before the first open: the local engine, which answers as a file that is not open.
  std::unique_ptr<KeyedFile> engine_ = make_lmdb_keyed_file();
  std::string database_;  // The connection string the engine serves; empty: the local file.
};

}  // namespace

std::unique_ptr<KeyedFile> make_keyed_file() { return std::make_unique<SelectingKeyedFile>(); }

std::string chosen_database() {
  const char* variable = std::getenv(kDatabaseVariable);
  return variable != nullptr ? variable : "";
}

std::string chosen_file_label(const std::string& path) {
  return chosen_database().empty() ? path : kDatabaseVariable;
}

}  // namespace adr
