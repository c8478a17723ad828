// Crash images: an update session runs with the sync interposer preloaded, which logs the
// file's pages at every sync the engine makes (also those inside a commit), at every
// change of its length and after every answered change. From the log the test rebuilds,
// at each of those moments, the file as it stands and as it is durable on disk, and makes
// the images a machine crash could leave: each page changed since the last completed sync
// taken old or new (all old, all new, each one alone either way, and some at random), the
// length old or new. Each image is opened in a child process.
//
// With ADR_SYNC=commit every image must open "00" holding every answered change (and the
// change in flight wholly or not at all). In the default mode an image may be refused with
// "30", lose changes or meet damage at a read ("30"), but never crash the caller or answer
// anything else at its open; the figures are printed.
//
// Bounded by ADR_CRASH_IMAGE_SECONDS per mode (default 20) and ADR_CRASH_IMAGE_RANDOM
// random images per moment (default 4).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "storage/lmdb/salvage.h"
#include "tests/address_model.h"
#include "tests/crash_image.h"
#include "tests/fault_support.h"
#include "tests/sync_log.h"
#include "tests/test_support.h"

namespace adr::testing {
namespace {

constexpr std::size_t kPage = SYNC_LOG_PAGE_SIZE;
constexpr int kBaseEntries = 40;
constexpr int kSessionChanges = 16;

struct LogRecord {
  sync_log_record header;
  std::string note;
  std::vector<std::pair<std::uint64_t, std::string>> pages;
};

std::vector<LogRecord> ReadLog(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<LogRecord> log;
  LogRecord r;
  while (in.read(reinterpret_cast<char*>(&r.header), sizeof r.header)) {
    r.note.assign(r.header.data_size, '\0');
    in.read(r.note.data(), static_cast<std::streamsize>(r.note.size()));
    r.pages.assign(r.header.page_count, {});
    for (auto& [pgno, bytes] : r.pages) {
      bytes.assign(kPage, '\0');
      in.read(reinterpret_cast<char*>(&pgno), sizeof pgno);
      in.read(bytes.data(), kPage);
    }
    if (in) log.push_back(r);
  }
  return log;
}

// A file's content page by page; pages never written are zeros.
struct FileState {
  std::map<std::uint64_t, std::string> pages;
  std::uint64_t size = 0;

