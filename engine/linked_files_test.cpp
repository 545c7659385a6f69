// Files of a table that the program must not write: a symbolic link (the
// write would land wherever it points, outside the folder) and a file with
// a second name elsewhere (the write would change that file too). Each is
// refused before any byte changes, with a message naming the file, and
// still reads. CREATE TABLE over a dangling link makes nothing where it
// points.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "engine/query_test_support.h"
#include "formats/dbase/dbase_test_support.h"
#include "sysutils/testing/test_data.h"

namespace {

namespace fs = std::filesystem;

class LinkedFilesTest : public engine::testing::FolderQueryTest {
 protected:
  // Copies the fixture family into the folder (the table's base name, from
  // the testdata folder `relative` names).
  void copyFamily(const std::string& relative) {
    const fs::path source = sysutils::testing::testDataFile(relative);
    for (const auto& entry : fs::directory_iterator(source.parent_path())) {
      if (entry.path().stem() != source.stem()) continue;
      fs::copy_file(entry.path(), folder_ / entry.path().filename());
      fs::permissions(folder_ / entry.path().filename(), fs::perms::owner_read | fs::perms::owner_write);
    }
  }

  // Moves `name` out of the folder and leaves a link to it (symbolic, or a
  // second hard link) under its name; returns where the file now is.
  fs::path linkOut(const std::string& name, bool symbolic) {
    const fs::path elsewhere = folder_ / "elsewhere";
    fs::create_directories(elsewhere);
    fs::rename(folder_ / name, elsewhere / name);
    if (symbolic) fs::create_symlink(elsewhere / name, folder_ / name);
    else fs::create_hard_link(elsewhere / name, folder_ / name);
    return elsewhere / name;
  }
};

TEST_F(LinkedFilesTest, WritesThroughALinkOrASecondNameAreRefusedBeforeAnyByteChanges) {
  struct Case {
    const char* fixture;
    const char* linked;  // the family file that becomes a link
    const char* table;
    const char* statement;
  };
  const Case cases[] = {
      {"dbase/dBase/dBaseIV.dbf", "dBaseIV.dbf", "dBaseIV", "update dBaseIV set NAME = 'changed'"},
      {"dbase/dBase/dBaseIV.dbf", "dBaseIV.dbt", "dBaseIV", "update dBaseIV set NAME = 'changed'"},
      {"dbase/foxpro/issue115.dbf", "issue115.cdx", "issue115", "update issue115 set DENUMIRE = 'x'"},
      {"paradox/db/CUSTOMER.DB", "CUSTOMER.DB", "customer", "update customer set City = 'aptos' where CustNo = 20"},
      {"paradox/db/CUSTOMER.DB", "CUSTOMER.MB", "customer", "update customer set City = 'aptos' where CustNo = 20"},
      {"paradox/db/CUSTOMER.DB", "CUSTOMER.PX", "customer", "update customer set City = 'aptos' where CustNo = 20"},
      {"paradox/db/CUSTOMER.DB", "CUSTOMER.X06", "customer", "update customer set City = 'aptos' where CustNo = 20"},
  };
  for (const bool symbolic : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.linked) + (symbolic ? " as a symbolic link" : " with a second name"));
      fs::remove_all(folder_);
      fs::create_directories(folder_);
      copyFamily(c.fixture);
      const std::string count = "select count(*) from " + std::string(c.table);
      const auto rowsBefore = rows(count);
      const fs::path target = linkOut(c.linked, symbolic);
      const auto before = engine::testing::folderFiles(folder_);
      const auto targetBefore = dbase::testing::contents(target);

      const std::string error = errorOf(c.statement);
      EXPECT_NE(error.find(c.linked), std::string::npos) << error;
      EXPECT_NE(error.find(symbolic ? "symbolic link" : "more than one name"), std::string::npos) << error;
      EXPECT_EQ(dbase::testing::contents(target), targetBefore) << "the linked file is unchanged";
      EXPECT_EQ(engine::testing::folderFiles(folder_), before) << "no file of the folder changed";
      EXPECT_EQ(rows(count), rowsBefore) << "the table still reads through the link";
    }
  }
}

TEST_F(LinkedFilesTest, CreateTableOverADanglingLinkMakesNothingWhereItPoints) {
  struct Case {
    const char* linked;  // the name the dangling link has
    const char* statement;
  };
  const Case cases[] = {
      {"made.dbf", "create table made.dbf (NAME char(10))"},
      {"made.dbt", "create table made.dbf (NAME char(10), NOTES blob(10, 1))"},
      {"made.db", "create table made.db (NAME char(10))"},
      {"made.px", "create table made.db (CODE integer, NAME char(10), primary key (CODE))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    fs::remove_all(folder_);
    fs::create_directories(folder_ / "elsewhere");
    const fs::path pointedAt = folder_ / "elsewhere" / c.linked;
    fs::create_symlink(pointedAt, folder_ / c.linked);

    const std::string error = errorOf(c.statement);
    EXPECT_NE(error, "no error");
    EXPECT_NE(error.find(c.linked), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(pointedAt)) << "nothing is created where the link points";
    EXPECT_TRUE(fs::is_symlink(folder_ / c.linked)) << "the link itself stays";
  }
}

}  // namespace
