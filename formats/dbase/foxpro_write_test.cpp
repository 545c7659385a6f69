// Writing FoxPro 2 and Visual FoxPro tables: their binary field types,
// NULL and varchar bits, autoincrement counters and .fpt memos, read back
// by python3-dbf and GDAL.
#include <cstring>

#include "formats/dbase/byte_order.h"
#include "formats/dbase/dbase_test_support.h"

namespace dbase::testing {
namespace {

using storage::TableError;

std::vector<Value> row(std::initializer_list<Value> values) { return values; }

// Tables written by python3-dbf in cp1252: `fp` is FoxPro 2 (0xF5), `vfp` Visual FoxPro (0x30).
fs::path pythonDbfTable(const fs::path& folder, const std::string& type) {
  const fs::path file = folder / ("gente_" + type + ".dbf");
  const bool vfp = type == "vfp";
  python("import dbf, datetime\n"
         "t = dbf.Table('" + file.string() + "', 'NOMBRE C(15); CANT N(6,2); OK L; F D; NOTAS M" +
         (vfp ? "; PRECIO Y; ALTA T; PESO B; EDAD I" : "") + "', dbf_type='" + type + "', codepage='cp1252')\n"
         "t.open(dbf.READ_WRITE)\n"
         "t.append(('Año niño', 12.5, True, datetime.date(2024, 3, 7), 'hola memo ñ'" +
         (vfp ? ", 12.5, datetime.datetime(2024, 3, 7, 13, 45, 30), 2.5, 40" : "") + "))\n"
         "t.append(('Ángel', -3.25, False, None, 'otro'" + (vfp ? ", 0, None, 0, -2" : "") + "))\n"
         "t.close()\n");
  return file;
}

// Every record as python3-dbf reads it: "[DEL ]v1|v2|...".
std::string readWithPythonDbf(const fs::path& file) {
  return python("import dbf\n"
                "t = dbf.Table('" + file.string() + "')\n"
                "t.open()\n"
                "for r in t:\n"
                "    print(('DEL ' if dbf.is_deleted(r) else '') + '|'.join('None' if v is None else str(v).strip() for v in r))\n"
                "t.close()\n");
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

}  // namespace
}  // namespace dbase::testing
