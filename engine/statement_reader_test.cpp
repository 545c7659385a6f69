#include "engine/statement_reader.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/errors.h"

namespace engine {
namespace {

using K = storage::ColumnKind;

// A folder of estudiantes.db, grupos.db (which has a field named grupos and
// one named limit), notas.db, x.db and x.dbf.
ResolvedTable resolveName(const std::string& written) {
  static const std::map<std::string, ResolvedTable> folder = {
      {"estudiantes.db", {"estudiantes.db", {{"id", K::Integer}, {"nombre", K::Text}, {"igrado", K::Integer}, {"fnac", K::Date}}}},
      {"grupos.db", {"grupos.db", {{"igrado", K::Integer}, {"nombre", K::Text}, {"grupos", K::Text}, {"limit", K::Integer}}}},
      {"notas.db", {"notas.db", {{"id", K::Integer}, {"nota", K::Number}}}},
      {"x.db", {"x.db", {{"a", K::Integer}}}},
      {"x.dbf", {"x.dbf", {{"a", K::Integer}}}},
  };
  std::string file = sql::lower(written);
  if (file.find('.') == std::string::npos) file += ".db";
  const auto it = folder.find(file);
  if (it == folder.end()) throw EDBEngineError("Table does not exist: " + written);
  return it->second;
}

// "written [alias] -> file" for each table of `s`, then "(" subqueries ")".
std::string describeTables(const Scope& s) {
  std::string out;
  for (const TableReference& t : s.tables) {
    if (!out.empty()) out += ", ";
    out += t.derived ? "(derived) " + t.alias : t.written + (t.alias.empty() ? "" : " " + t.alias) + " -> " + t.table.name;
  }
  for (const Scope& sub : s.subqueries) out += " (" + describeTables(sub) + ")";
  return out;
}

// "[qualifier.]name -> the table's file" (a derived table's alias), "^n"
// when it resolves n scopes out, "?" when nowhere; subqueries in parentheses.
std::string describeColumns(const Scope& s, std::vector<const Scope*> outer = {}) {
  std::string out;
  for (const ColumnReference& c : s.columns) {
    if (!out.empty()) out += ", ";
    out += (c.qualifier.empty() ? "" : c.qualifier + ".") + c.name + " -> ";
    if (c.table < 0) {
      out += "?";
      continue;
    }
    const Scope& in = c.outward == 0 ? s : *outer[outer.size() - static_cast<size_t>(c.outward)];
    const TableReference& t = in.tables[static_cast<size_t>(c.table)];
    out += t.derived ? t.alias : t.table.name;
    if (c.outward > 0) out += "^" + std::to_string(c.outward);
  }
  outer.push_back(&s);
  for (const Scope& sub : s.subqueries) out += " (" + describeColumns(sub, outer) + ")";
  return out;
}

TEST(StatementReader, FindsTablesAndTheScopeOfEveryColumn) {
  const struct {
    const char* statement;
    const char* tables;
    const char* columns;
  } cases[] = {
      // correlated subqueries: a qualified name and a bare one reach the outer query
      {"select nombre from estudiantes e where exists (select * from notas n where n.id = e.id and nota > fnac)",
       "estudiantes e -> estudiantes.db (notas n -> notas.db)",
       "nombre -> estudiantes.db (n.id -> notas.db, e.id -> estudiantes.db^1, nota -> notas.db, fnac -> estudiantes.db^1)"},
      {"update estudiantes set igrado = (select max(igrado) from grupos g where g.nombre = estudiantes.nombre)",
       "estudiantes -> estudiantes.db (grupos g -> grupos.db)",
       "igrado -> estudiantes.db (igrado -> grupos.db, g.nombre -> grupos.db, estudiantes.nombre -> estudiantes.db^1)"},
      // the inner table's field hides the outer one of the same name
      {"select id from notas where id in (select id from estudiantes)", "notas -> notas.db (estudiantes -> estudiantes.db)",
       "id -> notas.db, id -> notas.db (id -> estudiantes.db)"},
      // an alias hides the table's own name: grupos here is estudiantes
      {"select grupos.nombre, g.nombre from estudiantes grupos, grupos g",
       "estudiantes grupos -> estudiantes.db, grupos g -> grupos.db", "grupos.nombre -> estudiantes.db, g.nombre -> grupos.db"},
      // a field named like its table
      {"select grupos, grupos.grupos from grupos where grupos = 'A'", "grupos -> grupos.db",
       "grupos -> grupos.db, grupos.grupos -> grupos.db, grupos -> grupos.db"},
      // fields named like keywords only SQLite reserves; the dialect's own stay keywords
      {"select limit, g.order from grupos g where limit > 1 order by nombre", "grupos g -> grupos.db",
       "limit -> grupos.db, g.order -> grupos.db, limit -> grupos.db, nombre -> grupos.db"},
      // quoted file names as qualifiers tell x.db from x.dbf
      {"select \"x.db\".a, 'X.DBF'.a from x.db, 'x.dbf'", "x.db -> x.db, x.dbf -> x.dbf", "x.db.a -> x.db, X.DBF.a -> x.dbf"},
      {"select \"estudiantes.db\".nombre from estudiantes", "estudiantes -> estudiantes.db",
       "estudiantes.db.nombre -> estudiantes.db"},
      // two tables with a field of the same name: qualified ones apart; a bare one where USING joins them
      {"select e.nombre, g.nombre, igrado from estudiantes e join grupos g using (igrado)",
       "estudiantes e -> estudiantes.db, grupos g -> grupos.db",
       "e.nombre -> estudiantes.db, g.nombre -> grupos.db, igrado -> estudiantes.db, igrado -> estudiantes.db"},
      // each part of a compound select is a scope: nombre of the second part is grupos' (it was
      // estudiantes', the first table of the statement's one scope)
      {"select nombre from estudiantes union select nombre from grupos where limit > 1 order by 1",
       " (estudiantes -> estudiantes.db) (grupos -> grupos.db)",
       " (nombre -> estudiantes.db) (nombre -> grupos.db, limit -> grupos.db)"},
      // a double-quoted name without a qualifier is a text, even where a table in scope has that field
      {"select id from notas where \"grupos\" = \"nota\" and id in (select igrado from grupos where \"grupos\" = 'A')",
       "notas -> notas.db (grupos -> grupos.db)", "id -> notas.db, id -> notas.db (igrado -> grupos.db)"},
      // SET targets are columns, whatever their quotes; a qualifier may name a table's every field
      {"update notas set \"nota\" = 1, \"otra\" = 2 where exists (select notas.* from estudiantes)",
       "notas -> notas.db (estudiantes -> estudiantes.db)", "nota -> notas.db, otra -> ? (notas.* -> notas.db^1)"},
      // FROM inside EXTRACT, SUBSTRING and TRIM is no table list
      {"select extract(year from fnac), substring(nombre from 2 for 3), trim(leading 'x' from nombre) from estudiantes",
       "estudiantes -> estudiantes.db", "fnac -> estudiantes.db, nombre -> estudiantes.db, nombre -> estudiantes.db"},
      // an INSERT's column list names the target's fields; its query does not see the target
      {"insert into notas (id, \"nota\") select id, igrado from estudiantes", "notas -> notas.db, estudiantes -> estudiantes.db",
       "id -> notas.db, nota -> notas.db, id -> estudiantes.db, igrado -> estudiantes.db"},
      // a derived table, select-list aliases and a name no table has
      {"select d.n, total from (select nombre n, count(*) total from estudiantes) d, notas",
       "(derived) d, notas -> notas.db (estudiantes -> estudiantes.db)", "d.n -> d, total -> ? (nombre -> estudiantes.db)"},
  };
  for (const auto& c : cases) {
    const StatementShape shape = readStatement(c.statement, resolveName);
    EXPECT_EQ(describeTables(shape.scope), c.tables) << c.statement;
    EXPECT_EQ(describeColumns(shape.scope), c.columns) << c.statement;
  }
}

TEST(StatementReader, TellsTheKindAndTheLiterals) {
  const StatementShape shape =
      readStatement("select 'a', 1, \"b\", nombre \"Nombre\" from estudiantes where fnac = \"1/2/2003\" and id = 2.5 or true;", resolveName);
  EXPECT_EQ(shape.kind, StatementKind::Select);
  std::vector<std::string> literals;
  for (const Literal& l : shape.scope.literals) {
    literals.push_back(std::to_string(static_cast<int>(l.form)) + shape.tokens[l.token].text);
  }
  using F = Literal::Form;
  auto form = [](F f, const char* text) { return std::to_string(static_cast<int>(f)) + text; };
  EXPECT_EQ(literals, (std::vector<std::string>{form(F::Text, "'a'"), form(F::Number, "1"), form(F::DoubleQuotedText, "\"b\""),
                                                form(F::DoubleQuotedText, "\"1/2/2003\""), form(F::Number, "2.5"),
                                                form(F::Logical, "true")}));
  for (const auto& [statement, kind] : std::vector<std::pair<const char*, StatementKind>>{
           {"insert into notas values (1, 2)", StatementKind::Insert},
           {"update notas set nota = 1", StatementKind::Update},
           {" delete from notas", StatementKind::Delete}}) {
    EXPECT_EQ(readStatement(statement, resolveName).kind, kind) << statement;
  }
}

TEST(StatementReader, RefusesABareNameTwoTablesOfOneScopeHave) {
  for (const char* ambiguous : {"select igrado from estudiantes, grupos",
                                "select e.id from estudiantes e join grupos g on e.igrado = g.igrado where nombre > 'A'",
                                "select id from notas where id in (select id from notas, estudiantes)"}) {
    try {
      readStatement(ambiguous, resolveName);
      ADD_FAILURE() << ambiguous;
    } catch (const EDBEngineError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("ambiguous field name ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(" in statement: " + std::string(ambiguous)), std::string::npos) << e.what();
    }
  }
  // SQLite takes these: other scopes, USING and NATURAL, result names in ORDER BY and GROUP BY,
  // the UPDATE's own fields in SET
  for (const char* fine : {"select igrado from estudiantes where id in (select igrado from grupos, notas)",
                           "select igrado from estudiantes natural join grupos",
                           "select e.igrado as igrado from estudiantes e, grupos g order by igrado",
                           "select e.igrado igrado from estudiantes e, grupos g group by igrado",
                           "update notas set id = 1 from estudiantes where notas.id = estudiantes.id"}) {
    EXPECT_NO_THROW(readStatement(fine, resolveName)) << fine;
  }
}

TEST(StatementReader, RefusesWhatIsNotOneStatementOrNamesNoTable) {
  for (const char* bad : {"select 1; select 2", "select a from (select b from notas", "select a from nadie"}) {
    EXPECT_THROW(readStatement(bad, resolveName), EDBEngineError) << bad;
  }
}

TEST(StatementReader, ReadsDataDefinitions) {
  EXPECT_FALSE(readDataDefinition("select * from notas"));

  auto create = readDataDefinition("CREATE TABLE 'alumnos.dbf' (id INTEGER, nombre CHAR(20), nota NUMERIC(5, 2), PRIMARY KEY (id));");
  ASSERT_TRUE(create);
  EXPECT_EQ(create->kind, StatementKind::CreateTable);
  EXPECT_EQ(create->definition.table, "alumnos.dbf");
  ASSERT_EQ(create->definition.columns.size(), 3u);
  EXPECT_EQ(create->definition.columns[1].name, "nombre");
  EXPECT_EQ(create->definition.columns[1].type.name, "CHAR");
  EXPECT_EQ(create->definition.columns[1].type.size, 20);
  EXPECT_EQ(create->definition.columns[2].type.scale, 2);
  EXPECT_EQ(create->definition.primaryKey, std::vector<std::string>{"id"});

  auto alter = readDataDefinition("alter table notas add column obs char(10), drop nota");
  ASSERT_TRUE(alter);
  EXPECT_EQ(alter->kind, StatementKind::AlterTable);
  EXPECT_EQ(alter->definition.columns[0].name, "obs");
  EXPECT_EQ(alter->definition.dropped, std::vector<std::string>{"nota"});

  auto index = readDataDefinition("create unique desc index porNota on notas.db (nota, id)");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->kind, StatementKind::CreateIndex);
  EXPECT_EQ(index->definition.table, "notas.db");
  EXPECT_EQ(index->definition.index, "porNota");
  EXPECT_EQ(index->definition.indexColumns, (std::vector<std::string>{"nota", "id"}));
  EXPECT_TRUE(index->definition.unique && index->definition.descending);

  for (const auto& [statement, table, name] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"drop index notas.porNota", "notas", "porNota"},
           {"drop index notas.db.primary", "notas.db", "primary"},
           {"drop index \"notas.db\".porNota", "notas.db", "porNota"}}) {
    auto drop = readDataDefinition(statement);
    ASSERT_TRUE(drop) << statement;
    EXPECT_EQ(drop->kind, StatementKind::DropIndex);
    EXPECT_EQ(drop->definition.table, table);
    EXPECT_EQ(drop->definition.index, name);
  }
  EXPECT_EQ(readDataDefinition("drop table notas")->kind, StatementKind::DropTable);

  const struct {
    const char* statement;
    const char* message;
  } bad[] = {
      {"create table t (a int, A char(2))", "Column A appears twice in statement: create table t (a int, A char(2))"},
      {"create table t (a)", "Type expected for column a at \")\", column 18 in statement: create table t (a)"},
      {"alter table t rename a", "ADD or DROP expected at \"rename\", column 15 in statement: alter table t rename a"},
      {"drop index notas", "DROP INDEX needs table.index in statement: drop index notas"},
      {"create view v", "Only CREATE TABLE and CREATE INDEX are known in statement: create view v"},
  };
  for (const auto& c : bad) {
    try {
      readDataDefinition(c.statement);
      ADD_FAILURE() << c.statement;
    } catch (const EDBEngineError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace engine
