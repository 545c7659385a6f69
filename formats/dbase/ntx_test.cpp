// Clipper indexes (.ntx) written by Harbour's DBFNTX driver
// (testdata/dbase/clipper), kept current by our writes: read back by Perl's
// XBase::Index and by our own walk, checked against the records, and the
// indexes we cannot keep refused before any byte changes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include "formats/dbase/cdx_reader.h"
#include "formats/dbase/dbase_table.h"
#include "formats/dbase/dbase_test_support.h"
#include "formats/dbase/idx_file.h"
#include "formats/dbase/ntx_file.h"
#include "storage/byte_coding.h"
#include "storage/errors.h"
#include "storage/journal.h"
#include "storage/table_lock.h"

namespace dbase {

using namespace storage::bytes;
namespace {

using storage::TableError;
using storage::Value;
namespace fs = std::filesystem;
using testing::ScratchFolder;

const std::vector<std::string> kPeopleIndexes = {"pactive.ntx", "page.ntx",  "pborn.ntx", "pcity.ntx",  "pcombo.ntx",
                                                 "pdborn.ntx",  "pdesc.ntx", "pname.ntx", "psalary.ntx"};

// Copies the files of a fixture folder (not its subfolders), writable.
void copyFolder(const std::string& relative, const fs::path& to) {
  const fs::path from = fs::path(TESSALINE_FIXTURES) / "dbase" / relative;
  if (!fs::is_directory(from)) throw std::runtime_error("test data folder missing: " + from.string());
  for (const auto& entry : fs::directory_iterator(from)) {
    if (!entry.is_regular_file()) continue;
    fs::copy_file(entry.path(), to / entry.path().filename(), fs::copy_options::overwrite_existing);
    fs::permissions(to / entry.path().filename(), fs::perms::owner_read | fs::perms::owner_write);
  }
}

// A folder laid out so that a write to its table is refused before it starts.
struct RefusedWrite {
  std::string what;
  std::function<void(const fs::path& folder)> arrange;
  std::vector<std::string> message;
};

// A copy of fixture folder `fixtures`, arranged as `c` says: a write to its
// `table` stops at once (NotSupported, naming `c.message`), the table's
// bytes as they were.
void expectWriteRefused(const std::string& fixtures, const std::string& table, const RefusedWrite& c) {
  SCOPED_TRACE(c.what);
  ScratchFolder folder;
  copyFolder(fixtures, folder.path());
  c.arrange(folder.path());
  const std::string before = testing::contents(folder / table);
  auto opened = openDbaseTable(folder / table, {});
  testing::expectTableError([&] { opened->begin(); }, TableError::Kind::NotSupported, c.message);
  EXPECT_EQ(testing::contents(folder / table), before);
}

// XBase::Index's reading of an .ntx: "key|recno" lines (numbers decoded
// by it when `type` is N).
std::string perlEntries(const fs::path& ntx, const std::string& type = "C") {
  return testing::run("perl -MXBase::Index -e '$i = XBase::Index->new($ARGV[0], type => $ARGV[1]) or die "
                      "XBase::Index->errstr; $i->prepare_select; while (my @k = $i->fetch) { print \"$k[0]|$k[1]\\n\" }' '" +
                      ntx.string() + "' " + type);
}

std::string typeOf(const std::string& index) { return index == "page.ntx" || index == "psalary.ntx" ? "N" : "C"; }

std::vector<NtxEntry> ourEntries(const fs::path& ntx) {
  const storage::JournaledFile file(ntx, false);
  return NtxFile(file).walk();
}

class NtxTest : public ::testing::Test {
 protected:
  void SetUp() override { copyFolder("clipper", folder_.path()); }
  fs::path people() const { return folder_ / "people.dbf"; }
  void expectSound(const std::string& index, const fs::path& table) {
    const NtxCheck check = checkNtx(folder_ / index, table);
    EXPECT_TRUE(check.verified) << index;
    EXPECT_EQ(check.problems, std::vector<std::string>{}) << index;
  }
  ScratchFolder folder_;
};

// Deleting a record changes no key (Clipper keeps the keys of deleted
// records): every index, rebuilt by us, must hold what Harbour wrote,
// entry for entry: keys of every kind (UPPER(), numbers with negatives,
// dates with blanks, logicals, a concatenation with STR() and DTOS(),
// DESCEND() of a date's DTOS() joined with a name), a descending and a
// unique one.
TEST_F(NtxTest, RebuiltIndexesHoldWhatHarbourWrote) {
  std::map<std::string, std::string> before;
  for (const std::string& index : kPeopleIndexes) before[index] = perlEntries(folder_ / index, typeOf(index));
  const std::string counter = testing::contents(folder_ / "pname.ntx").substr(2, 2);
  {
    auto table = openDbaseTable(people(), {});
    table->begin();
    table->remove(3);
    table->commit();
  }
  for (const std::string& index : kPeopleIndexes) {
    EXPECT_EQ(perlEntries(folder_ / index, typeOf(index)), before[index]) << index;
    expectSound(index, people());
  }
  // The change counter moved on, so that programs sharing the file read it again.
  EXPECT_NE(testing::contents(folder_ / "pname.ntx").substr(2, 2), counter);
}

// Updates, inserts and deletes that move keys: every index holds each
// record's new key, in order, as XBase::Index reads it, and nothing else.
TEST_F(NtxTest, WritesKeepEveryIndexCurrent) {
  {
    auto table = openDbaseTable(people(), {});
    const int name = testing::columnIndex(*table, "NAME"), city = testing::columnIndex(*table, "CITY"),
              age = testing::columnIndex(*table, "AGE"), salary = testing::columnIndex(*table, "SALARY"),
              born = testing::columnIndex(*table, "BORN"), active = testing::columnIndex(*table, "ACTIVE");
    std::vector<testing::Row> rows = testing::readRows(*table);
    table->begin();
    std::vector<Value> changed = rows[0].values;
    changed[name] = testing::text("aardvark");
    changed[city] = testing::text("Tacna");
    changed[age] = testing::integer(7);
    changed[salary] = testing::real(-1234.5);
    changed[born] = testing::text("1999-12-31");
    changed[active] = testing::integer(0);
    table->update(rows[0].id, changed);
    std::vector<Value> added = rows[1].values;
    added[name] = testing::text("Zoe");
    added[born] = Value();
    EXPECT_EQ(table->insert(added), 41);
    table->remove(rows[5].id);
    table->commit();
  }
  for (const std::string& index : kPeopleIndexes) expectSound(index, people());
  const std::string names = perlEntries(folder_ / "pname.ntx");
  EXPECT_EQ(names.substr(0, names.find('\n')), "AARDVARK    |1");
  EXPECT_NE(names.find("ZOE         |41\n"), std::string::npos);
  EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 41);
  const std::string salaries = perlEntries(folder_ / "psalary.ntx", "N");
  EXPECT_EQ(salaries.substr(0, salaries.find('\n')), "-1234.5|1");  // the lowest number first
  // The descending index: from the highest key down, the new name among them.
  std::istringstream descending(perlEntries(folder_ / "pdesc.ntx"));
  std::vector<std::string> keys;
  for (std::string line; std::getline(descending, line);) keys.push_back(line.substr(0, line.find('|')));
  EXPECT_TRUE(std::is_sorted(keys.rbegin(), keys.rend()));
  EXPECT_EQ(keys.size(), 41u);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "aardvark    "), keys.end());
  // The unique index on CITY gained the new city, and holds each city once.
  EXPECT_NE(perlEntries(folder_ / "pcity.ntx").find("Tacna   |1\n"), std::string::npos);
  EXPECT_EQ(ourEntries(folder_ / "pcity.ntx").size(), 5u);
}

