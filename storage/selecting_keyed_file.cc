#include "storage/selecting_keyed_file.h"

#include <cstdlib>
#include <string>

#include "storage/lmdb/lmdb_keyed_file.h"
#include "storage/pg/pg_keyed_file.h"

namespace adr {
namespace {

class SelectingKeyedFile final : public KeyedFile {
 public:
  FileStatus open(const char* path, OpenMode mode) override {
    if (!engine_->is_open()) {
      const char* variable = std::getenv(kDatabaseVariable);
      const std::string database = variable != nullptr ? variable : "";
      // The engine of the last open serves again when the choice is the same (a forked
      // child's copy of its parent's file included, which the engine itself sets aside).
      if (database != database_) {
        engine_ = database.empty() ? make_lmdb_keyed_file() : make_pg_keyed_file(database);
        database_ = database;
      }
    }
    return engine_->open(path, mode);
  }
  FileStatus close() override { return engine_->close(); }
  bool is_open() const override { return engine_->is_open(); }
  FileStatus read(AdrFileRecord& area) override { return engine_->read(area); }
  FileStatus start(KeyNumber key, Relation relation, const AdrFileRecord& area,
                   std::size_t length) override {
    return engine_->start(key, relation, area, length);
  }
  FileStatus read_next(AdrFileRecord& area) override { return engine_->read_next(area); }
  FileStatus read_previous(AdrFileRecord& area) override { return engine_->read_previous(area); }
  FileStatus write(const AdrFileRecord& area) override { return engine_->write(area); }
  FileStatus rewrite(const AdrFileRecord& area) override { return engine_->rewrite(area); }
  FileStatus remove(const AdrFileRecord& area) override { return engine_->remove(area); }

 private:
  // Before the first open: the local engine, which answers as a file that is not open.
  std::unique_ptr<KeyedFile> engine_ = make_lmdb_keyed_file();
  std::string database_;  // The connection string the engine serves; empty: the local file.
};

}  // namespace

std::unique_ptr<KeyedFile> make_keyed_file() { return std::make_unique<SelectingKeyedFile>(); }

}  // namespace adr
