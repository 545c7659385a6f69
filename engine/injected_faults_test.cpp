// The crash and full-disk runs in-process, through the file layer's fault
// injector (storage/os_file.h) instead of strace and a small disk: each
// statement fails at each of its writes, syncs and renames in turn, and
// must leave every file byte for byte as it was; and it is killed at each
// of them, after which the next open must find the table exactly as it was
// before the statement or after it, with nothing left over.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/query_test_support.h"
#include "storage/os_file.h"
#include "sysutils/testing/test_data.h"

namespace {

namespace fs = std::filesystem;
using storage::FaultAction;
using storage::FaultKind;

class InjectedFaultsTest : public engine::testing::FolderQueryTest {
 protected:
  struct Scenario {
    const char* fixture;  // in testdata: the table, copied with its family
    const char* statement;
    const char* query;  // the table's rows, in an order of their own
  };

  void TearDown() override {
    storage::setFault(std::nullopt);
    FolderQueryTest::TearDown();
  }

  void fresh(const Scenario& s) {
    query_.Close();
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    const fs::path source = sysutils::testing::testDataFile(s.fixture);
    for (const auto& entry : fs::directory_iterator(source.parent_path())) {
      if (entry.path().stem() != source.stem()) continue;
      fs::copy_file(entry.path(), folder_ / entry.path().filename());
      fs::permissions(folder_ / entry.path().filename(), fs::perms::owner_read | fs::perms::owner_write);
    }
  }

  // The files of the folder other than the lock file: names only.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : engine::testing::folderFiles(folder_)) out.push_back(name);
    return out;
  }
  // Their names and a digest of their bytes, short enough for a message.
  std::map<std::string, std::size_t> digests() {
    std::map<std::string, std::size_t> out;
    for (const auto& [name, bytes] : engine::testing::folderFiles(folder_)) out[name] = std::hash<std::string>{}(bytes);
    return out;
  }
};

TEST_F(InjectedFaultsTest, EveryWriteSyncAndRenameFailedOrKilledLeavesTheTableBeforeOrAfter) {
  const Scenario scenarios[] = {
      {"dbase/foxpro/vfp.dbf", "update vfp set BIO = 'memo of ' || NAME, NAME = NAME || '!'", "select * from vfp order by AI"},
      {"dbase/foxpro/vfp.dbf", "alter table vfp.dbf add extra char(5)", "select * from vfp order by AI"},
      {"paradox/db/CUSTOMER.DB", "update customer set LastName = 'X' || LastName where CustNo < 30",
       "select * from customer order by CustNo"},
      {"paradox/db/CUSTOMER.DB", "update customer set CustNo = CustNo + 1000 where CustNo < 30",
       "select * from customer order by CustNo"},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.statement);
    fresh(s);
    const auto before = rows(s.query);
    const auto filesBefore = digests();
    const auto namesBefore = names();
    query_.Close();
    storage::setFault(std::nullopt);
    run(s.statement);
    const std::uint64_t counts[] = {storage::faultCount(FaultKind::Write), storage::faultCount(FaultKind::Sync),
                                    storage::faultCount(FaultKind::Rename)};
    const auto after = rows(s.query);
    const auto namesAfter = names();
    ASSERT_NE(before, after) << "the statement changes the table";

    for (const FaultKind kind : {FaultKind::Write, FaultKind::Sync, FaultKind::Rename}) {
      for (std::uint64_t n = 1; n <= counts[static_cast<int>(kind)]; ++n) {
        SCOPED_TRACE("call " + std::to_string(n) + " of kind " + std::to_string(static_cast<int>(kind)));
        // A full disk at that call: the statement fails, and a failed write
        // or sync leaves every file as it was at once; after a failed rename
        // or removal the next open finds the table before or after (a
        // journal left behind is put back, a rewrite whose renames had begun
        // is finished, as its message says), nothing left over.
        fresh(s);
        storage::setFault(storage::Fault{kind, n, FaultAction::Fail});
        const std::string error = errorOf(s.statement);
        storage::setFault(std::nullopt);
        query_.Close();
        if (error == "no error") {  // a call whose failure is ignored (a folder's sync)
          EXPECT_EQ(rows(s.query), after);
        } else {
          EXPECT_NE(error.find("disk is full"), std::string::npos) << error;
          if (kind != FaultKind::Rename) {
            EXPECT_EQ(digests(), filesBefore) << error;
            EXPECT_EQ(rows(s.query), before) << error;
          } else {
            // Renames past the point of no return are finished by the next
            // open, and the message says so.
            const auto found = rows(s.query);
            EXPECT_TRUE(found == before || found == after) << error;
            if (found == after)  // a failure the change survives says so
              EXPECT_NE(error.find("takes its place when"), std::string::npos) << error;
          }
          query_.Close();
          EXPECT_EQ(names(), rows(s.query) == before ? namesBefore : namesAfter) << error;
        }
        query_.Close();

        // Killed at that call: the next open finds it before or after, nothing left over.
        fresh(s);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          storage::setFault(storage::Fault{kind, n, FaultAction::Kill});
          try {
            run(s.statement);
          } catch (...) {
          }
          ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the child ran to the end";
        const auto found = rows(s.query);
        EXPECT_TRUE(found == before || found == after) << "neither before nor after";
        query_.Close();
        EXPECT_EQ(names(), found == before ? namesBefore : namesAfter) << "nothing left over";
      }
    }
  }
}

}  // namespace
