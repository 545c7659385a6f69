#include "engine/sql_translate.h"

#include <gtest/gtest.h>

#include "engine/errors.h"

namespace engine {
namespace {

// Resolves like a folder holding estudiantes.db, grupos.db, Mvtpptal.DB and mvtpptal.dbf.
// Every table has a date column fnac, a logical subido and a time hora.
ResolvedTable resolveName(const std::string& name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find('.') == std::string::npos) lower += ".db";
  return {lower,
          {{"fnac", storage::ColumnKind::Date},
           {"subido", storage::ColumnKind::Logical},
           {"hora", storage::ColumnKind::Time},
           {"nombre", storage::ColumnKind::Text}}};
}

TEST(Translate, RewritesTablesLiteralsAndFunctions) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      // table references: bare, with extension, quoted, aliased, qualifier use
      {"update estudiantes set igrado=igrado+1 where igrado!=-99",
       "update \"estudiantes.db\" AS \"estudiantes\" set igrado=igrado+1 where igrado!=-99"},
      {"delete from notas", "delete from \"notas.db\" AS \"notas\""},
      {"insert into mvtpptal.db (a, b) select * from mvtpptal.dbf",
       "insert into \"mvtpptal.db\" (a, b) select * from \"mvtpptal.dbf\""},
      {"select * from 'Grupos.DB' g, estudiantes where g.igrado = estudiantes.igrado",
       "select * from \"grupos.db\" g, \"estudiantes.db\" AS \"estudiantes\" where g.igrado = estudiantes.igrado"},
      {"select * from grupos as g join notas on g.a = notas.a",
       "select * from \"grupos.db\" as g join \"notas.db\" AS \"notas\" on g.a = notas.a"},
      {"select x from (select igrado x from grupos)",
       "select x from (select igrado x from \"grupos.db\" AS \"grupos\")"},
      // double quotes: literals, except names after a dot, aliases, SET targets and INSERT columns
      {"select * from t where nombre = \"O'Brien\"", "select * from \"t.db\" AS \"t\" where nombre = 'O''Brien'"},
      {"select E.\"Emp Id\", E.'Last Name' from t E", "select E.\"Emp Id\", E.\"Last Name\" from \"t.db\" E"},
      {"update t set \"Nota Final\" = \"5\"", "update \"t.db\" AS \"t\" set \"Nota Final\" = '5'"},
      {"insert into t (\"Nota Final\") values (\"x\")", "insert into \"t.db\" (\"Nota Final\") values ('x')"},
      // a quoted file name as a qualifier names the table as SQLite knows it; after a qualifier any word is a name
      {"select \"estudiantes.db\".nombre, 'Estudiantes.DB'.fnac from estudiantes",
       "select \"estudiantes\".nombre, \"estudiantes\".fnac from \"estudiantes.db\" AS \"estudiantes\""},
      {"select \"x.db\".a from x.db, x.dbf where 'x.dbf'.a = 1",
       "select \"x.db\".a from \"x.db\", \"x.dbf\" where \"x.dbf\".a = 1"},
      {"select g.limit, g.order from g", "select g.\"limit\", g.\"order\" from \"g.db\" AS \"g\""},
      // functions of the dialect
      {"select cast(igrado as char(3))||igrupo x from g",
       "select lsql_char(igrado, 3)||igrupo x from \"g.db\" AS \"g\""},
      {"select a from g where extract(year from f) = 2019",
       "select a from \"g.db\" AS \"g\" where lsql_extract('YEAR', f, 'extract(year from f)') = 2019"},
      {"select a from g where substring(n from 2 for 3) = 'x' and trim(leading '0' from c) = '1'",
       "select a from \"g.db\" AS \"g\" where substr(n, 2, 3) = 'x' and ltrim(c, '0') = '1'"},
      {"select a from g where cast(d as date) < current_date",
       "select a from \"g.db\" AS \"g\" where lsql_date(d, 'cast(d as date)') < date('now', 'localtime')"},
      // a rewritten column of the outer select keeps the text the user wrote as its name
      {"select count(*), cast(n as numeric(5,2)) from g",
       "select count(*), round(lsql_number(n, 'cast(n as numeric(5,2))'), 2) AS \"cast(n as numeric(5,2))\" from \"g.db\" AS \"g\""},
      // a text compared with a typed column stays as written: SQLite reads it through the column's collation
      {"select * from t where fnac <= '1/23/1998' and subido = 'True'",
       "select * from \"t.db\" AS \"t\" where fnac <= '1/23/1998' and subido = 'True'"},
      // a double-quoted word is a field after a qualifier, in SET, an INSERT's columns and ORDER BY; elsewhere a text,
      // even where it names a field
      {"select t.\"FNAC\", \"x\", \"fnac\" from t where t.\"fnac\" = \"1/2/2003\" or \"fnac\" = t.fnac order by \"fnac\"",
       "select t.\"FNAC\", 'x' AS \"\"\"x\"\"\", 'fnac' AS \"\"\"fnac\"\"\" from \"t.db\" AS \"t\" where t.\"fnac\" = '1/2/2003' or "
       "'fnac' = t.fnac order by \"fnac\""},
      {"select * from t join u using (\"id\") where \"id\" = 1",
       "select * from \"t.db\" AS \"t\" join \"u.db\" AS \"u\" using (\"id\") where 'id' = 1"},
      {"update t set \"nombre\" = \"codigo\" where codigo = \"codigo\"",
       "update \"t.db\" AS \"t\" set \"nombre\" = 'codigo' where codigo = 'codigo'"},
      // every divisor is guarded, whatever binds to it
      {"update t set a = a / 0, b = b % c * 2", "update \"t.db\" AS \"t\" set a = a / lsql_divisor(0), b = b % lsql_divisor(c) * 2"},
      {"select a / -t.b || 'x' / (c - 1), n / max(n, 1) x from t",
       "select a / lsql_divisor(-t.b || 'x') / lsql_divisor((c - 1)) AS \"a / -t.b || 'x' / (c - 1)\", "
       "n / lsql_divisor(max(n, 1)) x from \"t.db\" AS \"t\""},
      {"select a/case when b = 0 then 1 else b end/2 from t where a / \"b\" collate nocase > 1",
       "select a/lsql_divisor(case when b = 0 then 1 else b end)/lsql_divisor(2) AS \"a/case when b = 0 then 1 else b end/2\" "
       "from \"t.db\" AS \"t\" where a / lsql_divisor('b' collate nocase) > 1"},
      // quotes, comments and one trailing semicolon
      {"select 'from x' from g -- from y", "select 'from x' from \"g.db\" AS \"g\" -- from y"},
      {"delete from g;", "delete from \"g.db\" AS \"g\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(translate(c.in, resolveName).sql, c.out) << c.in;
  }
}

