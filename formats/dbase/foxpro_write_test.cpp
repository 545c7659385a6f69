// Writing FoxPro 2 and Visual FoxPro tables: their binary field types,
// NULL and varchar bits, autoincrement counters, .fpt memos and the
// structural compound index, read back by python3-dbf, GDAL and XBase::Index.
#include <algorithm>
#include <tuple>

#include "formats/dbase/cdx_test_support.h"
#include "formats/dbase/dbase_test_support.h"
#include "storage/byte_coding.h"

namespace dbase::testing {

using namespace storage::bytes;
namespace {

using storage::TableError;

std::vector<Value> row(std::initializer_list<Value> values) { return values; }

// Tables written by python3-dbf in cp1252: `fp` is FoxPro 2 (0xF5), `vfp` Visual FoxPro (0x30).
fs::path pythonDbfTable(const fs::path& folder, const std::string& type) {
  const fs::path file = folder / ("gente_" + type + ".dbf");
  const bool vfp = type == "vfp";
  python("import dbf, datetime\n"
         "t = dbf.Table('" + hostPath(file) + "', 'NOMBRE C(15); CANT N(6,2); OK L; F D; NOTAS M" +
         (vfp ? "; PRECIO Y; ALTA T; PESO B; EDAD I" : "") + "', dbf_type='" + type + "', codepage='cp1252')\n"
         "t.open(dbf.READ_WRITE)\n"
         "t.append(('Año niño', 12.5, True, datetime.date(2024, 3, 7), 'hola memo ñ'" +
         (vfp ? ", 12.5, datetime.datetime(2024, 3, 7, 13, 45, 30), 2.5, 40" : "") + "))\n"
         "t.append(('Ángel', -3.25, False, None, 'otro'" + (vfp ? ", 0, None, 0, -2" : "") + "))\n"
         "t.close()\n");
  return file;
}

std::uint32_t fptNextFree(const fs::path& fpt) { return be32(reinterpret_cast<const std::uint8_t*>(contents(fpt).data())); }

TEST(FoxProWrite, UpdateInsertAndDeleteReadBackInPythonDbfAndGdal) {
  struct Case {
    std::string type;
    std::vector<Value> update;  // row 1, new values
    std::vector<Value> insert;
    std::string expected;  // python3-dbf's reading afterwards
  };
  const std::vector<Case> cases = {
      {"fp",
       row({text("Año niño"), real(99.99), integer(1), text("2024-03-07"), text("memo cambiado")}),
       row({text("Peña Ñandú"), real(1.005), integer(0), text("2023-12-31"), text("memo nuevo á")}),
       "Año niño|99.99|True|2024-03-07|memo cambiado\n"
       "DEL Ángel|-3.25|False|None|otro\n"
       "Peña Ñandú|1.01|False|2023-12-31|memo nuevo á\n"},
      {"vfp",
       row({text("Año niño"), real(99.99), integer(1), text("2024-03-07"), text("memo cambiado"), real(-1234.5678),
            text("2024-03-07 13:45:30.250"), real(-0.125), integer(-7)}),
       row({text("Peña Ñandú"), real(1.005), integer(0), text("2023-12-31"), text("memo nuevo á"), real(0.5),
            text("1999-12-31 23:59:59"), real(1e300), integer(2147483647)}),
       "Año niño|99.99|True|2024-03-07|memo cambiado|-1234.5678|2024-03-07 13:45:30.250000|-0.125|-7\n"
       "DEL Ángel|-3.25|False|None|otro|0.0000|None|0.0|-2\n"
       "Peña Ñandú|1.01|False|2023-12-31|memo nuevo á|0.5000|1999-12-31 23:59:59|1e+300|2147483647\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ScratchFolder folder;
    const fs::path file = pythonDbfTable(folder.path(), c.type);
    const fs::path fpt = fs::path(file).replace_extension(".fpt");
    const std::string dbfBefore = contents(file), fptBefore = contents(fpt);
    const std::uint32_t nextFree = fptNextFree(fpt);
    {
      auto table = openDbaseTable(file, {});
      table->begin();
      table->update(1, c.update);
      EXPECT_EQ(table->insert(c.insert), 3);
      table->remove(2);
      table->commit();
      const auto rows = readRows(*table);
      ASSERT_EQ(rows.size(), 2u);
      EXPECT_EQ(rows[0].values, c.update);
    }
    EXPECT_EQ(readWithPythonDbf(file), c.expected);
    const std::string gdal = ogrinfo(file);
    EXPECT_NE(gdal.find("NOMBRE (String) = Peña Ñandú"), std::string::npos) << gdal;
    EXPECT_NE(gdal.find("CANT (Real) = 99.99"), std::string::npos) << gdal;
    EXPECT_EQ(gdal.find("Ángel"), std::string::npos) << "GDAL shows deleted records:\n" << gdal;

    // Memos: appended at the next free block, the old ones untouched, the
    // header's pointer moved past them.
    const std::string fptAfter = contents(fpt);
    const std::uint32_t blockSize = (static_cast<std::uint8_t>(fptBefore[6]) << 8) | static_cast<std::uint8_t>(fptBefore[7]);
    EXPECT_EQ(fptAfter.substr(8, fptBefore.size() - 8), fptBefore.substr(8));
    EXPECT_GT(fptNextFree(fpt), nextFree);
    EXPECT_EQ(fptAfter.size(), std::size_t{fptNextFree(fpt)} * blockSize);
    // The header past the date and count, the back-link included, is as it was.
    const std::size_t headerLength = le16(reinterpret_cast<const std::uint8_t*>(dbfBefore.data()) + 8);
    EXPECT_EQ(contents(file).substr(8, headerLength - 8), dbfBefore.substr(8, headerLength - 8));
  }
}

// vfp.dbf (0x32) holds what python3-dbf does not write: varchar and
// varbinary, _NullFlags, an autoincrement field. Our own reader checks it.
TEST(FoxProWrite, VarcharNullsAndAutoincrementFollowVisualFoxPro) {
  ScratchFolder folder;
  const fs::path file = copyFixture("foxpro/vfp.dbf", folder.path());
  const std::string before = contents(file);
  auto table = openDbaseTable(file, {});
  const auto old = readRows(*table);
  const int ai = columnIndex(*table, "AI"), varchar = columnIndex(*table, "VARCHAR"),
            varbinary = columnIndex(*table, "VARBINARY"), integerColumn = columnIndex(*table, "INTEGER"),
            currency = columnIndex(*table, "CURRENCY"), bio = columnIndex(*table, "BIO"), blobColumn = columnIndex(*table, "BLOB");
  EXPECT_TRUE(table->columns()[static_cast<std::size_t>(ai)].readOnly);

  std::vector<Value> updated = old[0].values;
  updated[static_cast<std::size_t>(varchar)] = text("ñandú");            // shorter: length byte
  updated[static_cast<std::size_t>(varbinary)] = blob("0123456789");     // full width: no length byte
  updated[static_cast<std::size_t>(integerColumn)] = Value();            // nullable: the NULL bit
  updated[static_cast<std::size_t>(currency)] = Value();
  updated[static_cast<std::size_t>(bio)] = text("biografía nueva");
  updated[static_cast<std::size_t>(blobColumn)] = Value();
  updated[static_cast<std::size_t>(columnIndex(*table, "GENERAL"))] = blob(std::string("\x01\x00ole\xFF", 6));
  std::vector<Value> inserted(table->columns().size());
  inserted[0] = text("Zoë");
  inserted[static_cast<std::size_t>(varchar)] = text("x");
  inserted[static_cast<std::size_t>(integerColumn)] = integer(-5);
  table->begin();
  table->update(old[0].id, updated);
  EXPECT_EQ(table->insert(inserted), 4);
  EXPECT_EQ(table->insert(inserted), 5);
  table->commit();

  const auto rows = readRows(*table);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].values, updated);
  for (int i : {3, 4}) {
    const auto& r = rows[static_cast<std::size_t>(i)].values;
    EXPECT_EQ(r[0], text("Zoë"));
    EXPECT_EQ(r[static_cast<std::size_t>(varchar)], text("x"));
    EXPECT_EQ(r[static_cast<std::size_t>(integerColumn)], integer(-5));
    EXPECT_EQ(r[static_cast<std::size_t>(currency)], Value());
    EXPECT_EQ(r[static_cast<std::size_t>(ai)], integer(4 + (i - 3)));  // the descriptor said next = 4
  }
  // The counter moved on by its step; nothing else in the header changed.
  const std::string after = contents(file);
  const std::size_t aiDescriptor = 32 + 32 * 13;
  EXPECT_EQ(le32(reinterpret_cast<const std::uint8_t*>(after.data()) + aiDescriptor + 19), 6u);
  EXPECT_EQ(after.substr(8, aiDescriptor + 19 - 8), before.substr(8, aiDescriptor + 19 - 8));
  EXPECT_EQ(after.substr(aiDescriptor + 23, 936 - aiDescriptor - 23), before.substr(aiDescriptor + 23, 936 - aiDescriptor - 23));