// fox.dbf has NAME and AGE too: page.ntx is people's, as its entries hold
// people's keys; writes to either table go on, and only people's change it.
TEST_F(NtxTest, AnIndexOfFieldsTwoTablesHaveIsTheOneWhoseKeysItHolds) {
  fs::copy_file(testing::fixture("clipper/foreign/fox.dbf"), folder_ / "fox.dbf");
  fs::permissions(folder_ / "fox.dbf", fs::perms::owner_read | fs::perms::owner_write);
  const std::string index = testing::contents(folder_ / "page.ntx");
  {
    auto fox = openDbaseTable(folder_ / "fox.dbf", {});
    fox->begin();
    fox->update(1, {testing::text("Ana"), testing::integer(77)});
    fox->commit();
  }
  EXPECT_EQ(testing::contents(folder_ / "page.ntx"), index);
  {
    auto table = openDbaseTable(people(), {});
    table->begin();
    table->remove(1);
    table->commit();
  }
  expectSound("page.ntx", people());
}

// Names with letters beyond ASCII under UPPER(): Harbour's default code
// page upper-cases ASCII letters alone, and so do we (aupper.ntx is kept);
// an index made under Spanish code page 850 (ñ filed as Ñ, ú as U) stops
// the write, naming the file.
TEST(NtxAccents, UpperOfLettersBeyondAsciiIsHarboursDefaultOrRefused) {
  ScratchFolder folder;
  copyFolder("clipper/accents", folder.path());
  const fs::path table = folder / "acc.dbf";
  {
    auto acc = openDbaseTable(table, {});
    const std::string before = testing::contents(table);
    testing::expectTableError([&] { acc->begin(); }, TableError::Kind::NotSupported,
                              {"aspanish.ntx", "UPPER( NAME )", "code page of its own", "acc.dbf"});
    EXPECT_EQ(testing::contents(table), before);
  }
  // A check names it as not verified, not as damaged.
  const NtxCheck spanish = checkNtx(folder / "aspanish.ntx", table);
  EXPECT_FALSE(spanish.verified);
  EXPECT_EQ(spanish.problems, std::vector<std::string>{});
  fs::remove(folder / "aspanish.ntx");
  const std::string harbours = perlEntries(folder / "aupper.ntx");
  {
    auto acc = openDbaseTable(table, {});
    acc->begin();
    acc->remove(4);  // no key changes: the index must come out as Harbour wrote it
    acc->commit();
  }
  EXPECT_EQ(perlEntries(folder / "aupper.ntx"), harbours);
  {
    auto acc = openDbaseTable(table, {});
    acc->begin();
    acc->update(3, {testing::text("élias")});  // é is 0x82 in code page 437, the table's
    acc->commit();
  }
  const NtxCheck check = checkNtx(folder / "aupper.ntx", table);
  EXPECT_TRUE(check.verified);
  EXPECT_EQ(check.problems, std::vector<std::string>{});
  EXPECT_NE(perlEntries(folder / "aupper.ntx").find("\x82LIAS     |3"), std::string::npos);
}