// Where the scopes decide what a token is, and a rule on the fields of every
// table the statement names decided otherwise.
TEST(Translate, FollowsTheScopeOfEveryName) {
  // notas.db has id and nota; grupos.db has id, nombre and a field named limit.
  const TableResolver folder = [](const std::string& name) -> ResolvedTable {
    if (sql::lower(name) == "notas") return {"notas.db", {{"id", storage::ColumnKind::Integer}, {"nota", storage::ColumnKind::Number}}};
    return {"grupos.db", {{"id", storage::ColumnKind::Integer}, {"nombre", storage::ColumnKind::Text}, {"limit", storage::ColumnKind::Integer}}};
  };
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      // LIMIT of a query over notas stays a keyword: the field limit is grupos' (was quoted, a syntax error)
      {"select id from notas where id in (select id from grupos where limit > 1) limit 5",
       "select id from \"notas.db\" AS \"notas\" where id in (select id from \"grupos.db\" AS \"grupos\" where \"limit\" > 1) limit 5"},
      // "nombre" is a text in every scope (it was grupos' field where grupos is in scope)
      {"select id from notas where \"nombre\" = 'x' and id in (select id from grupos where \"nombre\" = 'x')",
       "select id from \"notas.db\" AS \"notas\" where 'nombre' = 'x' and id in (select id from \"grupos.db\" AS \"grupos\" where 'nombre' = 'x')"},
      // a quoted file name qualifying every field
      {"select \"notas.db\".*, g.limit from notas, grupos g", "select \"notas\".*, g.\"limit\" from \"notas.db\" AS \"notas\", \"grupos.db\" g"},
  };
  for (const auto& c : cases) EXPECT_EQ(translate(c.in, folder).sql, c.out) << c.in;
}

TEST(Translate, ListsTheTablesItResolved) {
  Translation t = translate("insert into grupos select * from estudiantes e where e.x in (select x from notas)", resolveName);
  EXPECT_EQ(t.tables, (std::vector<std::string>{"grupos.db", "estudiantes.db", "notas.db"}));
}

TEST(Translate, ReadsTablesOnlyWhereTheyStand) {
  // Only the folder's tables resolve here: a field read as a table would fail the statement.
  const TableResolver strict = [](const std::string& name) {
    if (name != "estudiantes" && name != "notas") throw EDBEngineError("Table does not exist: " + name);
    return resolveName(name);
  };
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      // the FROM of EXTRACT, SUBSTRING and TRIM names no table
      {"select nombre from estudiantes where extract(year from fnac) = 2001 and trim(leading '0' from nombre) = "
       "substring(nombre from 2)",
       "select nombre from \"estudiantes.db\" AS \"estudiantes\" where lsql_extract('YEAR', fnac, 'extract(year from fnac)') = 2001 and "
       "ltrim(nombre, '0') = substr(nombre, 2)"},
      // the list goes on after a derived table
      {"select d.n from (select nombre n from estudiantes) d, notas",
       "select d.n from (select nombre n from \"estudiantes.db\" AS \"estudiantes\") d, \"notas.db\" AS \"notas\""},
  };
  for (const auto& c : cases) EXPECT_EQ(translate(c.in, strict).sql, c.out) << c.in;
}

