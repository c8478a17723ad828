// Create, the opens, Close, and the last-number routine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/adr_io_fixture.h"

namespace adr::testing {
namespace {

class LifecycleTest : public AdrIoBackendTest {};

TEST_P(LifecycleTest, CloseAsFirstRequestIsRefusedWithoutFileOperation) {
  Call(action::kClose);
  EXPECT_EQ("F \\x00\\x00 Address File-Close: File is already closed.", Reply());
}

TEST_P(LifecycleTest, SecondCloseReportsTheFirstClosesStatus) {
  CreateAndOpen();
  Call(action::kClose);
  Call(action::kClose);
  EXPECT_EQ("F 00 Address File-Close: File is already closed.", Reply());
}

TEST_P(LifecycleTest, CreateAndOpensWhileOpenAreRefusedAndChangeNothing) {
  CreateAndOpen();
  Write({"A", "B", "C", "D"});
  for (const char* action : {"01", "02", "03"}) {
    Call(action);
    EXPECT_EQ('F', block[0]) << action;
    EXPECT_NE(std::string::npos, Reply().find(" File is already open.")) << Reply();
  }
  ReadNumber("00000001");
  EXPECT_EQ("S 00 Address File-Read: Successful file operation.", Reply());
}

TEST_P(LifecycleTest, CreateLeavesAnOpenFileHoldingOnlyTheEndMarker) {
  Call(action::kCreate);
  // Its last file operation is the read before the end marker, which finds nothing.
  EXPECT_EQ('S', block[0]);
  EXPECT_EQ("10", FileStatusText());
  EXPECT_EQ('O', io->state().file_state);
  EXPECT_EQ(Visible("00000000"), Visible(io->state().last_number.data(), 8));
  EXPECT_EQ(1'000'000'000u, io->state().pos_step);
  record.fill(0xFF);
  block.fill(' ');  // Read leaves position 80 of the message as it was.
  Call(action::kRead);
  EXPECT_EQ("S 00 Address File-Read: Successful file operation.", Reply());
  EXPECT_EQ(Visible(std::string(350, '\xFF')), Visible(record.data(), 350));
}

TEST_P(LifecycleTest, OpenOfMissingFileFailsAndCreateThenSucceeds) {
  Call(action::kOpenInput);
  EXPECT_EQ("F 35 Address File-Open Input: Cannot open file - Create?", Reply());
  EXPECT_EQ('C', io->state().file_state);
  Call(action::kCreate);
  EXPECT_EQ('S', block[0]);
  EXPECT_EQ('O', io->state().file_state);
}

// The bytes of a local file that is not an address file.
using LocalLifecycleTest = AdrIoTest;

TEST_F(LocalLifecycleTest, OpenOfForeignFileFailsAndLeavesItsBytes) {
  for (const std::string& content : {std::string("not an address file\n"), std::string()}) {
    { std::ofstream("PXADR.DAT", std::ios::binary) << content; }
    for (const char* action : {"02", "03"}) {
      Call(action);
      EXPECT_EQ('F', block[0]);
      EXPECT_EQ("39", FileStatusText());
      EXPECT_NE(std::string::npos, Reply().find("Cannot open file - Create?"));
      EXPECT_EQ(content, FileBytes("PXADR.DAT"));
    }
  }
}

TEST_P(LifecycleTest, OpenLeavesKeyFourAndTheLastRecordInItsOrder) {
  CreateAndOpen();
  Write({"A", "B", "C", "D", "000000300"});
  Write({"A", "B", "C", "D", "000000100"});
  Call(action::kClose);
  SetRecord({"caller", "", "", ""});
  Call(action::kOpenInput, "01");
  EXPECT_EQ("S 00 Address File-Open Input: Successful file operation.", Reply());
  EXPECT_EQ("04", Visible(block.data() + fc::kKey.offset, 2));
  EXPECT_EQ("100000000", Percent());
  EXPECT_EQ("00000001", Number());
  EXPECT_EQ("000000300", Field(rec::kFieldF));
}

// The highest record number decides the step, not the number of entries.
TEST_P(LifecycleTest, OpenFindsHighestNumberAndStep) {
  struct Case {
    int written;
    std::vector<int> deleted;
    const char* last;
    std::uint64_t step;
  };
  const Case cases[] = {
      {0, {}, "00000000", 1'000'000'000},
      {1, {}, "00000001", 1'000'000'000},
      {2, {}, "00000002", 45'000'000'000},
      {7, {}, "00000007", 12'857'142'857},
      {10, {3, 4, 5, 6}, "00000010", 9'000'000'000},
      {625, {}, "00000625", 144'000'000},
  };
  for (const Case& c : cases) {
    NewRun();
    CreateAndOpen();
    for (int i = 0; i < c.written; ++i) Write({"A", "B", "C", "D"});
    for (int n : c.deleted) {
      SetField(record.data(), rec::kNumber, "0000000" + std::to_string(n));
      Call(action::kDelete);
    }
    Call(action::kClose);
    Call(action::kOpenInput);
    EXPECT_EQ('S', block[0]) << Reply();
    EXPECT_EQ(c.last, Visible(io->state().last_number.data(), 8));
    EXPECT_EQ(c.step, io->state().pos_step) << c.last;
    Call(action::kClose);
  }
}

TEST_P(LifecycleTest, FileWithoutEndMarkerIsReportedButStaysOpen) {
  StoreDirectly(OpenMode::kOutput, "00000003");
  Call(action::kOpenInputOutput);
  EXPECT_EQ('F', block[0]);
  EXPECT_NE(std::string::npos, Reply().find("Invalid key (record not found)."));
  EXPECT_EQ('O', io->state().file_state);
  // Without a number to go on, Write stores nothing and leaves the caller's number.
  SetRecord({"A", "B", "C", "D"});
  SetField(record.data(), rec::kNumber, "keepthis");
  Call(action::kWrite);
  EXPECT_EQ('F', block[0]);
  EXPECT_EQ("keepthis", Number());
}

// Create puts a new file in the place of the old one: a symbolic link stays a link and
// leads to the new file, the file's owner, group and mode stay as they were, and nothing
// is left beside it.
TEST_F(LocalLifecycleTest, CreateReplacesTheFileInItsPlace) {
  ASSERT_EQ(0, mkdir("data", 0755));
  const struct {
    const char* name;
    const char* link;  // What PXADR.DAT links to, or nullptr for a plain file.
    const char* file;  // The file that Create replaces or makes.
    bool earlier;      // Whether that file is there before.
  } cases[] = {
      {"plain file", nullptr, kFileName, true},
      {"relative link", "data/real.dat", "data/real.dat", true},
      {"link to a link", "data/link.dat", "data/real.dat", true},
      {"dangling link", "data/new.dat", "data/new.dat", false},
  };
  ASSERT_EQ(0, symlink("real.dat", "data/link.dat"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(kFileName);
    if (c.link != nullptr) {
      ASSERT_EQ(0, symlink(c.link, kFileName));
    }
    if (c.earlier) {
      CreateAndOpen();
      Write({"earlier", "", "", ""});
      Call(action::kClose);
      ASSERT_EQ(0, chmod(c.file, 0640));
      if (geteuid() == 0) {
        ASSERT_EQ(0, chown(c.file, 65534, 65534));
      }
    }
    struct stat before {};
    stat(c.file, &before);
    Call(action::kCreate);
    ASSERT_EQ('S', block[0]) << Reply();
    Call(action::kClose);
    struct stat link {
    }, after{};
    ASSERT_EQ(0, lstat(kFileName, &link));
    EXPECT_EQ(c.link != nullptr, S_ISLNK(link.st_mode));
    ASSERT_EQ(0, stat(c.file, &after));
    if (c.earlier) {
      EXPECT_NE(before.st_ino, after.st_ino) << "the file was not replaced";
      EXPECT_EQ(07777 & before.st_mode, 07777 & after.st_mode);
      EXPECT_EQ(before.st_uid, after.st_uid);
      EXPECT_EQ(before.st_gid, after.st_gid);
    }
    Call(action::kOpenInput);
    EXPECT_EQ("00000000", Visible(io->state().last_number.data(), 8)) << "not the new file";
    Call(action::kClose);
    for (const char* left : {"PXADR.DAT.new", "data/real.dat.new", "data/new.dat.new"})
      EXPECT_NE(0, access(left, F_OK)) << left;
  }
}
ADR_ON_EVERY_BACKEND(LifecycleTest);

}  // namespace
}  // namespace adr::testing
