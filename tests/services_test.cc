// The tools' services of the storage interface, through the engine choice on every engine:
// the bulk load with its duplicate order, the order a read reports, the check, the salvage.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "choice/engine_choice.h"
#include "records/digits.h"
#include "records/file_record.h"
#include "tests/adr_io_fixture.h"

namespace adr::testing {
namespace {

class ServicesTest : public AdrIoBackendTest {
 protected:
  // Record `number` with every byte after the number `fill`: keys 2 to 5 all tie when the
  // fill is the same.
  static LoadRecord Entry(std::uint64_t number, Byte fill, DuplicateOrder seqs) {
    LoadRecord r;
    r.record.fill(fill);
    write_digits(number, r.record.data(), rec::kNumber.length);
    r.seqs = seqs;
    return r;
  }
  // The numbers in key `key` order, with each one's order in key 2: "2/1 1/5 ".
  std::string InOrder(KeyNumber key) {
    std::unique_ptr<KeyedFile> f = make_keyed_file();
    EXPECT_EQ("00", f->open("PXADR.DAT", OpenMode::kInput).ToString());
    AdrFileRecord area{};
    EXPECT_EQ("00", f->start(key, Relation::kFirst, area).ToString());
    std::string out;
    while (f->read_next(area).ok() && !is_end_marker_number(area.data())) {
      DuplicateOrder order;
      f->last_order(order);
      out += std::to_string(*parse_digits(area.data(), rec::kNumber.length)) + "/" +
             std::to_string(order[0]) + " ";
    }
    EXPECT_EQ("00", f->close().ToString());
    return out;
  }
};
ADR_ON_EVERY_BACKEND(ServicesTest);

TEST_P(ServicesTest, ALoadKeepsTheOrderItIsGivenAndTheCheckFindsItWhole) {
  LoadRecord marker;
  marker.record.fill(0xFF);
  marker.seqs = {};
  const std::vector<LoadRecord> records = {Entry(1, 'a', {5, 5, 5, 5}), Entry(2, 'a', {1, 1, 1, 1}),
                                           Entry(3, 'b', {2, 2, 2, 2}), marker};
  ASSERT_EQ("00", make_keyed_file()->load("PXADR.DAT", records, {}).ToString());
  EXPECT_EQ("1/5 2/1 3/2 ", InOrder(KeyNumber::kNumber));
  EXPECT_EQ("2/1 1/5 3/2 ", InOrder(KeyNumber::kKey02)) << "ties in their sequence order";

  const KeyedFileCheck check = make_keyed_file()->check("PXADR.DAT", {});
  EXPECT_TRUE(check.ok()) << (check.problems.empty() ? "" : check.problems[0]);
  EXPECT_EQ(4u, check.records);

  // A Write after the load stands after every loaded duplicate.
  Call(action::kOpenInputOutput);
  std::memset(record.data(), 'a', kFileRecordSize);
  Call(action::kWrite);
  ASSERT_EQ('S', block[0]) << Reply();
  Call(action::kClose);
  EXPECT_EQ("2/1 1/5 4/6 3/2 ", InOrder(KeyNumber::kKey02));
}

TEST_P(ServicesTest, SalvageGivesTheLocalFilesRecordsAndTheServerSaysWhyNot) {
  CreateAndOpen();
  Write({"x", "y", "z", "w"});
  Call(action::kClose);
  const SalvageResult found = make_keyed_file()->salvage("PXADR.DAT", {});
  if (backend() == Backend::kPg) {
    EXPECT_EQ("30", found.status.ToString());
    EXPECT_NE(std::string::npos, found.status.reason().find("local file")) << found.status.reason();
    EXPECT_TRUE(found.records.empty());
  } else {
    ASSERT_EQ("00", found.status.ToString()) << found.status.reason();
    ASSERT_EQ(2u, found.records.size());  // The entry and the end marker.
    EXPECT_EQ("00000001",
              std::string(found.records[0].record.begin(), found.records[0].record.begin() + 8));
  }
}

}  // namespace
}  // namespace adr::testing
