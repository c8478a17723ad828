// A fresh run of the access module per test, in its own directory (and, on the server, in
// a schema of its own), with helpers that return the reply as readable text.
#ifndef ADR_TESTS_ADR_IO_FIXTURE_H_
#define ADR_TESTS_ADR_IO_FIXTURE_H_

#include <stdlib.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access/adr_io.h"
#include "choice/engine_choice.h"
#include "records/layout.h"
#include "storage/lmdb/lmdb_keyed_file.h"
#include "tests/backend.h"
#include "tests/pg_server.h"
#include "tests/test_support.h"

namespace adr::testing {

// The text fields of one entry; every other byte is a space, ADR-FIELD-F digits.
struct Entry {
  std::string a, b, c, d;
  std::string f = "000000000";
};

// Entries 1 to `n` loaded as one file through the chosen engine, each Rec(i) with what
// `shape` (where given) puts in it, in every key in number order among duplicates.
inline void LoadEntries(int n, const std::function<void(int, AdrFileRecord&)>& shape = {}) {
  std::vector<LoadRecord> records;
  for (int i = 1; i <= n; ++i) {
    const auto seq = static_cast<std::uint64_t>(i);
    records.push_back({Rec(i), {seq, seq, seq, seq}});
    if (shape) shape(i, records.back().record);
  }
  AdrFileRecord marker;
  marker.fill(0xFF);
  records.push_back({marker, {}});
  ASSERT_TRUE(make_keyed_file()->load(kFileName, records, {}).ok());
}

// A test on the local file; AdrIoBackendTest runs the same on every backend.
class AdrIoTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    unsetenv(kDatabaseVariable);
    if (backend() == Backend::kPg) {
      std::string why;
      if (!schema_.Make(&why)) GTEST_SKIP() << "no PostgreSQL server for this test: " << why;
      setenv(kDatabaseVariable, schema_.conninfo().c_str(), 1);
    }
    NewRun();
  }
  void TearDown() override {
    io.reset();
    unsetenv(kDatabaseVariable);
    TempDirTest::TearDown();
  }
  virtual Backend backend() const { return Backend::kLocal; }

  // Sends one request with the given action code.
  void Call(const char* action) {
    std::memcpy(block.data() + fc::kAction.offset, action, 2);
    io->call(block.data(), record.data());
  }
  void Call(const char* action, const char* key) {
    SetField(block.data(), fc::kKey, key);
    Call(action);
  }

  // "S 00 Address File-Close: Successful file operation." with trailing spaces dropped.
  std::string Reply() const {
    std::string message = Visible(block.data() + fc::kMessage.offset, fc::kMessage.length);
    message.erase(message.find_last_not_of(' ') + 1);
    return std::string(1, static_cast<char>(block[0])) + " " + FileStatusText() + " " + message;
  }
  std::string FileStatusText() const { return Visible(block.data() + fc::kFileStatus.offset, 2); }
  std::string Percent() const {
    return Visible(block.data() + fc::kPercent.offset, fc::kPercent.length);
  }
  std::string Field(const adr::Field& f) const {
    return Visible(record.data() + f.offset, f.length);
  }
  std::string Number() const { return Field(rec::kNumber); }

  static void SetField(Byte* base, const adr::Field& f, const std::string& text) {
    std::memset(base + f.offset, ' ', f.length);
    std::memcpy(base + f.offset, text.data(), std::min(text.size(), f.length));
  }
  void SetRecord(const Entry& e) {
    std::memset(record.data(), ' ', record.size());
    SetField(record.data(), rec::kFieldA, e.a);
    SetField(record.data(), rec::kFieldB, e.b);
    SetField(record.data(), rec::kFieldC, e.c);
    SetField(record.data(), rec::kFieldD, e.d);
    SetField(record.data(), rec::kFieldF, e.f);
  }
  void SetPercent(const char* nine_digits) { SetField(block.data(), fc::kPercent, nine_digits); }

  // Create, close, open for input-output: an open file holding only the end marker.
  void CreateAndOpen() {
    Call(action::kCreate);
    Call(action::kClose);
    Call(action::kOpenInputOutput);
    ASSERT_EQ('S', block[0]) << Reply();
  }
  // Writes an entry and returns the number it was given.
  std::string Write(const Entry& e) {
    SetRecord(e);
    Call(action::kWrite);
    EXPECT_EQ('S', block[0]) << Reply();
    return Number();
  }
  // Reads the entry with `number`; returns its ADR-FIELD-C text or the reply on failure.
  void ReadNumber(const std::string& number) {
    SetField(record.data(), rec::kNumber, number);
    Call(action::kRead);
  }

  // Stores an entry of spaces with `number` straight through the keyed file, behind the
  // module's back: for files the module itself would never make.
  static void StoreDirectly(OpenMode mode, const char* number) {
    std::unique_ptr<KeyedFile> f = make_keyed_file();
    ASSERT_TRUE(f->open(kFileName, mode).ok());
    AdrFileRecord r;
    r.fill(' ');
    std::memcpy(r.data(), number, rec::kNumber.length);
    ASSERT_TRUE(f->write(r).ok());
    ASSERT_TRUE(f->close().ok());
  }

  void NewRun() { io = std::make_unique<AdrIo>(make_keyed_file()); }

  PgSchema schema_;  // Outlives `io`, whose session ends first.
  std::array<Byte, kFcBlockSize> block{};
  std::array<Byte, kAdrRecordSize> record{};
  std::unique_ptr<AdrIo> io;
};

// A suite run once per backend (tests/backend.h).
class AdrIoBackendTest : public AdrIoTest, public ::testing::WithParamInterface<Backend> {
 protected:
  Backend backend() const override { return GetParam(); }
};

}  // namespace adr::testing

#endif  // ADR_TESTS_ADR_IO_FIXTURE_H_
