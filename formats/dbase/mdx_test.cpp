// Production indexes (.MDX): tags made by CREATE INDEX, kept current by
// writes, read back by Perl's XBase::Index, and the writes we refuse.
#include "formats/dbase/dbase_test_support.h"
#include "formats/dbase/mdx_file.h"
#include "storage/journal.h"

namespace dbase::testing {
namespace {

using storage::TableError;

// What a check of the folder says about the table's production index.
std::vector<std::string> problemsOf(const fs::path& table) {
  const ProductionIndexCheck check = checkProductionIndex(table);
  EXPECT_FALSE(check.checkedFile.empty() && check.problems.empty()) << "no index checked beside " << table;
  return check.problems;
}

// The tag's entries as Perl's XBase::Index walks them: "key|record" lines.
std::string perlTag(const fs::path& mdx, const std::string& tag) {
  if (run("command -v perl || true").empty()) throw std::runtime_error("perl is missing: run scripts/install-deps.sh");
  return run("perl -MXBase::Index -e '$i = XBase::Index->new($ARGV[0], tag => $ARGV[1]) or die XBase::Index->errstr;"
             " $i->prepare_select; while (my @k = $i->fetch) { $k[0] =~ s/ +$//; print \"$k[0]|$k[1]\\n\" }' '" +
             hostPath(mdx) + "' " + tag);
}

std::string perlTags(const fs::path& mdx) {
  return run("perl -MXBase::Index -e '$i = XBase::Index->new($ARGV[0]) or die XBase::Index->errstr;"
             " print join(\",\", $i->tags), \"\\n\"' '" + hostPath(mdx) + "'");
}

// NAME C(8), AMOUNT N(7,2), BORN D: five people, the third deleted, and
// `extra` more.
fs::path people(const fs::path& folder, std::size_t extra = 0) {
  const auto record = [](const std::string& name, double amount, const std::string& born) {
    char r[32];
    std::snprintf(r, sizeof r, "%-8s%7.2f%-8s", name.c_str(), amount, born.c_str());
    return std::string(r);
  };
  std::vector<std::string> records = {record("Maria", 12.5, "20010304"), record("alberto", -3, "19991231"),
                                      record("Zoe", 100, ""), record("Bruno", 0.25, "20200101"),
                                      record("Maria", 7, "19800615")};
  for (std::size_t i = 0; i < extra; ++i) {
    char name[16], born[16];
    std::snprintf(name, sizeof name, "N%05zu", (i * 7919) % 100000);
    std::snprintf(born, sizeof born, "2000%02zu%02zu", 1 + i % 12, 1 + i % 28);
    records.push_back(record(name, static_cast<double>(i % 97) * 1.5, born));
  }
  const fs::path file = handMadeTable(folder / "people.dbf", 0x03, 0x57,
                                      {{"NAME", 'C', 8}, {"AMOUNT", 'N', 7}, {"BORN", 'D', 8}}, records);
  overwrite(file, 32 + 32 + 17, "\x02");  // AMOUNT has 2 decimals
  overwrite(file, 129 + 2 * 24, "*");      // record 3 (Zoe) is deleted
  return file;
}

storage::IndexDefinition indexOn(const std::string& name, std::vector<std::string> columns, bool unique = false,
                                 bool descending = false) {
  return {.name = name, .columns = std::move(columns), .unique = unique, .descending = descending};
}

TEST(Mdx, CreatedTagsHoldEveryRecordInOrderAndReadInPerl) {
  ScratchFolder folder;
  const fs::path file = people(folder.path());
  createDbaseIndex(file, indexOn("name", {"NAME"}), {});
  createDbaseIndex(file, indexOn("amount", {"amount"}, false, true), {});
  createDbaseIndex(file, indexOn("nameborn", {"NAME", "BORN"}, true), {});
  createDbaseIndex(file, indexOn("born", {"BORN"}), {});
  createDbaseIndex(file, indexOn("mixed", {"BORN", "AMOUNT", "NAME"}), {});

  const fs::path mdx = folder / "people.mdx";
  EXPECT_EQ(contents(file)[28], '\x01');
  EXPECT_EQ(contents(file)[32 + 31], '\x01');  // NAME has a tag of its own
  EXPECT_EQ(problemsOf(file), std::vector<std::string>{});
  EXPECT_EQ(perlTags(mdx), "AMOUNT,BORN,MIXED,NAME,NAMEBORN\n");
  // Deleted records keep their keys (Zoe, record 3); byte order puts capitals first.
  EXPECT_EQ(perlTag(mdx, "NAME"), "Bruno|4\nMaria|1\nMaria|5\nZoe|3\nalberto|2\n");
  EXPECT_EQ(perlTag(mdx, "NAMEBORN"), "Bruno   20200101|4\nMaria   19800615|5\nMaria   20010304|1\nZoe|3\nalberto 19991231|2\n");
  {
    storage::JournaledFile store(mdx, false);
    const MdxFile read(store);
    ASSERT_EQ(read.tags().size(), 5u);
    const MdxTag& amount = read.tags()[1];
    EXPECT_EQ(amount.expression, "AMOUNT");
    EXPECT_EQ(amount.keyType, 'N');
    EXPECT_EQ(amount.keyLength, 12);
    EXPECT_TRUE(amount.descending);
    std::vector<std::uint32_t> order;
    for (const MdxEntry& e : read.walk(amount)) order.push_back(e.record);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{3, 1, 5, 4, 2}));
    EXPECT_EQ(read.tags()[2].expression, "NAME+DTOS(BORN)");
    EXPECT_TRUE(read.tags()[2].unique);
    EXPECT_EQ(read.tags()[3].keyType, 'D');
    EXPECT_EQ(read.tags()[4].expression, "DTOS(BORN)+STR(AMOUNT,7,2)+NAME");
    EXPECT_EQ(read.tags()[4].keyLength, 23);
  }
  // The other programs still read the table.
  EXPECT_NE(ogrinfo(file).find("alberto"), std::string::npos);
  EXPECT_NE(python("import dbf\nt = dbf.Table('" + hostPath(file) + "')\nt.open()\nprint(len(t))\n").find("5"),
            std::string::npos);