// ALTER TABLE keeps record numbers and keys: the .ntx files stay valid
// when a column is added, and a column one of them keys cannot go.
TEST_F(NtxTest, AlterTableKeepsTheIndexesValid) {
  testing::expectTableError([&] { alterDbaseTable(people(), {.dropped = {"age"}}, {}); }, TableError::Kind::NotSupported,
                            {"page.ntx", "AGE", "uses a column it drops"});
  alterDbaseTable(people(), {.added = {testing::column("NOTE", storage::ColumnKind::Text, 5)}}, {});
  for (const std::string& index : kPeopleIndexes) expectSound(index, people());
}

// While a write puts an index anew it holds the index locks Harbour's
// readers take to seek: a reader's lock (a byte of Harbour's 32-bit pool)
// makes it wait, and fail when the reader keeps it, leaving every file as
// it was; once the reader lets go the write goes through.
TEST_F(NtxTest, AWriteWaitsForHarboursReadersOfAnIndex) {
  const int reader = ::open((folder_ / "pname.ntx").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0xfffeffffLL + 1234;
  fl.l_len = 1;
  ASSERT_EQ(::fcntl(reader, F_OFD_SETLK, &fl), 0);
  storage::setLockWait(std::chrono::milliseconds(100));
  const std::string table = testing::contents(people()), index = testing::contents(folder_ / "pname.ntx");
  {
    auto t = openDbaseTable(people(), {});
    t->begin();
    t->remove(1);
    testing::expectTableError([&] { t->commit(); }, TableError::Kind::InUse, {"pname.ntx", "in use by another program"});
  }
  EXPECT_EQ(testing::contents(people()), table);
  EXPECT_EQ(testing::contents(folder_ / "pname.ntx"), index);
  ::close(reader);
  {
    auto t = openDbaseTable(people(), {});
    t->begin();
    t->remove(1);
    t->commit();
  }
  storage::setLockWait(std::chrono::milliseconds(-1));
  expectSound("pname.ntx", people());
  // No lock stays behind: another program may lock the pool for writing at once.
  const int writer = ::open((folder_ / "pname.ntx").c_str(), O_RDWR | O_CLOEXEC);
  fl.l_type = F_WRLCK;
  fl.l_start = 0xfffeffffLL;
  fl.l_len = 0x10000;
  EXPECT_EQ(::fcntl(writer, F_OFD_SETLK, &fl), 0);
  ::close(writer);
}

// A tree of three levels: 1,500 records made 6,000 and rekeyed.
TEST_F(NtxTest, ATallTreeIsBuiltSound) {
  {
    auto table = openDbaseTable(folder_ / "many.dbf", {});
    std::vector<testing::Row> rows = testing::readRows(*table);
    table->begin();
    for (int round = 0; round < 3; ++round)
      for (const testing::Row& r : rows) {
        std::vector<Value> v = r.values;
        v[0] = testing::text(std::string(1, static_cast<char>('A' + round)) + r.values[0].asText().substr(1));
        table->insert(v);
      }
    table->update(rows[10].id, {testing::text("!first"), testing::integer(1)});
    table->commit();
  }
  expectSound("mcode.ntx", folder_ / "many.dbf");
  const std::string perl = perlEntries(folder_ / "mcode.ntx");
  EXPECT_EQ(std::count(perl.begin(), perl.end(), '\n'), 6000);
  EXPECT_EQ(perl.substr(0, perl.find('\n')), "!first    |11");
  // A range read goes down the tree to its first key.
  const storage::JournaledFile file(folder_ / "mcode.ntx", false);
  const std::vector<NtxEntry> range = NtxFile(file).range(std::string("B0010"), std::string("B0011"));
  ASSERT_EQ(range.size(), 20u);
  EXPECT_EQ(range.front().key, "B00100    ");
  EXPECT_EQ(range.back().key, "B00119    ");
}

// LEFT() and SUBSTR() of a text field: Harbour's oleft.ntx (LEFT( NAME, 3 ))
// is kept by our writes, entry for entry as Harbour filed it.
TEST(NtxSubstring, LeftOfAFieldIsKept) {
  ScratchFolder folder;
  copyFolder("clipper/refused", folder.path());
  fs::remove(folder / "ofor.ntx");
  fs::remove(folder / "oright.ntx");
  const std::string harbours = perlEntries(folder / "oleft.ntx");
  {
    auto table = openDbaseTable(folder / "odd.dbf", {});
    table->begin();
    table->remove(2);  // no key changes
    table->commit();
  }
  EXPECT_EQ(perlEntries(folder / "oleft.ntx"), harbours);
  {
    auto table = openDbaseTable(folder / "odd.dbf", {});
    table->begin();
    table->update(1, {testing::text("Aaron"), testing::integer(1)});
    table->commit();
  }
  const NtxCheck check = checkNtx(folder / "oleft.ntx", folder / "odd.dbf");
  EXPECT_TRUE(check.verified);
  EXPECT_EQ(check.problems, std::vector<std::string>{});
  const std::string perl = perlEntries(folder / "oleft.ntx");
  EXPECT_EQ(perl.substr(0, perl.find('\n')), "Aar|1");
}

// What the program cannot compute, or cannot tell, stops the write before
// any byte changes, naming the file and its key.
TEST(NtxRefusal, IndexesThatCannotBeKeptStopTheWrite) {
  const std::vector<RefusedWrite> cases = {
      {"a function we do not compute", [](const fs::path& f) { fs::remove(f / "ofor.ntx"); },
       {"oright.ntx", "RIGHT( NAME, 3 )", "odd.dbf", "not written"}},
      {"a FOR clause", [](const fs::path& f) { fs::remove(f / "oright.ntx"); }, {"ofor.ntx", "FOR clause", "AGE > 20"}},
      {"another table with the same fields",
       [](const fs::path& f) {
         fs::remove(f / "oright.ntx");
         fs::remove(f / "ofor.ntx");
         fs::copy_file(testing::fixture("clipper/pname.ntx"), f / "names.ntx");
         fs::copy_file(f / "odd.dbf", f / "twin.dbf");
       },
       {"names.ntx", "UPPER( NAME )", "TWIN"}},
      {"keys out of byte order (a collation of its own)",
       [](const fs::path& f) {
         fs::remove(f / "oright.ntx");
         fs::remove(f / "ofor.ntx");
         fs::copy_file(testing::fixture("clipper/pname.ntx"), f / "odd.ntx");
         // The first two keys of the only page swapped.
         std::string bytes = testing::contents(f / "odd.ntx");
         const auto item = [&](int i) { return 1024 + le16(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 1024 + 2 + 2 * i); };
         std::string a = bytes.substr(item(0) + 8, 12), b = bytes.substr(item(1) + 8, 12);
         bytes.replace(item(0) + 8, 12, b);
         bytes.replace(item(1) + 8, 12, a);
         std::ofstream(f / "odd.ntx", std::ios::binary | std::ios::trunc) << bytes;
       },
       {"odd.ntx", "not in byte order"}},
      {"a damaged index named after the table",
       [](const fs::path& f) {
         fs::remove(f / "oright.ntx");
         fs::remove(f / "ofor.ntx");
         std::ofstream(f / "ODD.NTX", std::ios::binary) << std::string(300, 'x');
       },
       {"ODD.NTX", "shorter than its 1024-byte header"}},
  };
  for (const RefusedWrite& c : cases) expectWriteRefused("clipper/refused", "odd.dbf", c);
}

// A compound index not named after its table (Harbour's DBFCDX wrote
// extra.cdx for fox.dbf) is rebuilt by our writes as a structural one is.
TEST(CompoundIndexOfAnyName, IsKeptCurrent) {
  ScratchFolder folder;
  copyFolder("clipper/foreign", folder.path());
  {
    auto table = openDbaseTable(folder / "fox.dbf", {});
    table->begin();
    table->update(2, {testing::text("zorro"), testing::integer(1)});
    EXPECT_EQ(table->insert({testing::text("abel"), testing::integer(2)}), 6);
    table->commit();
  }
  const std::string perl = testing::run(
      "perl -MXBase::Index -e '$i = XBase::Index->new($ARGV[0], tag => \"BYNAME\", type => \"C\") or die "
      "XBase::Index->errstr; $i->prepare_select; while (my @k = $i->fetch) { print \"$k[0]|$k[1] \" }' '" +
      (folder / "extra.cdx").string() + "'");
  EXPECT_EQ(perl, "ABEL|6 ANA|1 CARLA|3 DIEGO|4 ELENA|5 ZORRO|2 ");
  const CompoundIndexCheck check = checkCompoundIndexFile(folder / "fox.dbf", folder / "extra.cdx", kDefaultCodePage, false);
  EXPECT_EQ(check.problems, std::vector<std::string>{});
  EXPECT_EQ(check.notVerified, std::vector<std::string>{});
}

// FoxPro's .idx files, which a table does not record: a compact one is
// rebuilt as the one tag of a compound index, a non-compact one in its own
// layout; one whose keys this program cannot make stops the write, naming
// the file and its key.
TEST(FoxProIdx, ACompactOneIsKeptAndOnesWeCannotKeepStopTheWrite) {
  // .idx headers from the published layout: key length 12 at 12, options at 14; the key
  // expression at 16, or for a compact one (option 0x20) in the pool from 512, its position and
  // length at 508 and 510.
  const auto idx = [](const fs::path& file, const std::string& key) {
    std::string header(1024, '\0');
    header[12] = 12;
    header.replace(16, key.size(), key);
    std::ofstream(file, std::ios::binary) << header;
  };
  const auto compactIdx = [](const fs::path& file, const std::string& key) {
    std::string header(1024, '\0');
    header[12] = 3;
    header[14] = 0x20;
    header[510] = static_cast<char>(key.size() + 1);
    header.replace(512, key.size(), key);
    std::ofstream(file, std::ios::binary) << header;
  };
  const std::vector<RefusedWrite> cases = {
      {"a non-compact .idx whose keys are not as long as its expression's",
       [&](const fs::path& f) {
         fs::remove(f / "extra.cdx");
         idx(f / "names.idx", "UPPER(NAME)+STR(AGE,3)");
       },
       {"names.idx", "UPPER(NAME)+STR(AGE,3)", "take 12 bytes where the expression gives 15"}},
      {"a non-compact .idx with a FOR clause",
       [&](const fs::path& f) {
         fs::remove(f / "extra.cdx");
         idx(f / "names.idx", "NAME");
         std::string bytes = testing::contents(f / "names.idx");
         bytes.replace(236, 8, "AGE > 20");
         std::ofstream(f / "names.idx", std::ios::binary | std::ios::trunc) << bytes;
       },
       {"names.idx", "FOR clause"}},
      {"an .idx named after the table, whatever its key",
       [&](const fs::path& f) {
         fs::remove(f / "extra.cdx");
         idx(f / "FOX.IDX", "OTHER");
       },
       {"FOX.IDX", "OTHER"}},
  };
  for (const RefusedWrite& c : cases) expectWriteRefused("clipper/foreign", "fox.dbf", c);
  // A compact .idx, empty as laid out here (its root an empty leaf at 1024), rebuilt by a write
  // with every record's key, in a tree our reader walks as a compound index's tag.
  {
    ScratchFolder folder;
    copyFolder("clipper/foreign", folder.path());
    fs::remove(folder / "extra.cdx");
    compactIdx(folder / "ages.idx", "STR(AGE,3)");
    std::string bytes = testing::contents(folder / "ages.idx");
    bytes[0] = 0x00, bytes[1] = 0x04;  // root at 1024
    std::string leaf(512, '\0');
    leaf[0] = 3;  // root and leaf
    leaf[4] = leaf[5] = leaf[6] = leaf[7] = leaf[8] = leaf[9] = leaf[10] = leaf[11] = '\xff';  // no siblings
    std::ofstream(folder / "ages.idx", std::ios::binary | std::ios::trunc) << bytes + leaf;
    {
      auto table = openDbaseTable(folder / "fox.dbf", {});
      table->begin();
      table->update(5, {testing::text("Elena"), testing::integer(-7)});
      table->commit();
    }
    const CompoundIndexCheck check = checkCompoundIndexFile(folder / "fox.dbf", folder / "ages.idx", kDefaultCodePage, true);
    EXPECT_EQ(check.problems, std::vector<std::string>{});
    EXPECT_EQ(check.notVerified, std::vector<std::string>{});
    const storage::JournaledFile file(folder / "ages.idx", false);
    const CdxReader reader(file, CdxReader::SingleTag{});
    std::string keys;
    for (const CdxEntry& e : reader.walk(reader.tags().at(0), ' ')) keys += e.key + "|" + std::to_string(e.record) + " ";
    EXPECT_EQ(keys, " -7|5  10|1  20|2  30|3  40|4 ");
  }
  // An .idx keyed on fields this table does not have is another table's: writes go on.
  ScratchFolder folder;
  copyFolder("clipper/foreign", folder.path());
  fs::remove(folder / "extra.cdx");
  idx(folder / "others.idx", "CUSTNO");
  auto table = openDbaseTable(folder / "fox.dbf", {});
  table->begin();
  table->remove(1);
  table->commit();
}

// A lookup reads only the rows the index files under the key, once the
// index has been found to match the records; one that does not match
// gives the whole table.
TEST_F(NtxTest, LookupsReadThroughAnIndexThatMatches) {
  const auto lookup = [&] {
    auto table = openDbaseTable(people(), {});
    const auto indexes = table->secondaryIndexes();
    const auto age = std::find_if(indexes.begin(), indexes.end(), [](const auto& i) { return i.name == "page.ntx"; });
    EXPECT_NE(age, indexes.end());
    // AGE, SALARY and BORN; not UPPER(NAME), a logical, a concatenation, a descending or a unique index.
    EXPECT_EQ(indexes.size(), 3u);
    storage::KeyRange range;
    range.equal = {testing::integer(53)};
    std::vector<storage::RowId> found;
    for (auto cursor = table->scanIndex(*age, range); cursor->next();) found.push_back(cursor->rowId());
    return found;
  };
  EXPECT_EQ(lookup(), (std::vector<storage::RowId>{5}));
  // Another program changes record 1's age and leaves the index as it was.
  const std::string dbf = testing::contents(people());
  const std::size_t headerLength = le16(reinterpret_cast<const std::uint8_t*>(dbf.data()) + 8);
  testing::overwrite(people(), headerLength + 1 + 12 + 8, " 53");
  EXPECT_EQ(lookup().size(), 39u);  // every live record: the engine checks each
}

// Non-compact .idx files that XBase::Index made (on a character and a
// number field), rebuilt by our writes into trees of two levels, read back
// by it.
TEST(FoxProIdx, NonCompactOnesXBaseMadeAreKept) {
  ScratchFolder folder;
  copyFolder("clipper/foreign", folder.path());
  fs::remove(folder / "extra.cdx");
  testing::run("cd '" + folder.path().string() + "' && perl -MXBase -MXBase::Index -e '$t = XBase->new(\"fox.dbf\") or die; "
               "XBase::idx->create($t, \"names.idx\", \"NAME\") or die; XBase::idx->create($t, \"ages.idx\", \"AGE\") or die'");
  {
    auto table = openDbaseTable(folder / "fox.dbf", {});
    table->begin();
    for (int i = 0; i < 300; ++i) table->insert({testing::text("n" + std::to_string(i * 7 % 300)), testing::integer(i % 50 - 25)});
    table->update(1, {testing::text("!first"), testing::integer(-99)});
    table->remove(2);
    table->commit();
  }
  const auto perl = [&](const char* index, const char* type) {
    return testing::run("perl -MXBase::Index -e '$i = XBase::Index->new($ARGV[0], type => $ARGV[1]) or die XBase::Index->errstr;"
                        "$i->prepare_select; while (my @k = $i->fetch) { print \"$k[0]|$k[1]\\n\" }' '" +
                        (folder / index).string() + "' " + type);
  };
  const std::string names = perl("names.idx", "C"), ages = perl("ages.idx", "N");
  EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 305);
  EXPECT_EQ(names.substr(0, names.find('\n')), "!first      |1");
  EXPECT_EQ(ages.substr(0, ages.find('\n')), "-99|1");
  EXPECT_EQ(std::count(ages.begin(), ages.end(), '\n'), 305);
  for (const char* index : {"names.idx", "ages.idx"}) {
    const IdxCheck check = checkNonCompactIdx(folder / index, folder / "fox.dbf", kDefaultCodePage);
    EXPECT_TRUE(check.verified) << index;
    EXPECT_EQ(check.problems, std::vector<std::string>{}) << index;
  }
}

