// Contention: several processes open the same file at the same moment through the C
// entry. A Create wins alone; otherwise every reader and every updater hold the file
// together, and the updaters' writes take numbers no other write took. The losers get "61"
// and change nothing, and afterwards the file holds exactly what the winners' answered
// writes left.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "access/adr_io.h"
#include "tests/address_model.h"
#include "tests/fault_support.h"
#include "tests/test_support.h"

namespace adr::testing {
namespace {

constexpr int kProcesses = 6;
constexpr int kWritesPerWinner = 20;

struct Answer {
  char reply[3];                // FC-STATUS and FC-FILE-STATUS.
  Byte record[kAdrRecordSize];  // The caller's record after a write.
};

bool Send(int out, const std::string& reply, const Byte* record) {
  Answer a{};
  std::memcpy(a.reply, reply.data(), 3);
  if (record != nullptr) std::memcpy(a.record, record, sizeof a.record);
  return write(out, &a, sizeof a) == sizeof a;
}

bool Await(int fd) {
  char c;
  return read(fd, &c, 1) == 1;
}

// One contender: opens with `action` when released, reports the answer, waits until
// every contender has answered, then writes (when it won an update open) and closes.
int Contender(int out, int go, int hold, const char* action, int id) {
  if (!Await(go)) return 1;
  CRequest r;
  std::string opened = r.Call(action);
  if (!Send(out, opened, nullptr) || !Await(hold)) return 1;
  if (opened[0] != 'S') return 0;
  if (std::strcmp(action, "02") != 0) {
    for (int i = 0; i < kWritesPerWinner; ++i) {
      std::memset(r.record.data(), ' ', r.record.size());
      std::string text = "contender " + std::to_string(id) + " write " + std::to_string(i);
      std::memcpy(r.record.data() + rec::kFieldC.offset, text.data(), text.size());
      std::string answer = r.Call(action::kWrite);
      if (!Send(out, answer, r.record.data())) return 1;
      if (answer != "S00") return 0;
    }
  }
  return Send(out, r.Call(action::kClose), nullptr) ? 0 : 1;
}

class ContentionTest : public TempDirTest {};

// Bounded by ADR_CONTENTION_ROUNDS (default 30) and ADR_CONTENTION_SECONDS (default 30).
TEST_F(ContentionTest, ACreateWinsAloneOrEveryUpdaterAndReaderShareTheFile) {
  const int rounds = EnvInt("ADR_CONTENTION_ROUNDS", 30);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(EnvInt("ADR_CONTENTION_SECONDS", 30));
  ASSERT_NO_FATAL_FAILURE(CreateEmptyFile());
  AddressModel model;
  model.Create();
  std::mt19937 rng(7);
  int round = 0, lost = 0;
  for (; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int go[2], hold[2];
    ASSERT_EQ(0, pipe(go));
    ASSERT_EQ(0, pipe(hold));
    const char* actions[kProcesses];
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < kProcesses; ++i) {
      unsigned pick = rng() % 10;
      actions[i] = pick < 4 ? "03" : pick < 6 ? "01" : "02";
      children.push_back(std::make_unique<ChildProcess>([&, i](int out) {
        ::close(go[1]);
        ::close(hold[1]);
        return Contender(out, go[0], hold[0], actions[i], i);
      }));
    }
    ::close(go[0]);
    ::close(hold[0]);
    ASSERT_EQ(kProcesses, write(go[1], std::string(kProcesses, 'g').data(), kProcesses));

    int updaters = 0, creates = 0, readers = 0, input_tries = 0, update_tries = 0;
    std::vector<std::string> opened(kProcesses);
    for (int i = 0; i < kProcesses; ++i) {
      Answer a;
      ASSERT_TRUE(children[i]->Read(&a, sizeof a)) << "contender " << i << " said nothing";
      opened[i] = std::string(a.reply, 3);
      const bool input = std::strcmp(actions[i], "02") == 0;
      const bool create = std::strcmp(actions[i], "01") == 0;
      input_tries += input;
      update_tries += !input && !create;
      if (opened[i][0] == 'S') {
        (input ? readers : updaters) += 1;
        creates += create;
      } else {
        EXPECT_EQ("F61", opened[i]) << "contender " << i << " (" << actions[i] << ")";
        ++lost;
      }
    }
    // Every open is still held: a Create alone, or every updater and every reader.
    EXPECT_TRUE((creates == 1 && updaters == 1 && readers == 0) ||
                (creates == 0 && updaters == update_tries && readers == input_tries))
        << creates << " creates, " << updaters << " updaters and " << readers
        << " readers hold the file";
    ASSERT_EQ(kProcesses, write(hold[1], std::string(kProcesses, 'h').data(), kProcesses));
    ::close(go[1]);
    ::close(hold[1]);

    if (creates == 1) model.Create();
    for (int i = 0; i < kProcesses; ++i) {
      Answer a;
      const bool writer = opened[i][0] == 'S' && std::strcmp(actions[i], "02") != 0;
      while (children[i]->Read(&a, sizeof a)) {
        std::string reply(a.reply, 3);
        if (writer && reply == "S00" && a.record[0] != 0) {
          EXPECT_FALSE(model.Has(AddressModel::Number(a.record)))
              << "number " << AddressModel::Number(a.record) << " given out twice";
          model.Write(a.record);
        } else if (opened[i][0] == 'S') {
          EXPECT_EQ('S', reply[0]) << "contender " << i << " answered " << reply;
        }
      }
      int status = children[i]->Wait();
      EXPECT_EQ("exit 0", DescribeWaitStatus(status)) << "contender " << i;
    }
    AddressModel content;
    ASSERT_EQ("", CheckWholeFile("PXADR.DAT", &content));
    ASSERT_TRUE(content == model) << DescribeDifference(model, content);
  }
  std::printf("contention rounds: %d of %d processes, %d opens refused with 61, %zu entries\n",
              round, kProcesses, lost, model.size() - 1);
}

// Whether a descriptor of this process is open on a PXADR.DAT that no name leads to any
// longer: one a Create renamed another file over.
bool HoldsAReplacedFile() {
  namespace fs = std::filesystem;
  std::error_code ignored;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ignored)) {
    const std::string target = fs::read_symlink(fd.path(), ignored).string();
    if (target.find("PXADR.DAT (deleted)") != std::string::npos) return true;
  }
  return false;
}

