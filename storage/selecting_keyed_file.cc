#include "storage/selecting_keyed_file.h"

#include <cstdlib>

#include "storage/lmdb/lmdb_keyed_file.h"
#include "storage/pg/pg_keyed_file.h"

namespace adr {
namespace {

class SelectingKeyedFile final : public KeyedFile {
 public:
  FileStatus open(const char* path, OpenMode mode) override {
    if (!engine_->is_open()) {
      const char* database = std::getenv(kDatabaseVariable);
      engine_ = database != nullptr && *database != '\0' ? make_pg_keyed_file(database)
                                                         : make_lmdb_keyed_file();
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
  // Before the first open: an engine that answers as a file that is not open.
  std::unique_ptr<KeyedFile> engine_ = make_lmdb_keyed_file();
};

}  // namespace

std::unique_ptr<KeyedFile> make_keyed_file() { return std::make_unique<SelectingKeyedFile>(); }

}  // namespace adr