  const std::string& Page(std::uint64_t p) const {
    static const std::string zeros(kPage, '\0');
    auto it = pages.find(p);
    return it == pages.end() ? zeros : it->second;
  }
};

// The image with the pages in `fresh` as they stand, the others as durable, `size` long.
std::string Image(const FileState& now, const FileState& durable,
                  const std::set<std::uint64_t>& fresh, std::uint64_t size) {
  std::string bytes;
  bytes.reserve(size);
  for (std::uint64_t p = 0; p * kPage < size; ++p)
    bytes += (fresh.count(p) ? now : durable)
                 .Page(p)
                 .substr(0, std::min<std::uint64_t>(kPage, size - p * kPage));
  return bytes;
}

// What a child found in an image; its exit code.
enum Outcome {
  kIntact,
  kLost,
  kRefused30,
  kRefused39,
  kDamageOnRead,
  kOtherAnswer,
  kCrash,
  kOutcomes
};
const char* const kOutcomeNames[] = {"intact",       "changes lost",  "refused 30", "refused 39",
                                     "30 on a read", "other answers", "crashed"};

// Added to a child's outcome when the salvage of a refused or damaged image gives back
// every entry of one of the contents acceptable, as it was answered (entries deleted
// before the crash may come back beside them, from older copies).
constexpr int kSalvaged = 16;

bool SalvageRecovers(const std::vector<const AddressModel*>& acceptable) {
  SalvageResult salvaged = salvage_file("PXADR.DAT");
  if (!salvaged.status.ok()) return false;
  AddressModel content;
  for (const LoadRecord& s : salvaged.records) {
    Byte record[kAdrRecordSize] = {};
    std::memcpy(record, s.record.data(), kFileRecordSize);
    content.Write(record);
  }
  for (const AddressModel* m : acceptable) {
    bool all = true;
    for (const auto& [number, stored] : m->entries()) {
      auto found = content.entries().find(number);
      all = all && found != content.entries().end() && found->second == stored;
    }
    if (all) return true;
  }
  return false;
}

// Opens the image in `dir` through the module, then checks it from end to end; salvages
// it where the module refuses it or meets damage.
int Examine(const std::string& dir, const std::vector<const AddressModel*>& acceptable) {
  if (chdir(dir.c_str()) != 0) return kOtherAnswer;
  CRequest r;
  std::string opened = r.Call(action::kOpenInput);
  int outcome = kIntact;
  if (opened == "F30") {
    outcome = kRefused30;
  } else if (opened == "F39") {
    return kRefused39;
  } else if (opened[0] != 'S' || r.Call(action::kClose)[0] != 'S') {
    return kOtherAnswer;
  } else {
    AddressModel content;
    if (!CheckWholeFile("PXADR.DAT", &content).empty()) {
      outcome = kDamageOnRead;
    } else {
      for (const AddressModel* m : acceptable)
        if (content == *m) return kIntact;
      return kLost;
    }
  }
  return outcome + (SalvageRecovers(acceptable) ? kSalvaged : 0);
}

// The model after the change a note reports.
AddressModel Applied(AddressModel model, const SessionNote& note) {
  std::string action(note.action, 2);
  if (action == "09" || action == "08") model.Write(note.record);
  if (action == "10") model.Delete(std::string(reinterpret_cast<const char*>(note.number), 8));
  return model;
}

class CrashImageTest : public TempDirTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // The file the session starts from, closed cleanly, and its content.
  void MakeBaseFile() {
    ASSERT_EQ("exit 0", DescribeWaitStatus(RunInChild([] {
                CRequest r;
                if (r.Call(action::kCreate)[0] != 'S') return 1;
                for (int i = 0; i < kBaseEntries; ++i) {
                  r.record.fill(' ');
                  std::string text = "base " + std::to_string(i % 7);
                  std::memcpy(r.record.data() + rec::kFieldA.offset, text.data(), text.size());
                  std::memcpy(r.record.data() + rec::kFieldF.offset, "000000001", 9);
                  if (r.Call(action::kWrite) != "S00") return 1;
                }
                return r.Call(action::kClose)[0] == 'S' ? 0 : 1;
              })));
    ASSERT_EQ("", CheckWholeFile("PXADR.DAT", &base_));
  }