// One process creates the file again and again while another opens it for update. An
// open answers "S" or, while a Create holds the file, "61": a Create that renames its new
// file over the name between the open and its lock sends the open on to the new file
// (which is in use then), and an open that is answered "S" never holds a file renamed away
// (its writes would be lost with it).
TEST_F(ContentionTest, OpensMeetingACreateAnswer61AndNeverHoldAReplacedFile) {
  ASSERT_NO_FATAL_FAILURE(CreateEmptyFile());
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(EnvInt("ADR_REPLACE_MS", 1000));
  ChildProcess creator([&](int) {
    for (CRequest r; std::chrono::steady_clock::now() < until;) {
      r.Call(action::kCreate);
      r.Call(action::kClose);
    }
    return 0;
  });
  struct Counts {
    int held = 0;        // Opens answered "S".
    int replaced = 0;    // Of those, opens of a replaced file.
    int in_use = 0;      // Opens answered "F61".
    char other[4] = {};  // The first other answer.
  };
  ChildProcess opener([&](int out) {
    Counts c;
    for (CRequest r; std::chrono::steady_clock::now() < until;) {
      const std::string answer = r.Call(action::kOpenInputOutput);
      if (answer == "F61") {
        ++c.in_use;
      } else if (answer[0] != 'S') {
        if (c.other[0] == 0) std::memcpy(c.other, answer.data(), 3);
      } else {
        ++c.held;
        c.replaced += HoldsAReplacedFile();
        r.Call(action::kClose);
      }
    }
    return write(out, &c, sizeof c) == sizeof c ? 0 : 1;
  });
  Counts c;
  ASSERT_TRUE(opener.Read(&c, sizeof c));
  EXPECT_EQ("exit 0", DescribeWaitStatus(opener.Wait()));
  EXPECT_EQ("exit 0", DescribeWaitStatus(creator.Wait()));
  EXPECT_STREQ("", c.other);
  EXPECT_EQ(0, c.replaced) << "of " << c.held << " opens";
  std::printf("opens between creates: %d held, %d answered 61\n", c.held, c.in_use);
}

}  // namespace
}  // namespace adr::testing
