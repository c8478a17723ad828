// Several updaters at once, through the module, each in a process of its own, on every
// backend: who may open beside whom, and the lost update refused.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/adr_io_fixture.h"
#include "tests/fault_support.h"

namespace adr::testing {
namespace {

// "S00": FC-STATUS and FC-FILE-STATUS of the last request.
std::string Outcome(const Byte* block) {
  return std::string(1, static_cast<char>(block[0])) + Visible(block + fc::kFileStatus.offset, 2);
}

// Another process holding the file: it sends `actions` through the C entry, reports the
// outcome of the last, and keeps the file until it is released; then it closes.
class Holder {
 public:
  explicit Holder(std::vector<std::string> actions)
      : child_([actions](int out) {
          sigset_t term;
          sigemptyset(&term);
          sigaddset(&term, SIGTERM);
          sigprocmask(SIG_BLOCK, &term, nullptr);
          CRequest r;
          std::string last;
          for (const std::string& a : actions) last = r.Call(a.c_str());
          if (write(out, last.data(), 3) != 3) return 1;
          int signal_number;
          sigwait(&term, &signal_number);
          return r.Call(action::kClose)[0] == 'S' ? 0 : 2;
        }) {}
  // The outcome of its last action, once it has answered.
  std::string Answer() {
    char got[3];
    return child_.Read(got, 3) ? std::string(got, 3) : "no answer";
  }
  // Closes the file and ends; "exit 0" when the close succeeded.
  std::string Release() {
    kill(child_.pid(), SIGTERM);
    return DescribeWaitStatus(child_.Wait());
  }

