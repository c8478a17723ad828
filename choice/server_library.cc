#include "choice/server_library.h"

#include <adr_io.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "storage/engine_library.h"

namespace adr {
namespace {

class UnavailableKeyedFile final : public KeyedFile {
 public:
  // The reason is fixed here: the same object repeats it on each open and does not try the library
  // again.
  explicit UnavailableKeyedFile(FileStatus why) : why_(std::move(why)) {}

  using KeyedFile::open;
  FileStatus open(const char*, OpenMode, const OpenOptions&) override { return why_; }
  FileStatus close() override { return FileStatus::NotOpen(); }
  bool is_open() const override { return false; }
  FileStatus read(AdrFileRecord&) override { return FileStatus::NotOpen(); }
  FileStatus start(KeyNumber, Relation, const AdrFileRecord&, std::size_t) override {
    return FileStatus::NotOpen();
  }
  FileStatus read_next(AdrFileRecord&) override { return FileStatus::NotOpen(); }
  FileStatus read_previous(AdrFileRecord&) override { return FileStatus::NotOpen(); }
  FileStatus read_next_to(AdrFileRecord&) override { return FileStatus::NotOpen(); }
  FileStatus write(const AdrFileRecord&) override { return FileStatus::NotOpen(); }
  NumberedWrite write_next(AdrFileRecord&, AdrFileRecord&) override {
    return {FileStatus::NotOpen(), {}, {}};
  }
  FileStatus rewrite(const AdrFileRecord&, const AdrFileRecord*) override {
    return FileStatus::NotOpen();
  }
  FileStatus remove(const AdrFileRecord&, const AdrFileRecord*) override {
    return FileStatus::NotOpen();
  }
  // There is no status to return, so the caller's orders are reset rather than left holding old
  // values.
  void last_order(DuplicateOrder& seqs) const override { seqs = {}; }
  FileStatus load(const char*, std::span<const LoadRecord>, const Progress&) override {
    return why_;
  }
  KeyedFileCheck check(const char*, const Progress&) override {
    KeyedFileCheck c;
    // The reason travels as text among the problems, so a caller sees a failed check instead of an
    // empty, clean-looking one.
    c.problems.push_back(why_.reason());
    return c;
  }
  SalvageResult salvage(const char*, const Progress&) override {
    return SalvageResult::Failed(why_);
  }
  ListingResult list(const char*, const OpenOptions&, const ListingRequest&,
                     const ListingVisitor&) override {
    return {why_, {}};
  }
  RebuildResult rebuild(const char*, RebuildSource, const Progress&) override { return {why_}; }
  FileStatus copy(const char*, const char*, const OpenOptions&, const Progress&) override {
    return why_;
  }
  FileFigures figures(const char*, const OpenOptions&) override { return {why_, {}}; }
  FileHolders holders(const char*, const OpenOptions&) override { return {why_, {}}; }

 private:
  FileStatus why_;
};

// The directory of libadrio.so, found through ADR__IO, which only it defines: the server
// library is the one installed (or built) beside it, never one a search path names. The
// module and the file handler are in libadrio.so; the tools link it. Taken as an absolute
// path when the program starts, before it can change its working directory under a
// relative library path.
std::string own_directory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ADR__IO), &info) == 0 || info.dli_fname == nullptr) return {};
  // With a null buffer realpath allocates the result, hence the free below. It also follows
  // symbolic links: if /usr/lib/libadrio.so links to /opt/adr/libadrio.so, the directory found is
  // /opt/adr.
  char* real = realpath(info.dli_fname, nullptr);
  const std::string path = real != nullptr ? real : info.dli_fname;
  std::free(real);
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

const std::string kOwnDirectory = own_directory();

// Either `entry` is set and `failure` is empty, or `entry` is null and `failure` says why.
struct Loaded {
  const AdrEngineLibrary* entry = nullptr;
  std::string failure;  // Why there is no entry.
};

Loaded load_server_library() {
  const std::string& directory = kOwnDirectory;
  if (directory.empty())
    return {nullptr,
            std::string("cannot tell where libadrio.so lies to find ") + kServerLibraryName};
  const std::string path = directory + "/" + kServerLibraryName;
  // RTLD_NOW makes unresolved symbols fail here, where the reason can be reported, instead of at a
  // later call. RTLD_LOCAL keeps the library's symbols from resolving references in libraries
  // loaded afterwards.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    return {nullptr, "the server engine cannot be loaded: " + std::string(error ? error : path)};
  }
  auto entry_of =
      reinterpret_cast<const AdrEngineLibrary* (*)()>(dlsym(handle, kEngineLibraryEntry));
  const AdrEngineLibrary* entry = entry_of != nullptr ? entry_of() : nullptr;
  if (entry == nullptr) return {nullptr, path + " has no entry " + kEngineLibraryEntry};
  // Must precede any use of the factory, since the engine's virtual calls rely on both sides
  // sharing one interface. A library at 3 beside a libadrio.so at 4 is refused with both numbers
  // in the message.
  if (entry->interface_version != kKeyedFileInterfaceVersion)
    return {nullptr, path + " was built for engine interface " +
                         std::to_string(entry->interface_version) + ", this libadrio.so for " +
                         std::to_string(kKeyedFileInterfaceVersion)};
  // Compared by content, as each library has its own copy of the text; a null release is refused
  // too and shown as "(none)".
  if (entry->release == nullptr || std::strcmp(entry->release, ADR_RELEASE) != 0)
    return {nullptr, path + " is of adrio " + (entry->release ? entry->release : "(none)") +
                         ", this libadrio.so of " + ADR_RELEASE};
  return {entry, {}};
}

}  // namespace

std::unique_ptr<KeyedFile> make_unavailable_keyed_file(FileStatus why) {
  return std::make_unique<UnavailableKeyedFile>(std::move(why));
}

std::unique_ptr<KeyedFile> make_server_keyed_file(const std::string& conninfo) {
  // Loaded once and kept; one that could not be used is tried again by the next engine
  // made for a server.
  static std::mutex lock;
  static const AdrEngineLibrary* entry = nullptr;
  std::string failure;
  {
    // Held through the load, so threads making their first server engines at once do not load it
    // in parallel.
    std::lock_guard<std::mutex> held(lock);
    if (entry == nullptr) {
      Loaded loaded = load_server_library();
      entry = loaded.entry;
      failure = std::move(loaded.failure);
    }
  }
  if (entry == nullptr) return make_unavailable_keyed_file(FileStatus::IoError(failure));
  // The factory hands back a raw pointer, owned by the unique_ptr from here on.
  return std::unique_ptr<KeyedFile>(entry->make_keyed_file(conninfo.c_str()));
}

}  // namespace adr
