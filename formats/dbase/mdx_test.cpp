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
             mdx.string() + "' " + tag);
}

std::string perlTags(const fs::path& mdx) {
  return run("perl -MXBase::Index -e '$i = XBase::Index->new($ARGV[0]) or die XBase::Index->errstr;"
             " print join(\",\", $i->tags), \"\\n\"' '" + mdx.string() + "'");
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
  EXPECT_NE(python("import dbf\nt = dbf.Table('" + file.string() + "')\nt.open()\nprint(len(t))\n").find("5"),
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
      {-3, std::string("\x35\x85\x30", 3)},  // from the format notes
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

  // A claimed index that is not there is a problem too.
  fs::remove(folder / "people.mdx");
  EXPECT_EQ(problemsOf(file), std::vector<std::string>{"its header claims a production index people.MDX that is not there"});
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

}  // namespace
}  // namespace dbase::testing