 private:
  ChildProcess child_;
};

// B in another process: opens for input-output, runs `body` on its own request, closes.
// Returns "" when all held, else what failed.
std::string AsAnotherUpdater(const std::function<std::string(CRequest&)>& body) {
  return RunCheckInChild([&] {
    CRequest r;
    if (std::string opened = r.Call(action::kOpenInputOutput); opened != "S00")
      return "open answered " + opened;
    std::string failed = body(r);
    if (std::string closed = r.Call(action::kClose); failed.empty() && closed != "S00")
      return "close answered " + closed;
    return failed;
  });
}

Entry WithC(std::string c) {
  Entry e;
  e.c = std::move(c);
  return e;
}
void SetNumber(Byte* record, const std::string& number) { std::memcpy(record, number.data(), 8); }
std::string TextK(const Byte* record) {
  std::string k(reinterpret_cast<const char*>(record) + rec::kFieldK.offset, rec::kFieldK.length);
  return k.substr(0, k.find_last_not_of(' ') + 1);
}

// Reads entry `number` and rewrites it with `text` in ADR-FIELD-K; "" when both answered "S00".
std::string ReadAndRewrite(CRequest& r, const std::string& number, const std::string& text) {
  SetNumber(r.record.data(), number);
  if (std::string got = r.Call(action::kRead); got != "S00") return "read answered " + got;
  std::memset(r.record.data() + rec::kFieldK.offset, ' ', rec::kFieldK.length);
  std::memcpy(r.record.data() + rec::kFieldK.offset, text.data(), text.size());
  std::string got = r.Call(action::kRewrite);
  return got == "S00" ? "" : "rewrite answered " + got;
}
// Reads entry `number` and deletes it.
std::string ReadAndDelete(CRequest& r, const std::string& number) {
  SetNumber(r.record.data(), number);
  if (std::string got = r.Call(action::kRead); got != "S00") return "read answered " + got;
  std::string got = r.Call(action::kDelete);
  return got == "S00" ? "" : "delete answered " + got;
}

class SharedUpdateTest : public AdrIoBackendTest {
 protected:
  // A file of entries 1 to 3, closed.
  void MakeFile() {
    Call(action::kCreate);
    Call(action::kClose);
    Call(action::kOpenInputOutput);
    for (const char* c : {"alpha", "bravo", "charlie"}) Write(WithC(c));
    Call(action::kClose);
    ASSERT_EQ('S', block[0]) << Reply();
  }
  void SetK(const std::string& text) { SetField(record.data(), rec::kFieldK, text); }
  std::string K() const { return TextK(record.data()); }
  // The file as it stands: its bytes, or on a server its tables (each named with its oid,
  // which a replacement changes) and a digest of its entries.
  std::string FileState() const {
    if (backend() == Backend::kLocal) return FileBytes(kFileName);
    const std::string& s = schema_.name();
    const std::string tables =
        "SELECT string_agg(oid || ' ' || relname, ' ' ORDER BY relname) "
        "FROM pg_class WHERE relnamespace = '" +
        s + "'::regnamespace";
    const std::string entries =
        "SELECT md5(string_agg(r::text, ' ' ORDER BY r::text)) FROM " + s + ".adr_record r";
    std::string state = PgQuery(schema_.cluster()->Conninfo(),
                                "SELECT (" + tables + ") || ' ' || (" + entries + ")");
    EXPECT_FALSE(state.empty() || state.starts_with("error:")) << state;
    return state;
  }
  // Whether an updater of the earlier release would get in now: "00" when the locks it
  // takes at its open are free (taken and let go at once), else "61".
  std::string EarlierUpdaterGetsIn() const {
    if (backend() == Backend::kPg) {
      const std::string got =
          PgQuery(schema_.cluster()->Conninfo(), EarlierUpdaterLocksQuery(schema_.name()));
      EXPECT_TRUE(got == "t" || got == "f") << got;
      return got == "t" ? "00" : "61";
    }
    int fd = -1;
    const std::string answer = TakeEarlierUpdaterLocks(kFileName, &fd);
    if (fd >= 0) close(fd);
    return answer;
  }
};

// Readers and updaters, any number of each, beside each other; a Create alone. Every
// refusal is "61", comes at once and leaves the file as it was. An updater of the earlier
// release, which allowed one updater at a time, gets in beside readers only; every opener
// here has let go of the file for it by its Close.
TEST_P(SharedUpdateTest, WhoMayOpenBesideWhom) {
  using Actions = std::vector<std::string>;
  const Actions reader{action::kOpenInput}, updater{action::kOpenInputOutput},
      creator{action::kCreate};
  struct Case {
    const char* holders_name;
    std::vector<Actions> holders;
    std::string open_input, open_input_output, create;  // What each opener is answered.
    std::string earlier_updater;  // Whether its locks are free beside them: "00" or "61".
  } const cases[] = {
      {"nobody", {}, "S00", "S00", "S10", "00"},
      {"a reader", {reader}, "S00", "S00", "F61", "00"},
      {"an updater", {updater}, "S00", "S00", "F61", "61"},
      {"two updaters", {updater, updater}, "S00", "S00", "F61", "61"},
      {"a reader and an updater", {reader, updater}, "S00", "S00", "F61", "61"},
      {"an updater, a reader and an updater",
       {updater, reader, updater},
       "S00",
       "S00",
       "F61",
       "61"},
      {"two updaters and a reader", {updater, updater, reader}, "S00", "S00", "F61", "61"},
      {"a Create in progress", {creator}, "F61", "F61", "F61", "61"},
  };
  for (const Case& c : cases) {
    const std::pair<const char*, const std::string*> openers[] = {
        {action::kOpenInput, &c.open_input},
        {action::kOpenInputOutput, &c.open_input_output},
        {action::kCreate, &c.create}};
    for (const auto& [opener, want] : openers) {
      SCOPED_TRACE(std::string("held by ") + c.holders_name + ", opener " + opener);
      ASSERT_NO_FATAL_FAILURE(MakeFile());
      std::vector<std::unique_ptr<Holder>> holders;
      for (const Actions& a : c.holders) {
        holders.push_back(std::make_unique<Holder>(a));
        EXPECT_EQ(a == creator ? "S10" : "S00", holders.back()->Answer());
      }
      const std::string before = FileState();
      const auto start = std::chrono::steady_clock::now();
      Call(opener);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(*want, Outcome(block.data())) << Reply();
      if (block[0] == 'S') {
        Call(action::kClose);
      } else {
        EXPECT_LT(took.count(), 1.0) << "a refusal waits for nothing";
        EXPECT_TRUE(SameBytes(before, FileState())) << "a refused open changed the file";
      }
      EXPECT_EQ(c.earlier_updater, EarlierUpdaterGetsIn()) << "an updater of the earlier release";
      for (auto& h : holders) EXPECT_EQ("exit 0", h->Release());
    }
  }
}

// Each way the module hands an entry over; B rewrites it meanwhile; A's ReWrite is refused
// and leaves B's entry; after A reads it again, A's ReWrite goes through.
TEST_P(SharedUpdateTest, AReWriteOfAnEntryAnotherChangedSinceItWasHandedOverIsRefused) {
  struct HandOver {
    const char* name;
    std::function<void()> get_entry_2;
  } const ways[] = {
      {"Read", [&] { ReadNumber("00000002"); }},
      {"Read Next",
       [&] {
         SetField(record.data(), rec::kNumber, "00000002");
         Call(action::kStartGreaterOrEqual, "00");
         Call(action::kReadNext);
       }},
      {"Read Prior",
       [&] {
         SetField(record.data(), rec::kNumber, "00000003");
         Call(action::kStartGreaterOrEqual, "00");
         Call(action::kReadPrior);
       }},
      {"Start-Equal",
       [&] {
         SetField(record.data(), rec::kNumber, "00000002");
         Call(action::kStartEqual, "01");
       }},
  };
  ASSERT_NO_FATAL_FAILURE(MakeFile());
  Call(action::kOpenInputOutput);
  for (const HandOver& way : ways) {
    SCOPED_TRACE(way.name);
    way.get_entry_2();
    ASSERT_EQ("S 00", Reply().substr(0, 4)) << Reply();
    ASSERT_EQ("00000002", Number());
    const std::string by_b = std::string("B after A's ") + way.name;
    ASSERT_EQ("",
              AsAnotherUpdater([&](CRequest& b) { return ReadAndRewrite(b, "00000002", by_b); }));

    SetK("A's lost update");
    Call(action::kRewrite);
    EXPECT_EQ("F 9C Address File-ReWrite: Record changed by another program.", Reply());
    ReadNumber("00000002");
    EXPECT_EQ(by_b, K());

    SetK(std::string("A after ") + way.name);
    Call(action::kRewrite);
    EXPECT_EQ("S 00 Address File-ReWrite: Successful file operation.", Reply());
    ReadNumber("00000002");
    EXPECT_EQ(std::string("A after ") + way.name, K());
  }
}

TEST_P(SharedUpdateTest, ADeleteOfAnEntryAnotherRewroteIsRefusedUntilReadAgain) {
  ASSERT_NO_FATAL_FAILURE(MakeFile());
  Call(action::kOpenInputOutput);
  ReadNumber("00000003");
  ASSERT_EQ("", AsAnotherUpdater([](CRequest& b) { return ReadAndRewrite(b, "00000003", "B's"); }));
  Call(action::kDelete);
  EXPECT_EQ("F 9C Address File-Delete: Record changed by another program.", Reply());
  ReadNumber("00000003");
  EXPECT_EQ("S 00", Reply().substr(0, 4));
  EXPECT_EQ("B's", K());
  Call(action::kDelete);
  EXPECT_EQ("S 00 Address File-Delete: Successful file operation.", Reply());
  ReadNumber("00000003");
  EXPECT_EQ("F 23 Address File-Read: Invalid key (record not found).", Reply());
}

// After B deleted the entry A was handed, A's change finds no entry: the invalid key.
TEST_P(SharedUpdateTest, AChangeOfAnEntryAnotherDeletedIsAnInvalidKey) {
  ASSERT_NO_FATAL_FAILURE(MakeFile());
  Call(action::kOpenInputOutput);
  for (const char* change : {action::kRewrite, action::kDelete}) {
    SCOPED_TRACE(change);
    const std::string number = Write(WithC("doomed"));
    ReadNumber(number);
    ASSERT_EQ("", AsAnotherUpdater([&](CRequest& b) { return ReadAndDelete(b, number); }));
    Call(change);
    EXPECT_EQ(std::string("F 23 Address File-") +
                  (change == action::kRewrite ? "ReWrite" : "Delete") +
                  ": Invalid key (record not found).",
              Reply());
  }
}

// A ReWrite of an entry other than the one last handed over goes ahead over B's change.
TEST_P(SharedUpdateTest, ABlindReWriteGoesAhead) {
  ASSERT_NO_FATAL_FAILURE(MakeFile());
  for (const bool read_another_first : {false, true}) {
    SCOPED_TRACE(read_another_first ? "after a read of another entry" : "with nothing handed over");
    NewRun();
    Call(action::kOpenInputOutput);
    if (read_another_first) ReadNumber("00000001");
    ASSERT_EQ("",
              AsAnotherUpdater([](CRequest& b) { return ReadAndRewrite(b, "00000002", "B's"); }));
    SetRecord(WithC("blind"));
    SetField(record.data(), rec::kNumber, "00000002");
    SetK("A's blind");
    Call(action::kRewrite);
    EXPECT_EQ("S 00 Address File-ReWrite: Successful file operation.", Reply());
    ReadNumber("00000002");
    EXPECT_EQ("A's blind", K());
    Call(action::kClose);
  }
}

// A found the last number at its open; B's Write then takes the next, and A's Write the
// one after B's, not the one A's memory would give.
TEST_P(SharedUpdateTest, AWriteGetsTheNextNumberInTheFileNotInItsMemory) {
  ASSERT_NO_FATAL_FAILURE(MakeFile());
  Call(action::kOpenInputOutput);
  ASSERT_EQ("00000003", Visible(io->state().last_number.data(), 8));
  ASSERT_EQ("", RunCheckInChild([&] {
              CRequest b;
              if (b.Call(action::kOpenInputOutput) != "S00") return std::string("open failed");
              std::memset(b.record.data(), ' ', b.record.size());
              std::string got = b.Call(action::kWrite);
              b.Call(action::kClose);
              if (got != "S00") return "write answered " + got;
              return std::string(reinterpret_cast<const char*>(b.record.data()), 8) == "00000004"
                         ? std::string()
                         : "B's write got " +
                               std::string(reinterpret_cast<const char*>(b.record.data()), 8);
            }));
  EXPECT_EQ("00000005", Write(WithC("A's")));
  EXPECT_EQ("00000006", Write(WithC("A's next")));
}

// Duplicates written in turns by two updaters stand in the order they were written: each
// change's place among them is above that of every change answered before it, whichever
// updater made it, two in a row or one after the other's.
TEST_P(SharedUpdateTest, DuplicatesWrittenInTurnsByTwoUpdatersStandInTheOrderWritten) {
  ASSERT_NO_FATAL_FAILURE(MakeFile());
  Call(action::kOpenInputOutput);
  for (int turn = 0; turn < 3; ++turn) {
    for (int i = 0; i < 2; ++i) Write(WithC("same"));
    ASSERT_EQ("", AsAnotherUpdater([](CRequest& b) {
                for (int i = 0; i < 2; ++i) {
                  std::memset(b.record.data(), ' ', b.record.size());
                  SetField(b.record.data(), rec::kFieldC, "same");
                  if (std::string got = b.Call(action::kWrite); got != "S00")
                    return "write answered " + got;
                }
                return std::string();
              }));
  }
  Write(WithC("same"));
  SetRecord(WithC("same"));
  Call(action::kStartNotLess, "01");
  ASSERT_EQ('S', block[0]) << Reply();
  std::string order;
  for (Call(action::kReadNext); block[0] == 'S' && Field(rec::kFieldC).starts_with("same");
       Call(action::kReadNext))
    order += Number().substr(5) + " ";
  EXPECT_EQ("004 005 006 007 008 009 010 011 012 013 014 015 016 ", order);
}

ADR_ON_EVERY_BACKEND(SharedUpdateTest);

}  // namespace
}  // namespace adr::testing