// Harbour's compound .nsx (DBFNSX wrote other.nsx for nx.dbf) is not
// written by this program: it stops the write, naming the file and its key,
// and a check names it as not verified.
TEST(NsxIndex, StopsTheWrite) {
  ScratchFolder folder;
  copyFolder("clipper/nsx", folder.path());
  const std::string before = testing::contents(folder / "nx.dbf");
  auto table = openDbaseTable(folder / "nx.dbf", {});
  testing::expectTableError([&] { table->begin(); }, TableError::Kind::NotSupported,
                            {"other.nsx", "NAME", "does not keep current"});
  EXPECT_EQ(testing::contents(folder / "nx.dbf"), before);
  fs::rename(folder / "other.nsx", folder / "other.bak");  // without it, writes go on
  table->begin();
  table->remove(1);
  table->commit();
}

// A check names each record an index files wrongly, and damage to the file.
TEST_F(NtxTest, CheckNamesWhatDoesNotMatch) {
  const std::string dbf = testing::contents(people());
  const std::size_t headerLength = le16(reinterpret_cast<const std::uint8_t*>(dbf.data()) + 8);
  const std::size_t recordLength = le16(reinterpret_cast<const std::uint8_t*>(dbf.data()) + 10);
  // Record 2's age changed behind the index's back.
  testing::overwrite(people(), headerLength + recordLength + 1 + 12 + 8, " 99");
  NtxCheck check = checkNtx(folder_ / "page.ntx", people());
  EXPECT_TRUE(check.verified);
  ASSERT_EQ(check.problems.size(), 1u);
  EXPECT_EQ(check.problems[0], "index file page.ntx (key AGE) files record 2 under 032 where its key is 099");
  // A child pointer out of the file.
  testing::overwrite(folder_ / "pname.ntx", 4, std::string("\x00\x00\x01\x00", 4));
  check = checkNtx(folder_ / "pname.ntx", people());
  ASSERT_EQ(check.problems.size(), 1u);
  EXPECT_NE(check.problems[0].find("pname.ntx: page at byte 65536 is outside the file"), std::string::npos) << check.problems[0];
  // An index of a FOR clause is not verified, and says nothing wrong.
  check = checkNtx(testing::fixture("clipper/refused/ofor.ntx"), testing::fixture("clipper/refused/odd.dbf"));
  EXPECT_FALSE(check.verified);
  EXPECT_EQ(check.problems, std::vector<std::string>{});
}