TEST(Translate, SameBaseNameTwiceGetsNoAlias) {
  EXPECT_EQ(translate("select * from x.db, x.dbf", resolveName).sql, "select * from \"x.db\", \"x.dbf\"");
}

TEST(Translate, AnAliasedUseInsideASubqueryLeavesTheOuterTableItsName) {
  EXPECT_EQ(translate("update estudiantes set n = (select max(n) from estudiantes e2 where e2.g = estudiantes.g)",
                      resolveName)
                .sql,
            "update \"estudiantes.db\" AS \"estudiantes\" set n = (select max(n) from \"estudiantes.db\" e2 where e2.g = "
            "estudiantes.g)");
}

TEST(Translate, AnUpdateOfOneTableAlsoComesAsAScanOfItsNewValues) {
  const struct {
    const char* in;
    const char* scan;  // "" when the update needs SQLite's own two passes
    std::vector<std::string> columns;
  } cases[] = {
      {"update estudiantes set n = n + 1", "SELECT lsql_update_row(rowid, ( n + 1)) FROM \"estudiantes.db\" AS \"estudiantes\" ", {"n"}},
      {"UPDATE t SET a = a / 0, \"Nota Final\" = f(b, c) WHERE (x, y) = (1, 2) AND fnac = '1/2/2000'",
       "SELECT lsql_update_row(rowid, ( a / lsql_divisor(0)), ( f(b, c) )) FROM \"t.db\" AS \"t\" WHERE (x, y) = (1, 2) AND fnac = "
       "'1/2/2000'",
       {"a", "Nota Final"}},
      // another table in a subquery is only read
      {"update t set n = (select max(n) from g where g.k = t.k) where k in (select k from g)",
       "SELECT lsql_update_row(rowid, ( (select max(n) from \"g.db\" where g.k = t.k) )) FROM \"t.db\" AS \"t\" where k in "
       "(select k from \"g.db\")",
       {"n"}},
      // the table itself in a subquery reads rows the scan may have written
      {"update estudiantes set n = (select max(n) from estudiantes e2 where e2.g = estudiantes.g)", "", {}},
      {"update t set n = 1 where k = (select min(k) from t)", "", {}},
      {"update t set n = g.n from g where g.k = t.k", "", {}},
      {"update or replace t set n = 1", "", {}},
      // the function the scan form calls, called by the statement itself
      {"update t set n = (select lsql_update_row(rowid, 1) from g)", "", {}},
      {"update t set n = `LSQL_Update_Row`(1, 2)", "", {}},
      {"update t set (a, b) = (1, 2)", "", {}},
      {"select * from t", "", {}},
  };
  for (const auto& c : cases) {
    const auto scan = translate(c.in, resolveName).scan;
    ASSERT_EQ(scan.has_value(), *c.scan != '\0') << c.in;
    if (!scan) continue;
    EXPECT_EQ(scan->sql, c.scan) << c.in;
    EXPECT_EQ(scan->columns, c.columns) << c.in;
  }
}

TEST(Translate, AStatementMayStopRightAfterATypedColumnAndNot) {
  for (const char* cut : {"select * from t where subido not", "select * from t where fnac not", "select * from t where hora"}) {
    EXPECT_NO_THROW(translate(cut, resolveName)) << cut;
  }
}

TEST(Translate, RefusesWhatIsNotOneStatement) {
  for (const char* bad : {"select 1; select 2", "select 'abc", "select /* x", "select cast(a as blob) from g",
                          // FOR before the FROM that counts (the first is part of a word)
                          "select substring(nombre \xFF""from 2 for 3 from nombre) from estudiantes"}) {
    EXPECT_THROW(translate(bad, resolveName), EDBEngineError) << bad;
  }
}

TEST(FindParameter, FollowsTheQuotingRules) {
  const struct {
    const char* in;
    const char* param;
  } cases[] = {
      {"select * from t where h = 10:30", "30"},
      {"select * from t where a = :nombre", "nombre"},
      {"select * from t where a = '10:30'", ""},
      {"select * from t where a = \"x:y\"", ""},
      {"select * from t where a = `x:y`", ""},
      {"select a::text from t", ""},
      {"select * from t where a = ': '", ""},
      {"select ':' || :b from t", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(findParameter(c.in), c.param) << c.in;
}

}  // namespace
}  // namespace engine