  // The table assigns autoincrement values.
  inserted[static_cast<std::size_t>(ai)] = integer(100);
  table->begin();
  expectTableError([&] { table->insert(inserted); }, TableError::Kind::Value, {"AI", "autoincrement", "vfp.dbf"});
  updated[static_cast<std::size_t>(ai)] = integer(100);
  expectTableError([&] { table->update(old[0].id, updated); }, TableError::Kind::Value, {"AI", "autoincrement"});
  table->rollback();
}

// A row that fails late in a statement: every file goes back byte for byte.
TEST(FoxProWrite, AFailingRowLeavesTheFilesAsTheyWere) {
  for (const std::string type : {"fp", "vfp"}) {
    SCOPED_TRACE(type);
    ScratchFolder folder;
    const fs::path file = pythonDbfTable(folder.path(), type);
    const fs::path fpt = fs::path(file).replace_extension(".fpt");
    const std::string dbf = contents(file), memo = contents(fpt);
    auto table = openDbaseTable(file, {});
    auto rows = readRows(*table);
    table->begin();
    for (int i = 0; i < 500; ++i) {
      auto values = rows[0].values;
      values[0] = text("fila " + std::to_string(i));
      values[4] = text("memo " + std::to_string(i));
      table->insert(values);
    }
    rows[1].values[4] = text("memo cambiado");
    table->update(rows[1].id, rows[1].values);
    table->remove(1);
    rows[1].values[0] = text("demasiado largo para el campo");
    expectTableError([&] { table->update(rows[1].id, rows[1].values); }, TableError::Kind::Value, {"NOMBRE"});
    table->rollback();
    EXPECT_EQ(contents(file), dbf);
    EXPECT_EQ(contents(fpt), memo);
    EXPECT_FALSE(fs::exists(journalPathFor(file)));
  }
}

// The index's keys as the table's records give them, in index order.
// `pieces` are the (offset, length) of the fields the key joins.
std::vector<std::pair<std::string, std::uint32_t>> expectedKeys(const fs::path& dbf,
                                                                const std::vector<std::pair<int, int>>& pieces, bool upper) {
  const std::string bytes = contents(dbf);
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::uint32_t count = le32(b + 4);
  const std::size_t headerLength = le16(b + 8), recordLength = le16(b + 10);
  std::vector<std::pair<std::string, std::uint32_t>> keys;
  for (std::uint32_t r = 0; r < count; ++r) {
    std::string key;
    for (const auto& [offset, length] : pieces)
      key += bytes.substr(headerLength + r * recordLength + static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    if (upper)  // cp1250: ASCII, and the letters the test writes
      for (char& c : key) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 'a' && u <= 'z') c = static_cast<char>(u - 32);
        if (u == 0xE1 || u == 0xE3 || u == 0xFE) c = static_cast<char>(u - 32);  // á ă ţ
      }
    keys.emplace_back(key, r + 1);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// XBase::Index's reading of a tag: "key recno" lines.
std::string readTagWithPerl(const fs::path& cdx, const std::string& tag) {
  return run("perl -MXBase::Index -e '$i = XBase::Index->new($ARGV[0], tag => $ARGV[1], type => \"C\") or die "
             "XBase::Index->errstr; $i->prepare_select; while (my @k = $i->fetch) { print \"$k[0]|$k[1]\\n\" }' '" +
             hostPath(cdx) + "' " + tag);
}

TEST(FoxProWrite, CompoundIndexIsRebuiltWithEveryTag) {
  ScratchFolder folder;
  const fs::path file = indexedTable(folder.path());
  const fs::path cdx = folder / "issue115.cdx";
  const std::string before = contents(file);
  {
    auto table = openDbaseTable(file, {});
    auto rows = readRows(*table);
    ASSERT_EQ(rows.size(), 9u);
    table->begin();
    rows[1].values[1] = text("álvaro");
    table->update(rows[1].id, rows[1].values);
    std::vector<Value> inserted(table->columns().size());
    inserted[0] = text("0010");
    inserted[1] = text("Ţară nouă");
    EXPECT_EQ(table->insert(inserted), 10);
    table->remove(3);
    table->commit();
  }
  // The header past the count, with the database container's back-link, is kept.
  EXPECT_EQ(contents(file).substr(8, 616 - 8), before.substr(8, 616 - 8));
  EXPECT_NE(before.find("cont_baza.dbc"), std::string::npos);
  // python3-dbf trips over this table's nullable fields: it reads the first two.
  EXPECT_EQ(python("import dbf\n"
                   "t = dbf.Table('" + hostPath(file) + "')\n"
                   "t.open()\n"
                   "for r in t:\n"
                   "    print(('DEL ' if dbf.is_deleted(r) else '') + r[0].strip() + '|' + r[1].strip())\n"),
            "0001|AGENTUL\n0002|álvaro\nDEL |654564\na|a\na|a\na|a\na|a\na|b\na|b\n0010|Ţară nouă\n");
  const std::string gdal = ogrinfo(file);
  EXPECT_NE(gdal.find("DENUMIRE (String) = Ţară nouă"), std::string::npos) << gdal;
  EXPECT_NE(gdal.find("DENUMIRE (String) = álvaro"), std::string::npos) << gdal;
  EXPECT_EQ(gdal.find("654564"), std::string::npos) << "GDAL shows deleted records:\n" << gdal;

  CdxWalker walker(cdx.string());
  ASSERT_EQ(walker.tags.size(), 2u);
  EXPECT_EQ(walker.tags["DENUMIRE"].expression, "UPPER(denumire)");
  EXPECT_EQ(walker.tags["COD"].expression, "cod");
  // Deleted records keep their keys, as FoxPro keeps them until a PACK.
  const auto denumire = expectedKeys(file, {{5, 36}}, true), cod = expectedKeys(file, {{1, 4}}, false);
  ASSERT_EQ(denumire.size(), 10u);
  EXPECT_EQ(walker.tags["DENUMIRE"].keys, denumire);
  EXPECT_EQ(walker.tags["COD"].keys, cod);

  // An independent reader finds the same keys.
  std::string perl;
  for (const auto& [key, record] : denumire) {
    std::string shown = key;
    shown.erase(shown.find_last_not_of(' ') + 1);
    perl += shown + "|" + std::to_string(record) + "\n";
  }
  EXPECT_EQ(readTagWithPerl(cdx, "DENUMIRE"), perl);
  EXPECT_NE(readTagWithPerl(cdx, "COD").find("0010|10\n"), std::string::npos);
}

TEST(FoxProWrite, ManyRowsGiveAnIndexOfSeveralLevels) {
  ScratchFolder folder;
  const fs::path file = indexedTable(folder.path());
  const fs::path cdx = folder / "issue115.cdx";
  {
    auto table = openDbaseTable(file, {});
    table->begin();
    std::vector<Value> inserted(table->columns().size());
    for (int i = 0; i < 3000; ++i) {
      inserted[0] = text(std::to_string(i % 97));
      inserted[1] = text("nombre " + std::to_string(i * 7919 % 3001));
      table->insert(inserted);
    }
    table->commit();
  }
  CdxWalker walker(cdx.string());
  EXPECT_EQ(walker.tags["DENUMIRE"].keys, expectedKeys(file, {{5, 36}}, true));
  EXPECT_EQ(walker.tags["COD"].keys, expectedKeys(file, {{1, 4}}, false));
  const std::string perl = readTagWithPerl(cdx, "COD");
  EXPECT_EQ(std::count(perl.begin(), perl.end(), '\n'), 3009);
}

// A compound index for python3-dbf's Visual FoxPro table, with a tag for
// each kind of key and every tag empty: the first write fills them.
void writeEmptyIndex(const fs::path& cdx) {
  writeEmptyCompoundIndex(cdx, {{"CANT", "cant", 8}, {"F", "f", 8}, {"MIX", "STR(cant,6,2)+DTOS(f)", 14},
                                {"NOMBRE", "UPPER(nombre)", 15}, {"EDAD", "edad", 4}});
}

TEST(FoxProWrite, NumberDateAndFunctionKeysSortAsFoxProStoresThem) {
  ScratchFolder folder;
  const fs::path file = pythonDbfTable(folder.path(), "vfp");
  const fs::path cdx = folder / "gente_vfp.cdx";
  writeEmptyIndex(cdx);
  {
    auto table = openDbaseTable(file, {});
    table->begin();
    const struct {
      const char* nombre;
      double cant;
      Value f;
      int edad;
    } rows[] = {{"zoë", 0, Value(), 3}, {"Óscar", -99.5, text("1999-12-31"), -40}, {"ana", 7.25, text("2024-03-08"), 0},
                {"Bea", 999, text("1900-01-01"), 2000000}};
    for (const auto& r : rows)
      table->insert(row({text(r.nombre), real(r.cant), integer(1), r.f, Value(), real(1), Value(), real(0), integer(r.edad)}));
    table->remove(1);
    table->commit();
  }
  // Keys: the records' own bytes for STR(cant,6,2)+DTOS(f), the same number
  // and dates in order for the others.
  CdxWalker walker(cdx.string(), {"CANT", "F", "EDAD"});
  ASSERT_EQ(walker.tags.size(), 5u);
  const auto mix = expectedKeys(file, {{16, 6}, {23, 8}}, false);
  EXPECT_EQ(walker.tags["MIX"].keys, mix);
  const auto recordsOf = [&](const std::string& tag) {
    std::vector<std::uint32_t> records;
    for (const auto& k : walker.tags[tag].keys) records.push_back(k.second);
    return records;
  };
  EXPECT_EQ(recordsOf("CANT"), (std::vector<std::uint32_t>{4, 2, 3, 5, 1, 6}));
  EXPECT_EQ(recordsOf("F"), (std::vector<std::uint32_t>{2, 3, 6, 4, 1, 5}));  // blank first, then 1900 ...
  EXPECT_EQ(recordsOf("EDAD"), (std::vector<std::uint32_t>{4, 2, 5, 3, 1, 6}));
  EXPECT_EQ(recordsOf("NOMBRE"), (std::vector<std::uint32_t>{5, 1, 6, 3, 2, 4}));  // ANA, AÑO, BEA, ZOË, ÁNGEL, ÓSCAR

  // XBase::Index decodes number keys: the values themselves, and dates as Julian day numbers.
  const auto perl = [&](const std::string& tag) {
    return run("perl -MXBase::Index -e '$i = XBase::Index->new($ARGV[0], tag => $ARGV[1], type => \"N\") or die "
               "XBase::Index->errstr; $i->prepare_select; while (my @k = $i->fetch) { print \"$k[0]|$k[1] \" }' '" +
               hostPath(cdx) + "' " + tag);
  };
  EXPECT_EQ(perl("CANT"), "-99.5|4 -3.25|2 0|3 7.25|5 12.5|1 999|6 ");
  EXPECT_EQ(perl("F"), "0|2 0|3 2415021|6 2451544|4 2460377|1 2460378|5 ");
}

// The table as shipped: COD holds only the records that are not deleted
// (FOR .NOT.DELETED()), DENUMIRE holds every record.
TEST(FoxProWrite, FilteredTagHoldsOnlyTheRecordsItsForClauseKeeps) {
  ScratchFolder folder;
  const fs::path file = copyFixture("foxpro/issue115.dbf", folder.path());
  const fs::path cdx = folder.path() / "issue115.cdx";
  {
    auto table = openDbaseTable(file, {});
    auto rows = readRows(*table);
    table->begin();
    rows[1].values[0] = text("0020");
    table->update(rows[1].id, rows[1].values);
    std::vector<Value> inserted(table->columns().size());
    inserted[0] = text("0010");
    inserted[1] = text("nou");
    EXPECT_EQ(table->insert(inserted), 10);
    table->remove(4);
    table->remove(1);
    table->commit();
  }
  CdxWalker walker(cdx.string());
  auto cod = expectedKeys(file, {{1, 4}}, false);
  std::erase_if(cod, [](const auto& k) { return k.second == 1 || k.second == 4; });
  EXPECT_EQ(walker.tags["COD"].keys, cod);
  EXPECT_EQ(walker.tags["DENUMIRE"].keys, expectedKeys(file, {{5, 36}}, false));
  EXPECT_EQ(readTagWithPerl(cdx, "COD"), "|3\n0010|10\n0020|2\na|5\na|6\na|7\na|8\na|9\n");
  // The header, FOR clause and filter option included, is kept.
  const std::string index = contents(cdx);
  const std::size_t pool = index.find(std::string("cod\0.NOT.DELETED()\0", 19));
  ASSERT_NE(pool, std::string::npos);
  EXPECT_EQ(index.substr(pool - 512 + 12, 4), std::string("\x04\x00\x6C\x01", 4));  // key length, options, signature
  EXPECT_EQ(index.substr(pool - 512 + 504, 8), std::string("\x04\x00\x0F\x00\x00\x00\x04\x00", 8));
  const std::string gdal = ogrinfo(file);
  EXPECT_NE(gdal.find("COD (String) = 0020"), std::string::npos) << gdal;
  EXPECT_EQ(gdal.find("AGENTUL"), std::string::npos) << "GDAL shows deleted records:\n" << gdal;
}

// The FOR clauses we evaluate, each put in place of COD's on the shipped
// table (records 1 0001, 2 0002, 3 blank, 4-9 "a"; record 4 deleted by the write).
TEST(FoxProWrite, ForClausesAreEvaluatedPerRecord) {
  const struct {
    std::string filter;
    std::vector<std::uint32_t> records;  // in COD, in key order
  } cases[] = {
      {".NOT.DELETED()", {3, 1, 2, 5, 6, 7, 8, 9}},
      {"!deleted()", {3, 1, 2, 5, 6, 7, 8, 9}},
      {"NOT DELETED()", {3, 1, 2, 5, 6, 7, 8, 9}},
      {"DELETED()", {4}},
      {"cod = 'a   '", {4, 5, 6, 7, 8, 9}},
      {"cod >= \"0002\" .AND. !DELETED()", {2, 5, 6, 7, 8, 9}},
      {"(cod == [0001] .OR. cod < '0001') .and. .not. deleted()", {3, 1}},
      {"'0001' <> cod AND cod # 'a   ' OR DELETED()", {3, 2, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    ScratchFolder folder;
    const fs::path file = copyFixture("foxpro/issue115.dbf", folder.path());
    const fs::path cdx = folder.path() / "issue115.cdx";
    overwrite(cdx, 0xC00 + 506, std::string{static_cast<char>(c.filter.size() + 1), '\0'});
    overwrite(cdx, 0xC00 + 516, c.filter + std::string(1, '\0'));
    {
      auto table = openDbaseTable(file, {});
      table->begin();
      table->remove(4);
      table->commit();
    }
    std::vector<std::uint32_t> records;
    for (const auto& k : CdxWalker(cdx.string()).tags["COD"].keys) records.push_back(k.second);
    EXPECT_EQ(records, c.records);
  }
}

// FOR clauses on number and logical fields, put on the EDAD tag (header at
// 7680, FOR clause after its key "edad" in the pool).
TEST(FoxProWrite, ForClausesOnNumberAndLogicalFields) {
  const struct {
    std::string filter;
    std::vector<std::uint32_t> records;  // in EDAD, in key order
  } cases[] = {
      {"edad >= 0 .AND. cant < 100", {5, 3, 1}},
      {"ok = .F..OR.edad > 1000.5", {2, 6}},
      {"!ok", {2}},
      {"-1 > edad", {4, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    ScratchFolder folder;
    const fs::path file = pythonDbfTable(folder.path(), "vfp");
    const fs::path cdx = folder.path() / "gente_vfp.cdx";
    writeEmptyIndex(cdx);
    overwrite(cdx, 7680 + 14, "\x68");  // options: compact, compound, FOR clause
    overwrite(cdx, 7680 + 506, std::string{static_cast<char>(c.filter.size() + 1), '\0'});
    overwrite(cdx, 7680 + 512 + 5, c.filter + std::string(1, '\0'));
    {
      auto table = openDbaseTable(file, {});
      table->begin();
      for (const auto& [cant, ok, edad] : {std::tuple{0.0, 1, 3}, {-99.5, 1, -40}, {7.25, 1, 0}, {999.0, 1, 2000000}})
        table->insert(row({text("x"), real(cant), integer(ok), Value(), Value(), real(1), Value(), real(0), integer(edad)}));
      table->commit();
    }
    std::vector<std::uint32_t> records;
    for (const auto& k : CdxWalker(cdx.string(), {"CANT", "F", "EDAD"}).tags["EDAD"].keys) records.push_back(k.second);
    EXPECT_EQ(records, c.records);
  }
}

// Tags we cannot rebuild stop the write before a byte changes, naming the
// tag and what it holds.
TEST(FoxProWrite, TagsThatCannotBeRebuiltAreRefused) {
  struct Case {
    const char* what;
    std::string poolBytes;  // DENUMIRE's key expression, NUL, FOR expression, NUL
    std::string header;     // bytes 504-511
    std::vector<std::string> message;
  };
  const std::vector<Case> cases = {
      {"FOR clause with a function", std::string("denumire\0LEFT(denumire,1)='A'\0", 30),
       std::string("\x09\x00\x15\x00\x00\x00\x09\x00", 8), {"tag DENUMIRE", "FOR clause LEFT(denumire,1)='A'", "does not evaluate"}},
      {"FOR clause comparing two fields", std::string("denumire\0cod = denumire\0", 25),
       std::string("\x09\x00\x10\x00\x00\x00\x09\x00", 8), {"tag DENUMIRE", "FOR clause cod = denumire"}},
      {"FOR clause with a shorter constant", std::string("denumire\0cod = 'a'\0", 20),
       std::string("\x09\x00\x0B\x00\x00\x00\x09\x00", 8), {"tag DENUMIRE", "cod = 'a'", "SET EXACT"}},
      {"FOR clause on a nullable field", std::string("denumire\0blocat = 1\0", 21),
       std::string("\x09\x00\x0C\x00\x00\x00\x09\x00", 8), {"tag DENUMIRE", "blocat = 1", "NULL"}},
      {"FOR clause left open", std::string("denumire\0!(DELETED()\0", 22),
       std::string("\x09\x00\x0D\x00\x00\x00\x09\x00", 8), {"tag DENUMIRE", "!(DELETED()"}},
      {"unknown function", std::string("LEFT(denumire,36)\0\0", 19), std::string("\x12\x00\x01\x00\x00\x00\x12\x00", 8),
       {"tag DENUMIRE", "LEFT(denumire,36)", "cannot evaluate"}},
      {"two nullable fields", std::string("cont_van+tel\0\0", 14), std::string("\x0D\x00\x01\x00\x00\x00\x0D\x00", 8),
       {"tag DENUMIRE", "cont_van+tel", "CONT_VAN, TEL", "NULL"}},
      {"nullable field, keys without the NULL marker", std::string("tel\0\0", 5), std::string("\x04\x00\x01\x00\x00\x00\x04\x00", 8),
       {"tag DENUMIRE", "field TEL", "NULL"}},
      {"key of another length", std::string("cod\0\0", 5), std::string("\x04\x00\x01\x00\x00\x00\x04\x00", 8),
       {"tag DENUMIRE", "4 bytes", "36"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    const fs::path file = indexedTable(folder.path());
    const fs::path cdx = folder / "issue115.cdx";
    overwrite(cdx, 0x600 + 504, c.header);
    overwrite(cdx, 0x600 + 512, c.poolBytes);
    const std::string dbf = contents(file), index = contents(cdx);
    auto table = openDbaseTable(file, {});
    expectTableError([&] { table->begin(); }, TableError::Kind::NotSupported, c.message);
    EXPECT_EQ(contents(file), dbf);
    EXPECT_EQ(contents(cdx), index);
    EXPECT_FALSE(fs::exists(journalPathFor(file)));
  }
  // A collation other than MACHINE.
  ScratchFolder folder;
  const fs::path file = indexedTable(folder.path());
  overwrite(folder / "issue115.cdx", 0x600 + 118, "GENERAL");
  auto table = openDbaseTable(file, {});
  expectTableError([&] { table->begin(); }, TableError::Kind::NotSupported, {"tag DENUMIRE", "collation GENERAL"});
  // A descending tag: rebuilt in ascending order it would be wrong.
  {
    ScratchFolder other;
    const fs::path descending = indexedTable(other.path());
    overwrite(other / "issue115.cdx", 0x600 + 502, std::string("\x01\x00", 2));
    const std::string dbf = contents(descending), index = contents(other / "issue115.cdx");
    auto t = openDbaseTable(descending, {});
    expectTableError([&] { t->begin(); }, TableError::Kind::NotSupported, {"tag DENUMIRE", "descending"});
    EXPECT_EQ(contents(descending), dbf);
    EXPECT_EQ(contents(other / "issue115.cdx"), index);
  }
  // A directory that points past the end of the file.
  overwrite(folder / "issue115.cdx", 0, std::string("\x00\x00\x01\x00", 4));
  expectTableError([&] { table->begin(); }, TableError::Kind::Corruption, {"damaged index file", "issue115.cdx"});
  EXPECT_FALSE(fs::exists(journalPathFor(file)));
}

// An error late in a statement leaves the table, memo and index as they were.
TEST(FoxProWrite, AFailingRowLeavesTheIndexAsItWas) {
  ScratchFolder folder;
  const fs::path file = indexedTable(folder.path());
  const fs::path cdx = folder / "issue115.cdx";
  const std::string dbf = contents(file), index = contents(cdx);
  auto table = openDbaseTable(file, {});
  auto rows = readRows(*table);
  table->begin();
  std::vector<Value> inserted(table->columns().size());
  for (int i = 0; i < 200; ++i) {
    inserted[1] = text("fila " + std::to_string(i));
    table->insert(inserted);
  }
  table->remove(1);
  rows[2].values[0] = text("demasiado largo");
  expectTableError([&] { table->update(rows[2].id, rows[2].values); }, TableError::Kind::Value, {"COD"});
  table->rollback();
  EXPECT_EQ(contents(file), dbf);
  EXPECT_EQ(contents(cdx), index);
  EXPECT_FALSE(fs::exists(journalPathFor(file)));
}

}  // namespace
}  // namespace dbase::testing