// Clipper's number keys sort as the numbers do (Harbour's hb_ntxNumToStr).
TEST(ClipperNumberKey, NegativesSortFirstAndRoundHalfAway) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "000.00"}, {12.5, "012.50"}, {-12.5, ",+*.',"}, {-0.01, ",,,.,+"}, {2.675, "002.68"}, {1000, "******"}};
  for (const auto& [value, key] : cases) EXPECT_EQ(clipperNumberKey(value, 6, 2), key) << value;
  EXPECT_LT(clipperNumberKey(-99.99, 6, 2), clipperNumberKey(-0.01, 6, 2));
  EXPECT_LT(clipperNumberKey(-0.01, 6, 2), clipperNumberKey(0, 6, 2));
}

TEST(IndexJournal, AJournalMayHoldTheTablesIndexesOfAnyName) {
  for (const char* name : {"pname.ntx", "PEOPLE.FPT", "names.NDX", "extra.cdx", "ages.IDX"})
    EXPECT_TRUE(storage::journalMayHold("people.dbf", name)) << name;
  EXPECT_FALSE(storage::journalMayHold("people.db", "pname.ntx"));
  EXPECT_FALSE(storage::journalMayHold("people.dbf", "other.dbf"));
  EXPECT_FALSE(storage::journalMayHold("people.dbf", "../pname.ntx"));
  // New versions are made of family files only: another table's are never removed.
  EXPECT_FALSE(storage::inTableFamily("people.dbf", "pname.ntx"));
}

}  // namespace
}  // namespace dbase
