// A reader's browse beside an updater that changes the entry next in line before every
// read: each read next or previous sees the changes answered before it, whatever the
// reader stepped over in the snapshot of its last read.
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include "tests/fault_support.h"
#include "tests/test_support.h"

namespace adr::testing {
namespace {

constexpr int kEntries = 60;
constexpr int kReads = 40;
constexpr int kEndMarker = kEntries + 1;  // where the end marker stands in the model

void SetText(CRequest& r, const Field& f, const std::string& text) {
  std::memset(r.record.data() + f.offset, ' ', f.length);
  std::memcpy(r.record.data() + f.offset, text.data(), std::min(text.size(), f.length));
}
void SetNumber(CRequest& r, int n) { std::memcpy(r.record.data(), RecordNumber(n).data(), 8); }
std::string Text(const CRequest& r, const Field& f) {
  return std::string(reinterpret_cast<const char*>(r.record.data()) + f.offset, f.length);
}

// What the reader reports of one read: its reply, the number read and its ADR-FIELD-K.
struct Report {
  char reply[4] = {};
  int number = 0;
  char text[16] = {};
};

// Entries 1..kEntries, key "01" rising with the number; a Create replaces the file before.
void MakeFile() {
  ASSERT_EQ("exit 0", DescribeWaitStatus(RunInChild([] {
              CRequest r;
              if (r.Call(action::kCreate)[0] != 'S' || r.Call(action::kClose)[0] != 'S' ||
                  r.Call(action::kOpenInputOutput)[0] != 'S')
                return 1;
              for (int i = 1; i <= kEntries; ++i) {
                std::memset(r.record.data(), ' ', r.record.size());
                SetText(r, rec::kFieldC, "entry" + RecordNumber(i));
                SetText(r, rec::kFieldK, "original");
                if (r.Call(action::kWrite) != "S00") return 2;
              }
              return r.Call(action::kClose)[0] == 'S' ? 0 : 3;
            })));
}

// Opens the file for input and starts `key` at the end a browse `forward` (backward) leaves
// from: 0 (100) percent.
bool OpenAtEnd(CRequest& r, const char* key, bool forward) {
  if (r.Call(action::kOpenInput)[0] != 'S') return false;
  std::memcpy(r.block.data() + fc::kKey.offset, key, 2);
  std::memcpy(r.block.data() + fc::kPercent.offset, forward ? "000000000" : "100000000", 9);
  return r.Call(action::kStartAtPercent)[0] == 'S';
}

// The number after (before) `at` in the model's order.
int NextInLine(const std::map<int, std::string>& model, int at, bool forward) {
  return forward ? model.upper_bound(at)->first : std::prev(model.lower_bound(at))->first;
}

class ReadAheadTest : public TempDirTest {};

TEST_F(ReadAheadTest, EveryBrowseReadSeesTheChangesAnsweredBeforeIt) {
  const struct {
    const char* key;
    bool forward;
  } cases[] = {{"00", true}, {"01", true}, {"00", false}, {"01", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("key ") + c.key + (c.forward ? " forward" : " backward"));
    ASSERT_NO_FATAL_FAILURE(MakeFile());
    int go[2];
    ASSERT_EQ(0, pipe(go));
    ChildProcess reader([&](int out) {
      ::close(go[1]);
      CRequest r;
      if (!OpenAtEnd(r, c.key, c.forward)) return 1;
      char byte;
      while (read(go[0], &byte, 1) == 1) {
        Report report;
        std::memcpy(report.reply,
                    r.Call(c.forward ? action::kReadNext : action::kReadPrior).c_str(), 3);
        const std::string number = Text(r, rec::kNumber);
        report.number = number == std::string(8, '\xFF') ? kEndMarker : std::stoi(number);
        std::memcpy(report.text, Text(r, rec::kFieldK).data(), sizeof report.text - 1);
        if (write(out, &report, sizeof report) != sizeof report) return 2;
      }
      return 0;
    });
    ::close(go[0]);
    CRequest updater;
    ASSERT_EQ('S', updater.Call(action::kOpenInputOutput)[0]);
    std::map<int, std::string> model;  // number -> ADR-FIELD-K as it stands
    for (int n = 1; n <= kEntries; ++n) model[n] = "original";
    int at = c.forward ? 0 : kEndMarker;  // before the first read: the start's side
    for (int i = 0; i < kReads; ++i) {
      // The entry next in line: removed, rewritten or left as it is, in turn.
      const int target = NextInLine(model, at, c.forward);
      if (i > 0 && i % 3 != 2) {
        SetNumber(updater, target);
        if (i % 3 == 0) {
          ASSERT_EQ("S00", updater.Call(action::kDelete));
          model.erase(target);
        } else {
          ASSERT_EQ("S00", updater.Call(action::kRead));
          SetText(updater, rec::kFieldK, "rewritten " + std::to_string(i));
          ASSERT_EQ("S00", updater.Call(action::kRewrite));
          model[target] = "rewritten " + std::to_string(i);
        }
      }
      ASSERT_EQ(1, write(go[1], "g", 1));
      Report report;
      ASSERT_TRUE(reader.Read(&report, sizeof report));
      const int want = NextInLine(model, at, c.forward);
      ASSERT_EQ("S00", std::string(report.reply)) << "read " << i;
      ASSERT_EQ(want, report.number) << "read " << i;
      EXPECT_EQ(model[want], std::string(report.text).substr(0, model[want].size()))
          << "read " << i;
      at = report.number;
    }
    ::close(go[1]);
    EXPECT_EQ("exit 0", DescribeWaitStatus(reader.Wait()));
    ASSERT_EQ('S', updater.Call(action::kClose)[0]);
  }
}

// An updater that grows the file several times over between two reads makes the reader map
// it anew, wherever the system puts the new map: the read after that seeks its position in
// the new map and goes on in order.
TEST_F(ReadAheadTest, ABrowseGoesOnInOrderAfterTheFileGrewUnderIt) {
  constexpr int kGrowth = 6000;  // Writes: several steps of the map's growth.
  ASSERT_NO_FATAL_FAILURE(MakeFile());
  int go[2];
  ASSERT_EQ(0, pipe(go));
  ChildProcess reader([&](int out) {
    ::close(go[1]);
    CRequest r;
    if (!OpenAtEnd(r, "00", true)) return 1;
    char byte;
    while (read(go[0], &byte, 1) == 1) {
      Report report;
      std::memcpy(report.reply, r.Call(action::kReadNext).c_str(), 3);
      report.number = std::stoi(Text(r, rec::kNumber));
      if (write(out, &report, sizeof report) != sizeof report) return 2;
    }
    return 0;
  });
  ::close(go[0]);
  CRequest updater;
  ASSERT_EQ('S', updater.Call(action::kOpenInputOutput)[0]);
  for (int i = 1; i <= kEntries; ++i) {
    if (i == 2) {
      for (int w = 0; w < kGrowth; ++w) {
        std::memset(updater.record.data(), ' ', updater.record.size());
        SetText(updater, rec::kFieldC, "growth" + std::to_string(w));
        ASSERT_EQ("S00", updater.Call(action::kWrite));
      }
    }
    ASSERT_EQ(1, write(go[1], "g", 1));
    Report report;
    ASSERT_TRUE(reader.Read(&report, sizeof report)) << "read " << i;
    ASSERT_EQ("S00", std::string(report.reply)) << "read " << i;
    ASSERT_EQ(i, report.number) << "read " << i;
  }
  ::close(go[1]);
  EXPECT_EQ("exit 0", DescribeWaitStatus(reader.Wait()));
  ASSERT_EQ('S', updater.Call(action::kClose)[0]);
}

}  // namespace
}  // namespace adr::testing
