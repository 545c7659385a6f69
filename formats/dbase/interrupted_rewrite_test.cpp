// What a killed ALTER TABLE, CREATE INDEX or DROP INDEX leaves beside a
// table, and how the next open settles it: new versions go, and an index
// file under its second name stays or goes as the header says.
#include <unistd.h>

#include <functional>
#include <set>

#include "formats/dbase/dbase_test_support.h"

namespace dbase::testing {
namespace {

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Clears what header byte 28 says of the index: bit 0x01 in FoxPro, the
// whole byte in dBASE.
void unclaim(const fs::path& table, bool foxPro) {
  const char flags = contents(table)[28];
  overwrite(table, 28, std::string(1, foxPro ? static_cast<char>(flags & ~0x01) : '\0'));
}

void link(const fs::path& from, const fs::path& to) { ASSERT_EQ(::link(from.c_str(), to.c_str()), 0) << to; }

TEST(InterruptedRewrite, TheNextOpenRemovesWhatIsLeftAndSettlesTheIndexByTheHeader) {
  struct Case {
    const char* what;
    const char* fixture;
    const char* index;  // as CREATE INDEX names it
    // Leaves the folder as a crash would; returns the names expected after the open.
    std::function<std::set<std::string>(const fs::path& table, const fs::path& index)> crash;
  };
  const auto family = [](std::initializer_list<std::string> names) { return std::set<std::string>(names); };
  const std::vector<Case> cases = {
      {"new versions of a rewrite", "foxpro/vfp.dbf", "vfp.cdx",
       [&](const fs::path& table, const fs::path& index) {
         std::ofstream(table.string() + ".new~") << "half a table";
         std::ofstream(index.string() + ".new~") << "half an index";
         return family({"vfp.dbf", "vfp.fpt", "vfp.cdx"});
       }},
      {"a new .cdx the header does not claim yet", "foxpro/vfp.dbf", "vfp.cdx",
       [&](const fs::path& table, const fs::path& index) {
         unclaim(table, true);
         link(index, index.string() + ".new~");
         return family({"vfp.dbf", "vfp.fpt"});
       }},
      {"a .cdx the header still claims", "foxpro/vfp.dbf", "vfp.cdx",
       [&](const fs::path&, const fs::path& index) {
         link(index, index.string() + ".new~");
         return family({"vfp.dbf", "vfp.fpt", "vfp.cdx"});
       }},
      {"an unclaimed .cdx that is another file than the new version", "foxpro/vfp.dbf", "vfp.cdx",
       [&](const fs::path& table, const fs::path& index) {
         unclaim(table, true);
         fs::copy_file(index, index.string() + ".new~");
         return family({"vfp.dbf", "vfp.fpt", "vfp.cdx"});
       }},
      {"a new .MDX the header does not claim yet", "dBase/dBaseIV.dbf", "dBaseIV.mdx",
       [&](const fs::path& table, const fs::path& index) {
         unclaim(table, false);
         link(index, index.string() + ".new~");
         return family({"dBaseIV.dbf", "dBaseIV.dbt"});
       }},
      {"a link under a new version's name", "foxpro/vfp.dbf", "vfp.cdx",
       [&](const fs::path& table, const fs::path& index) {
         fs::create_symlink(index, table.string() + ".new~");
         return family({"vfp.dbf", "vfp.fpt", "vfp.cdx", "vfp.dbf.new~"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    const fs::path table = copyFixture(c.fixture, folder.path());
    createDbaseIndex(table, {.name = "byname", .columns = {"NAME"}}, {});
    const fs::path index = folder / c.index;
    ASSERT_TRUE(fs::exists(index));
    const std::set<std::string> expected = c.crash(table, index);
    const bool leftovers = namesIn(folder.path()) != expected;
    EXPECT_EQ(hasInterruptedWrite(table), leftovers);  // the catalog takes the exclusive lock for those
    auto opened = openDbaseTable(table, {});
    EXPECT_EQ(namesIn(folder.path()), expected);
    EXPECT_EQ(readRows(*opened).size(), 3u);
  }
}

}  // namespace
}  // namespace dbase::testing