  // Errors: a tag name twice, a column that is not there, a bad tag name.
  expectTableError([&] { createDbaseIndex(file, indexOn("NAME", {"AMOUNT"}), {}); }, TableError::Kind::Value, {"already", "NAME"});
  expectTableError([&] { createDbaseIndex(file, indexOn("x", {"NOPE"}), {}); }, TableError::Kind::Value, {"no column NOPE"});
  expectTableError([&] { createDbaseIndex(file, indexOn("1bad", {"NAME"}), {}); }, TableError::Kind::Value, {"1bad"});
  expectTableError([&] { dropDbaseIndex(file, "nope", {}); }, TableError::Kind::Value, {"no index nope"});

  // Dropping every tag clears the flag and removes the file.
  for (const char* tag : {"name", "AMOUNT", "nameborn", "born", "mixed"}) dropDbaseIndex(file, tag, {});
  EXPECT_EQ(contents(file)[28], '\0');
  EXPECT_EQ(contents(file)[32 + 31], '\0');
  EXPECT_FALSE(fs::exists(mdx));
  EXPECT_FALSE(fs::exists(journalPathFor(file)));
}

TEST(Mdx, NumericKeysAreDbaseBcd) {
  const struct {
    double value;
    std::string bytes;
  } cases[] = {
      {-3, std::string("\x35\x85\x30", 3)},  // docs/formats/dbase.md §6.2
      {12.5, std::string("\x36\x0D\x12\x50", 4)},
      {1000, std::string("\x38\x11\x10\x00", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::vector<std::uint8_t> key = numericKey(c.value);
    ASSERT_EQ(key.size(), 12u);
    EXPECT_EQ(std::string(key.begin(), key.begin() + static_cast<long>(c.bytes.size())), c.bytes);
    EXPECT_DOUBLE_EQ(numericKeyValue(key.data()), c.value);
  }
  for (double v : {0.0, 0.05, -0.5, 123456.789, 1e-3})
    EXPECT_DOUBLE_EQ(numericKeyValue(numericKey(v).data()), v) << v;
  EXPECT_LT(compareKeys('N', numericKey(-10), numericKey(-2)), 0);
  EXPECT_LT(compareKeys('N', numericKey(0.05), numericKey(0.5)), 0);
}

TEST(Mdx, WritesKeepEveryTagCurrentAcrossManyBlocks) {
  ScratchFolder folder;
  const fs::path file = people(folder.path(), 700);  // several leaf blocks and an interior level
  createDbaseIndex(file, indexOn("name", {"NAME"}), {});
  createDbaseIndex(file, indexOn("amount", {"AMOUNT"}), {});
  createDbaseIndex(file, indexOn("byborn", {"BORN", "NAME"}, false, true), {});
  EXPECT_EQ(problemsOf(file), std::vector<std::string>{});
  {
    auto table = openDbaseTable(file, {});
    table->begin();
    EXPECT_EQ(table->insert({text("Aaron"), real(5), text("2021-02-03")}), 706);
    table->update(2, {text("Zacarias"), real(-40), Value()});
    table->remove(1);
    table->commit();
  }
  EXPECT_EQ(problemsOf(file), std::vector<std::string>{});
  const std::string names = perlTag(folder / "people.mdx", "NAME");
  EXPECT_EQ(names.substr(0, names.find('\n')), "Aaron|706");
  EXPECT_NE(names.find("Maria|1\n"), std::string::npos);  // deleted, still indexed
  EXPECT_NE(names.find("Zacarias|2\n"), std::string::npos);
  EXPECT_EQ(names.find("alberto"), std::string::npos);
  EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 706);

  // A statement rolled back leaves the index as it was.
  const std::string before = contents(folder / "people.mdx");
  {
    auto table = openDbaseTable(file, {});
    table->begin();
    table->insert({text("Ghost"), real(1), Value()});
    table->rollback();
  }
  EXPECT_EQ(contents(folder / "people.mdx"), before);
}

TEST(Mdx, CheckFindsStaleKeysAndAMissingIndex) {
  ScratchFolder folder;
  const fs::path file = people(folder.path());
  createDbaseIndex(file, indexOn("name", {"NAME"}), {});
  // Another program changes a name without touching the index.
  overwrite(file, 32 * 4 + 1 + 1, "Aurora  ");
  const std::vector<std::string> problems = problemsOf(file);
  ASSERT_FALSE(problems.empty());
  EXPECT_NE(problems[0].find("tag NAME"), std::string::npos) << problems[0];
  bool filed = false;
  for (const std::string& p : problems) filed = filed || p.find("record 1 is filed under another key") != std::string::npos;
  EXPECT_TRUE(filed);

  // A claimed index that is not there is a problem too. Version 0x03 is
  // FoxPro 2's as well, whose flag would claim a .cdx: both are named.
  fs::remove(folder / "people.mdx");
  EXPECT_EQ(problemsOf(file), std::vector<std::string>{"its header claims a production index people.MDX (dBASE) or a "
                                                       "structural index people.cdx (FoxPro 2) that is not there"});
}

TEST(Mdx, WritesAreRefusedOverIndexesWeCannotKeepCurrent) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> prepare;
    TableError::Kind kind;
    std::vector<std::string> message;
  };
  const auto patchExpression = [](const fs::path& table, const std::string& expression, bool forClause) {
    const fs::path mdx = table.parent_path() / "people.mdx";
    std::string e = expression;
    e.resize(220, '\0');
    overwrite(mdx, 4 * 512 + 24, e);  // the first tag's header
    if (forClause) {
      overwrite(mdx, 4 * 512 + 245, "\x01");
      overwrite(mdx, 4 * 512 + 762, std::string("AMOUNT > 0\0", 11));
    }
  };
  const std::vector<Case> cases = {
      {"a function we do not evaluate",
       [&](const fs::path& f) { patchExpression(f, "SUBSTR(NAME,1,3)", false); },
       TableError::Kind::NotSupported, {"index tag NAME", "SUBSTR(NAME,1,3)", "people.dbf"}},
      {"a FOR clause", [&](const fs::path& f) { patchExpression(f, "NAME", true); }, TableError::Kind::NotSupported,
       {"index tag NAME", "FOR clause", "AMOUNT > 0"}},
      {"production index missing", [](const fs::path& f) { fs::remove(f.parent_path() / "people.mdx"); },
       TableError::Kind::NotSupported, {"production index people.MDX", "no such file"}},
      {"an index the header does not claim", [](const fs::path& f) { overwrite(f, 28, std::string(1, '\0')); },
       TableError::Kind::NotSupported, {"people.mdx", "does not claim"}},
      {"an .NDX on one of its fields",
       [](const fs::path& f) {
         std::string ndx(512, '\0');
         ndx.replace(24, 12, "upper(name)");
         std::ofstream(f.parent_path() / "OTHER.NDX", std::ios::binary) << ndx;
       },
       TableError::Kind::NotSupported, {"OTHER.NDX", "upper(name)", "stale"}},
      {"read-only index", [](const fs::path& f) { fs::permissions(f.parent_path() / "people.mdx", fs::perms::owner_read); },
       TableError::Kind::Access, {"people.mdx", "read-only"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    const fs::path file = people(folder.path());
    createDbaseIndex(file, indexOn("name", {"NAME"}), {});
    c.prepare(file);
    const std::string before = contents(file);
    auto table = openDbaseTable(file, {});
    expectTableError([&] { table->begin(); }, c.kind, c.message);
    EXPECT_EQ(contents(file), before);
    EXPECT_FALSE(fs::exists(journalPathFor(file)));
  }
  // An .NDX of another table's fields does not stop the write.
  ScratchFolder folder;
  const fs::path file = people(folder.path());
  std::string ndx(512, '\0');
  ndx.replace(24, 7, "CODIGO");
  std::ofstream(folder / "CODES.NDX", std::ios::binary) << ndx;
  auto table = openDbaseTable(file, {});
  table->begin();
  table->remove(1);
  table->commit();
}

TEST(Mdx, DataThatUpperCannotKeyRollsTheStatementBack) {
  ScratchFolder folder;
  const fs::path file = people(folder.path());
  createDbaseIndex(file, indexOn("name", {"NAME"}), {});
  // UPPER(NAME) over text with bytes above 127: refused at commit, nothing changed.
  std::string e = "UPPER(NAME)";
  e.resize(220, '\0');
  overwrite(folder / "people.mdx", 4 * 512 + 24, e);
  const std::string before = contents(file), mdxBefore = contents(folder / "people.mdx");
  auto table = openDbaseTable(file, {});
  table->begin();
  table->insert({text("Peña"), real(1), Value()});
  expectTableError([&] { table->commit(); }, TableError::Kind::NotSupported, {"index tag NAME", "UPPER(NAME)", "beyond ASCII"});
  table->rollback();
  EXPECT_EQ(contents(file), before);
  EXPECT_EQ(contents(folder / "people.mdx"), mdxBefore);
}

// ---------------------------------------------------------------------------
// dBASE level 7 tables: their index is the dBASE IV layout above, over the
// key types level 7 shares with dBASE IV (C, N, F, D).

// The record numbers of the tag in key order, as Perl's XBase::Index walks it
// (keys of N and D tags are binary).
std::string perlRecords(const fs::path& mdx, const std::string& tag) {
  return run("perl -MXBase::Index -e '$i = XBase::Index->new($ARGV[0], tag => $ARGV[1]) or die XBase::Index->errstr;"
             " $i->prepare_select; my @r; while (my @k = $i->fetch) { push @r, $k[1] } print \"@r\"' '" +
             hostPath(mdx) + "' " + tag);
}

// Byte 37 of each 48-byte level-7 descriptor: the field has a tag.
std::string level7TagBytes(const fs::path& table, std::size_t fields) {
  const std::string dbf = contents(table);
  std::string flags;
  for (std::size_t i = 0; i < fields; ++i) flags += dbf[68 + 48 * i + 37] ? '1' : '0';
  return flags;
}

// Our tag table moved into level 7's own layout (FPC TDbf's notes): version
// 3, entries of 43 bytes from byte 555, 33-byte names, key type at 42.
void toLevel7Layout(const fs::path& mdx) {
  std::string m = contents(mdx);
  const std::size_t used = static_cast<unsigned char>(m[28]);
  std::string table(used * 43, '\0');
  for (std::size_t k = 0; k < used; ++k) {
    const std::string entry = m.substr(544 + 32 * k, 32);
    std::string e(43, '\0');
    e.replace(0, 4, entry.substr(0, 4));
    e.replace(4, 11, entry.substr(4, 11));
    e.replace(37, 6, entry.substr(15, 6));
    table.replace(43 * k, 43, e);
  }
  m.replace(544, 2048 - 544, std::string(2048 - 544, '\0'));
  m.replace(555, 43 * used, table.substr(0, 43 * used));
  m[0] = 3;
  m[26] = 43;
  std::ofstream(mdx, std::ios::binary | std::ios::trunc) << m;
}

TEST(Level7Mdx, TagsOnTextNumbersAndDatesAreMadeKeptCurrentAndDropped) {
  ScratchFolder folder;
  const fs::path file = copyFixture("dBase/dBaseVII.dbf", folder.path());
  const std::string original = contents(file);
  createDbaseIndex(file, indexOn("name", {"NAME"}), {});
  createDbaseIndex(file, indexOn("born", {"BIRTHDAY"}), {});
  createDbaseIndex(file, indexOn("money", {"MONEY"}, false, true), {});
  createDbaseIndex(file, indexOn("namedate", {"NAME", "BIRTHDAY"}), {});

  const fs::path mdx = folder / "dBaseVII.mdx";
  EXPECT_EQ(contents(file)[28], '\x01');
  // NAME, BIRTHDAY and MONEY (fields 1, 2 and 5 of 12) have tags of their own.
  EXPECT_EQ(level7TagBytes(file, 12), "110010000000");
  EXPECT_EQ(contents(file).substr(32, 32), original.substr(32, 32)) << "language driver name";
  EXPECT_EQ(contents(mdx)[0], '\x02');
  EXPECT_EQ(problemsOf(file), std::vector<std::string>{});
  EXPECT_EQ(perlTags(mdx), "BORN,MONEY,NAME,NAMEDATE\n");
  EXPECT_EQ(perlTag(mdx, "NAME"), "Groot|1\nRocket Raccoon|2\nStar-Lord|3\n");
  EXPECT_EQ(perlTag(mdx, "NAMEDATE"),
            "Groot               19601101|1\nRocket Raccoon      19760601|2\nStar-Lord           19760101|3\n");
  EXPECT_EQ(perlRecords(mdx, "BORN"), "1 3 2");    // 1960-11-01, 1976-01-01, 1976-06-01
  EXPECT_EQ(perlRecords(mdx, "MONEY"), "2 1 3");   // descending: 325.32, 12.1235, 0

  {
    auto table = openDbaseTable(file, {});
    const auto rows = readRows(*table);
    ASSERT_EQ(rows.size(), 3u);
    const auto at = [&](const char* column) { return static_cast<std::size_t>(columnIndex(*table, column)); };
    std::vector<Value> added = rows[0].values;
    added[at("NAME")] = text("Drax");
    added[at("BIRTHDAY")] = text("1950-01-01");
    added[at("MONEY")] = real(-5);
    added[at("AUTO_INC")] = Value();
    std::vector<Value> changed = rows[1].values;
    changed[at("NAME")] = text("Mantis");
    changed[at("MONEY")] = real(1000);
    table->begin();
    EXPECT_EQ(table->insert(added), 4);
    table->update(rows[1].id, changed);
    table->remove(rows[2].id);
    table->commit();
  }
  EXPECT_EQ(problemsOf(file), std::vector<std::string>{});
  // Deleted records keep their keys (Star-Lord, record 3).
  EXPECT_EQ(perlTag(mdx, "NAME"), "Drax|4\nGroot|1\nMantis|2\nStar-Lord|3\n");
  EXPECT_EQ(perlRecords(mdx, "BORN"), "4 1 3 2");
  EXPECT_EQ(perlRecords(mdx, "MONEY"), "2 1 3 4");

  // The last tag dropped clears the flag and the field bytes, and removes the file.
  const std::string written = contents(file);
  for (const char* tag : {"namedate", "money", "born"}) dropDbaseIndex(file, tag, {});
  EXPECT_EQ(level7TagBytes(file, 12), "100000000000");
  dropDbaseIndex(file, "name", {});
  EXPECT_FALSE(fs::exists(mdx));
  EXPECT_EQ(contents(file)[28], '\0');
  std::string unflagged = written;
  unflagged[28] = '\0';
  for (int i : {0, 1, 4}) unflagged[static_cast<std::size_t>(68 + 48 * i + 37)] = '\0';
  EXPECT_EQ(contents(file), unflagged);
  EXPECT_FALSE(fs::exists(journalPathFor(file)));
}

// Keys of level 7's own types have encodings no independent program here
// confirms: refused, naming the tag and the type, with every file as it was.
TEST(Level7Mdx, KeysOfLevel7OnlyTypesAreRefusedBeforeAnythingChanges) {
  const struct {
    const char* fixture;
    std::vector<std::string> columns;
    std::vector<std::string> message;
  } cases[] = {
      {"dBaseVII.dbf", {"INTEGER"}, {"index K", "INTEGER", "type I"}},
      {"dBaseVII.dbf", {"AUTO_INC"}, {"index K", "AUTO_INC", "type +"}},
      {"dBaseVII.dbf", {"DATETIME"}, {"index K", "DATETIME", "type @"}},
      {"dBaseVII.dbf", {"NAME", "INTEGER"}, {"index K", "INTEGER", "type I"}},
      {"dBaseVII_double.dbf", {"double"}, {"index K", "double", "type O"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns.back());
    ScratchFolder folder;
    const fs::path file = copyFixture(std::string("dBase/") + c.fixture, folder.path());
    const std::string before = contents(file);
    expectTableError([&] { createDbaseIndex(file, indexOn("k", c.columns), {}); }, TableError::Kind::NotSupported,
                     c.message);
    EXPECT_EQ(contents(file), before);
    EXPECT_FALSE(mdxBeside(file));
    EXPECT_FALSE(fs::exists(journalPathFor(file)));
  }
}

// An index we cannot rebuild: in level 7's own layout, on a type we do not
// key, or not claimed by the table (what a crash between making the file and
// setting the flag leaves). Writes and index changes are refused with every
// file as it was.
TEST(Level7Mdx, AnIndexWeCannotRebuildStopsWritesAndIndexChanges) {
  const auto tableOf = [](const fs::path& mdx) { return mdx.parent_path() / "dBaseVII.dbf"; };
  const struct {
    const char* what;
    std::function<void(const fs::path& mdx)> prepare;
    std::vector<std::string> message;
  } cases[] = {
      {"level 7's own layout", toLevel7Layout, {"dBaseVII.mdx", "level 7's own layout", "version 3", "43-byte"}},
      {"a tag on an I field",
       [](const fs::path& mdx) {
         std::string e = "INTEGER";
         e.resize(220, '\0');
         overwrite(mdx, 4 * 512 + 24, e);
       },
       {"index tag NAME", "INTEGER", "type I"}},
      {"an index the table does not claim", [&](const fs::path& mdx) { overwrite(tableOf(mdx), 28, std::string(1, '\0')); },
       {"dBaseVII.mdx", "does not claim"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    const fs::path file = copyFixture("dBase/dBaseVII.dbf", folder.path());
    createDbaseIndex(file, indexOn("name", {"NAME"}), {});
    const fs::path mdx = folder / "dBaseVII.mdx";
    c.prepare(mdx);
    const std::string dbf = contents(file), dbt = contents(folder / "dBaseVII.dbt"), index = contents(mdx);
    auto table = openDbaseTable(file, {});
    expectTableError([&] { table->begin(); }, TableError::Kind::NotSupported, c.message);
    expectTableError([&] { createDbaseIndex(file, indexOn("born", {"BIRTHDAY"}), {}); }, TableError::Kind::NotSupported,
                     c.message);
    EXPECT_EQ(contents(file), dbf);
    EXPECT_EQ(contents(folder / "dBaseVII.dbt"), dbt);
    EXPECT_EQ(contents(mdx), index);
    EXPECT_FALSE(fs::exists(journalPathFor(file)));
  }

  // Level 7's own layout is still read (the tag's name and keys, from its
  // 43-byte entry) but neither changed nor checked.
  ScratchFolder folder;
  const fs::path file = copyFixture("dBase/dBaseVII.dbf", folder.path());
  createDbaseIndex(file, indexOn("name", {"NAME"}), {});
  const fs::path mdx = folder / "dBaseVII.mdx";
  toLevel7Layout(mdx);
  const std::string index = contents(mdx);
  expectTableError([&] { dropDbaseIndex(file, "name", {}); }, TableError::Kind::NotSupported, {"level 7's own layout"});
  EXPECT_EQ(contents(mdx), index);
  storage::JournaledFile store(mdx, false);
  const MdxFile read(store);
  ASSERT_EQ(read.tags().size(), 1u);
  EXPECT_EQ(read.tags()[0].name, "NAME");
  EXPECT_EQ(read.walk(read.tags()[0]).size(), 3u);
  const ProductionIndexCheck check = checkProductionIndex(file);
  EXPECT_TRUE(check.checkedFile.empty() && check.problems.empty());
}

// A statement that fails late, at the index build of its commit, leaves the
// table, its memo file and its index byte for byte as they were.
TEST(Level7Mdx, AFailureAtCommitLeavesEveryFileAsItWas) {
  ScratchFolder folder;
  const fs::path file = copyFixture("dBase/dBaseVII.dbf", folder.path());
  createDbaseIndex(file, indexOn("name", {"NAME"}), {});
  const fs::path mdx = folder / "dBaseVII.mdx";
  std::string e = "UPPER(NAME)";
  e.resize(220, '\0');
  overwrite(mdx, 4 * 512 + 24, e);
  const std::string dbf = contents(file), dbt = contents(folder / "dBaseVII.dbt"), index = contents(mdx);
  auto table = openDbaseTable(file, {});
  const auto rows = readRows(*table);
  std::vector<Value> row = rows[0].values;
  const auto at = [&](const char* column) { return static_cast<std::size_t>(columnIndex(*table, column)); };
  row[at("AUTO_INC")] = Value();
  table->begin();
  for (int i = 0; i < 300; ++i) {
    row[at("BIO")] = text("memo " + std::to_string(i));
    table->insert(row);
  }
  row[at("NAME")] = text("Грут");  // cp866 letters: UPPER() of them is not keyed
  table->insert(row);
  expectTableError([&] { table->commit(); }, TableError::Kind::NotSupported, {"index tag NAME", "beyond ASCII"});
  EXPECT_EQ(contents(file), dbf);
  EXPECT_EQ(contents(folder / "dBaseVII.dbt"), dbt);
  EXPECT_EQ(contents(mdx), index);
  EXPECT_FALSE(fs::exists(journalPathFor(file)));
}

}  // namespace
}  // namespace dbase::testing
