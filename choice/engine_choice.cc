#include "choice/engine_choice.h"

#include <string>

#include "choice/server_library.h"
#include "storage/lmdb/lmdb_keyed_file.h"

namespace adr {
namespace {

class SelectingKeyedFile final : public KeyedFile {
 public:
  using KeyedFile::open;
  FileStatus open(const char* path, OpenMode mode, const OpenOptions& asked) override {
    if (engine_->is_open()) return engine_->open(path, mode, asked);
    Settings settings = settings_from_environment();
    settings.open.sync_every_commit |= asked.sync_every_commit;
    settings.open.verify_every_open |= asked.verify_every_open;
    return Chosen(settings.database).open(path, mode, settings.open);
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
  // The environment's options, as an open takes them.
  ListingResult list(const char* path, const OpenOptions&, const ListingRequest& request,
                     const ListingVisitor& visitor) override {
    if (engine_->is_open()) return engine_->list(path, {}, request, visitor);
    const Settings settings = settings_from_environment();
    return Chosen(settings.database).list(path, settings.open, request, visitor);
  }
  RebuildResult rebuild(const char* path, RebuildSource source, const Progress& progress) override {
    return Chosen().rebuild(path, source, progress);
  }
  FileFigures figures(const char* path, const OpenOptions&) override {
    const Settings settings = settings_from_environment();
    return Chosen(settings.database).figures(path, settings.open);
  }
  FileHolders holders(const char* path, const OpenOptions&) override {
    const Settings settings = settings_from_environment();
    return Chosen(settings.database).holders(path, settings.open);
  }
  FileStatus copy(const char* path, const char* destination, const OpenOptions&,
                  const Progress& progress) override {
    if (engine_->is_open()) return engine_->copy(path, destination, {}, progress);
    const Settings settings = settings_from_environment();
    return Chosen(settings.database).copy(path, destination, settings.open, progress);
  }

 private:
  // The engine the environment names now, unless a file is open: then the one serving it
  // (which answers the open "41" itself).
  KeyedFile& Chosen() {
    return engine_->is_open() ? *engine_ : Chosen(settings_from_environment().database);
  }
  // The engine for `database`, the connection string of a server or empty for the local file.
  KeyedFile& Chosen(const std::string& database) {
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

std::string chosen_database() { return settings_from_environment().database; }

std::string chosen_file_label(const std::string& path) {
  return settings_from_environment().database.empty() ? path : kDatabaseVariable;
}

}  // namespace adr
