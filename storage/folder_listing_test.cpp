#include "storage/folder_listing.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

namespace storage {
namespace {

namespace fs = std::filesystem;

class FolderListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/folder-listing-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    folder_ = name;
  }
  void TearDown() override { fs::remove_all(folder_); }

  void touch(const std::string& name) { std::ofstream(folder_ / name) << "x"; }
  std::vector<std::string> names() {
    std::vector<std::string> sorted = *folderNames(folder_);
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  // Runs `change` in a process of its own, as another program would.
  static void elsewhere(const std::function<void()>& change) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      change();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  fs::path folder_;
};

// Each change follows the listing before it at once, well inside the
// resolution of the folder's times.
TEST_F(FolderListingTest, AChangeRightAfterAListingShowsInTheNext) {
  touch("a.db");
  EXPECT_EQ(names(), std::vector<std::string>({"a.db"}));
  EXPECT_EQ(folderNames(folder_), folderNames(folder_)) << "an unchanged folder is not listed again";
  const struct {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> after;
  } cases[] = {
      {"a file added", [](const fs::path& f) { std::ofstream(f / "b.dbf") << "x"; }, {"a.db", "b.dbf"}},
      {"a file renamed", [](const fs::path& f) { fs::rename(f / "b.dbf", f / "B.DBF"); }, {"B.DBF", "a.db"}},
      {"a file removed", [](const fs::path& f) { fs::remove(f / "a.db"); }, {"B.DBF"}},
      {"a file moved in", [](const fs::path& f) {
         std::ofstream(f.string() + "-c.px") << "x";
         fs::rename(f.string() + "-c.px", f / "c.px");
       }, {"B.DBF", "c.px"}},
  };
  for (const auto& c : cases) {
    names();
    elsewhere([&] { c.change(folder_); });
    EXPECT_EQ(names(), c.after) << c.what;
  }
}

TEST_F(FolderListingTest, AFolderPutInPlaceOfAnotherIsListedAfresh) {
  touch("old.db");
  EXPECT_EQ(names(), std::vector<std::string>({"old.db"}));
  const fs::path aside = folder_.string() + "-aside";
  fs::rename(folder_, aside);
  fs::create_directory(folder_);
  touch("new.db");
  EXPECT_EQ(names(), std::vector<std::string>({"new.db"}));
  fs::remove_all(aside);
  fs::remove_all(folder_);
  EXPECT_TRUE(folderNames(folder_)->empty()) << "a folder that is not there has no names";
  fs::create_directory(folder_);
}

}  // namespace
}  // namespace storage