  // Runs the session under the interposer; its log.
  std::vector<LogRecord> RecordSession(const char* sync) {
    const std::string log = dir() + "/sync.log", file = dir() + "/PXADR.DAT";
    pid_t pid = fork();
    if (pid == 0) {
      setenv("LD_PRELOAD", ADR_INTERPOSER_PATH, 1);
      setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
      setenv("ADR_RECORD_LOG", log.c_str(), 1);
      setenv("ADR_RECORD_FILE", file.c_str(), 1);
      sync ? setenv("ADR_SYNC", sync, 1) : unsetenv("ADR_SYNC");
      std::string changes = std::to_string(kSessionChanges);
      execl(ADR_SESSION_PATH, ADR_SESSION_PATH, changes.c_str(), "7", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ("exit 0", DescribeWaitStatus(status)) << "the recorded session";
    return ReadLog(log);
  }

  AddressModel base_;
};

TEST_P(CrashImageTest, EveryImageOpensOrIsRefusedAndNeverCrashes) {
  const bool commit = GetParam() != nullptr;
  ASSERT_NO_FATAL_FAILURE(MakeBaseFile());
  const std::vector<LogRecord> log = RecordSession(GetParam());
  ASSERT_FALSE(log.empty());

  // The model after each answered change: models[k] holds the first k.
  std::vector<AddressModel> models = {base_};
  for (const LogRecord& r : log) {
    if (r.header.kind != SYNC_LOG_NOTE || r.note.size() != sizeof(SessionNote)) continue;
    SessionNote note;
    std::memcpy(&note, r.note.data(), sizeof note);
    models.push_back(Applied(models.back(), note));
  }
  ASSERT_EQ(static_cast<std::size_t>(kSessionChanges) + 2, models.size())
      << "a note per change and the close";

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(EnvInt("ADR_CRASH_IMAGE_SECONDS", 20));
  const int random_images = EnvInt("ADR_CRASH_IMAGE_RANDOM", 4);
  std::mt19937 rng(20261223);
  const std::string image_dir = dir() + "/image";
  ASSERT_EQ(0, mkdir(image_dir.c_str(), 0700));
  long long counts[kOutcomes] = {};
  long long salvaged = 0;  // Refused or damaged images whose salvage gives back every entry.
  int moments = 0, moments_seen = 0;
  std::size_t answered = 0;
  FileState now, durable;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const LogRecord& r = log[i];
    for (const auto& [pgno, bytes] : r.pages) now.pages[pgno] = bytes;
    now.size = r.header.file_size;
    if (i == 0) durable = now;  // The file as the session found it, closed and flushed.
    if (r.header.kind == SYNC_LOG_NOTE) ++answered;
    ++moments;
    if (std::chrono::steady_clock::now() >= deadline) continue;
    ++moments_seen;

    // The images of a crash at this moment.
    std::vector<std::uint64_t> changed;
    for (std::uint64_t p = 0; p * kPage < std::max(now.size, durable.size); ++p)
      if (now.Page(p) != durable.Page(p)) changed.push_back(p);
    std::vector<std::set<std::uint64_t>> choices = {{}, {changed.begin(), changed.end()}};
    for (std::uint64_t p : changed) {
      choices.push_back({p});
      std::set<std::uint64_t> all_but(changed.begin(), changed.end());
      all_but.erase(p);
      choices.push_back(all_but);
    }
    for (int k = 0; k < random_images && changed.size() > 2; ++k) {
      std::set<std::uint64_t> some;
      for (std::uint64_t p : changed)
        if (rng() % 2) some.insert(p);
      choices.push_back(some);
    }
    // The change in flight at a sync or a length change may be there or not.
    std::vector<const AddressModel*> acceptable = {&models[answered]};
    if (r.header.kind != SYNC_LOG_NOTE && answered + 1 < models.size())
      acceptable.push_back(&models[answered + 1]);
    for (const auto& fresh : choices) {
      for (std::uint64_t size : std::set<std::uint64_t>{durable.size, now.size}) {
        std::ofstream(image_dir + "/PXADR.DAT", std::ios::binary | std::ios::trunc)
            << Image(now, durable, fresh, size);
        int status = RunInChild([&] { return Examine(image_dir, acceptable); });
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : kCrash;
        const int outcome = code % kSalvaged < kCrash ? code % kSalvaged : kCrash;
        ++counts[outcome];
        salvaged += code >= kSalvaged;
        if (outcome == kCrash || outcome == kOtherAnswer || outcome == kRefused39 ||
            (commit && outcome != kIntact))
          ADD_FAILURE() << kOutcomeNames[outcome] << " (" << DescribeWaitStatus(status)
                        << ") at log record " << i << " (kind " << static_cast<char>(r.header.kind)
                        << ", " << answered << " changes answered), " << fresh.size() << " of "
                        << changed.size() << " changed pages new, length " << size;
      }
    }
    // What this sync makes durable.
    if (r.header.kind == SYNC_LOG_SYNC) {
      for (std::uint64_t p = r.header.offset / kPage;
           p * kPage < now.size &&
           (r.header.length == UINT64_MAX || p * kPage < r.header.offset + r.header.length);
           ++p)
        durable.pages[p] = now.Page(p);
      durable.size = now.size;
    }
  }
  std::printf("ADR_SYNC=%s: %d of %d moments, images:", commit ? GetParam() : "(unset)",
              moments_seen, moments);
  for (int o = 0; o < kOutcomes; ++o) std::printf(" %s %lld;", kOutcomeNames[o], counts[o]);
  std::printf(" of the refused or damaged, every answered entry salvaged %lld\n", salvaged);
  EXPECT_GT(counts[kIntact], 0);
}

INSTANTIATE_TEST_SUITE_P(SyncModes, CrashImageTest, ::testing::Values(nullptr, "commit"),
                         [](const auto& info) {
                           return std::string(info.param ? "Commit" : "Default");
                         });

}  // namespace
}  // namespace adr::testing
