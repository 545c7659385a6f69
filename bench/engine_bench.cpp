// Statement throughput over generated tables of a million rows, beside the
// same work on a native SQLite table as the baseline.
//
//   make bench                      all of them
//   bench/run.sh build-bench Paradox  the benchmarks whose name holds Paradox
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/query.h"
#include "formats/dbase/dbase_table.h"
#include "formats/paradox/paradox_table.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRows = 1'000'000;

fs::path benchFolder() {
  static const fs::path folder = [] {
    fs::path f = fs::temp_directory_path() / "tessaline-bench";
    fs::create_directories(f);
    return f;
  }();
  return folder;
}

storage::Column column(const char* name, storage::ColumnKind kind, int size, int decimals = 0) {
  return {.name = name, .kind = kind, .size = size, .decimals = decimals};
}

// Row i of the generated student table: id, name, grade, group, mark, uploaded.
std::vector<storage::Value> studentRow(int i) {
  return {storage::Value::integer(i), storage::Value::text("Alumno número " + std::to_string(i)),
          storage::Value::integer(i % 13 - 1), storage::Value::text(std::string(1, static_cast<char>('A' + i % 4))),
          storage::Value::real((i % 500) / 100.0), storage::Value::integer(i % 2)};
}

void fill(storage::Table& table) {
  table.begin();
  for (int i = 0; i < kRows; ++i) table.insert(studentRow(i));
  table.commit();
}

// The students as a dBASE table.
const fs::path& dbaseTable() {
  static const fs::path file = [] {
    fs::path f = benchFolder() / "alumnos.dbf";
    fs::remove(f);
    dbase::createDbaseTable(f,
                            {column("ID", storage::ColumnKind::Integer, 8),
                             column("NOMBRE", storage::ColumnKind::Text, 30),
                             column("IGRADO", storage::ColumnKind::Integer, 4),
                             column("IGRUPO", storage::ColumnKind::Text, 2),
                             column("NOTA", storage::ColumnKind::Number, 6, 2),
                             column("SUBIDO", storage::ColumnKind::Logical, 1)},
                            "windows-1252");
    fill(*dbase::openDbaseTable(f, {}));
    return f;
  }();
  return file;
}

// The same students as a keyed Paradox table (key: ID), as schools keep them.
const fs::path& paradoxTable() {
  static const fs::path file = [] {
    fs::path f = benchFolder() / "alumnos.db";
    for (const char* family : {"alumnos.db", "alumnos.px"}) fs::remove(benchFolder() / family);
    storage::Column id = column("ID", storage::ColumnKind::Integer, 4);
    id.formatType = "I";
    storage::Column grade = column("IGRADO", storage::ColumnKind::Integer, 2);
    grade.formatType = "S";
    paradox::createParadoxTable(f,
                                {id, column("NOMBRE", storage::ColumnKind::Text, 30), grade,
                                 column("IGRUPO", storage::ColumnKind::Text, 2),
                                 column("NOTA", storage::ColumnKind::Number, 8),
                                 column("SUBIDO", storage::ColumnKind::Logical, 1)},
                                1);
    fill(*paradox::openParadoxTable(f, {}));
    return f;
  }();
  return file;
}

// A Visual FoxPro table of the same size (ID I, NOMBRE C(20), cp1252) with
// a structural index of two empty tags, ID and UPPER(nombre): the first
// write fills them.
void putLe(std::string& out, std::size_t at, std::uint64_t v, int bytes) {
  for (int b = 0; b < bytes; ++b) out[at + static_cast<std::size_t>(b)] = static_cast<char>(v >> (8 * b));
}

std::string cdxHeader(std::uint32_t root, int keyLength, int options, const std::string& key) {
  std::string h(1024, '\0');
  putLe(h, 0, root, 4);
  putLe(h, 12, static_cast<std::uint64_t>(keyLength), 2);
  h[14] = static_cast<char>(options);
  h[15] = 1;
  putLe(h, 504, key.size() + 1, 2);  // FOR clause: empty, after the key
  putLe(h, 506, 1, 2);
  putLe(h, 510, key.size() + 1, 2);
  h.replace(512, key.size(), key);
  return h;
}

// A root leaf of 4-byte entries: record (24 bits), duplicate and trailing counts (4 bits each).
std::string cdxLeaf(const std::vector<std::pair<std::string, std::uint32_t>>& entries, int keyLength) {
  std::string p(512, '\0');
  std::size_t end = 512, used = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& [key, record] = entries[i];
    putLe(p, 24 + 4 * i, record | static_cast<std::uint64_t>(keyLength - static_cast<int>(key.size())) << 28, 4);
    end -= key.size();
    p.replace(end, key.size(), key);
    used += 4 + key.size();
  }
  putLe(p, 0, 3, 2);
  putLe(p, 2, entries.size(), 2);
  putLe(p, 4, 0xFFFFFFFFu, 4);
  putLe(p, 8, 0xFFFFFFFFu, 4);
  putLe(p, 12, 488 - used, 2);
  putLe(p, 14, 0xFFFFFF, 4);
  p[18] = p[19] = 15;
  p[20] = 24;
  p[21] = p[22] = p[23] = 4;
  return p;
}

constexpr int kFoxRows = kRows;

const fs::path& foxproTable() {
  static const fs::path file = [] {
    fs::path f = benchFolder() / "alumnosvfp.dbf";
    const std::size_t headerLength = 32 + 2 * 32 + 1 + 263, recordLength = 1 + 4 + 20;
    std::string header(headerLength, '\0');
    header[0] = 0x30;
    header[1] = 126;
    header[2] = header[3] = 1;
    putLe(header, 4, kFoxRows, 4);
    putLe(header, 8, headerLength, 2);
    putLe(header, 10, recordLength, 2);
    header[28] = 0x01;  // structural .cdx
    header[29] = 0x03;  // cp1252
    header.replace(32, 2, "ID");
    header[32 + 11] = 'I';
    putLe(header, 32 + 12, 1, 4);
    header[32 + 16] = 4;
    header.replace(64, 6, "NOMBRE");
    header[64 + 11] = 'C';
    putLe(header, 64 + 12, 5, 4);
    header[64 + 16] = 20;
    header[96] = 0x0D;
    std::ofstream out(f, std::ios::binary | std::ios::trunc);
    out << header;
    std::string record(recordLength, ' ');
    for (int i = 0; i < kFoxRows; ++i) {
      putLe(record, 1, static_cast<std::uint32_t>(i), 4);
      std::string name = "Alumno " + std::to_string(static_cast<std::int64_t>(i) * 7919 % kFoxRows);
      name.resize(20, ' ');
      record.replace(5, 20, name);
      out << record;
    }
    out << '\x1A';
    out.close();
    std::ofstream cdx(fs::path(f).replace_extension(".cdx"), std::ios::binary | std::ios::trunc);
    cdx << cdxHeader(1024, 10, 0xE0, "") << cdxLeaf({{"ID", 1536}, {"NOMBRE", 3072}}, 10)
        << cdxHeader(2560, 4, 0x60, "id") << cdxLeaf({}, 4)
        << cdxHeader(4096, 20, 0x60, "UPPER(nombre)") << cdxLeaf({}, 20);
    cdx.close();
    auto table = dbase::openDbaseTable(f, {});  // fills the index
    table->begin();
    table->remove(kFoxRows);
    table->commit();
    return f;
  }();
  return file;
}

void run(TQuery& query, const std::string& statement, bool execute) {
  query.Close();
  query.SQL.Clear();
  query.SQL.Add(statement);
  query.SetDatabaseName(benchFolder().string());
  query.Prepare();
  execute ? query.ExecSQL() : query.Open();
}

void FullScan(benchmark::State& state, const fs::path& (*table)()) {
  const std::string name = table().filename().string();
  TQuery query;
  for (auto _ : state) {
    run(query, "select count(*) from " + name + " where igrado = 5 and igrupo = 'B'", false);
    benchmark::DoNotOptimize(query.Fields(0).AsString());
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(FullScan, Dbase, dbaseTable)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FullScan, Paradox, paradoxTable)->Unit(benchmark::kMillisecond);

// One row changed in a Visual FoxPro table: the statement scans for the row,
// then rewrites both tags of its structural index.
void FoxProScan(benchmark::State& state) {
  const std::string name = foxproTable().filename().string();
  TQuery query;
  for (auto _ : state) {
    run(query, "select count(*) from " + name + " where nombre = 'Alumno 77'", false);
    benchmark::DoNotOptimize(query.Fields(0).AsString());
  }
}
BENCHMARK(FoxProScan)->Unit(benchmark::kMillisecond);

void FoxProUpdateOneRowWithIndex(benchmark::State& state) {
  const std::string name = foxproTable().filename().string();
  TQuery query;
  int round = 0;
  for (auto _ : state) {
    run(query, "update " + name + " set nombre = 'Nuevo " + std::to_string(++round) + "' where id = " + std::to_string(kFoxRows / 2) + "", true);
    if (query.RowsAffected() != 1) state.SkipWithError("the row was not written");
  }
}
BENCHMARK(FoxProUpdateOneRowWithIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

// A lookup by ID in the Visual FoxPro table through its .cdx tag, and the
// same with the field hidden from the planner (a full scan).
void FoxProLookupById(benchmark::State& state) {
  const std::string name = foxproTable().filename().string();
  const bool throughIndex = state.range(0) != 0;
  TQuery query;
  // The first lookup checks the tag against every record: not what is measured.
  run(query, "select nombre from " + name + " where id = 1", false);
  int id = 0;
  for (auto _ : state) {
    id = (id + 7919) % (kFoxRows - 1);
    run(query, "select nombre from " + name + " where " + (throughIndex ? "" : "+") + "id = " + std::to_string(id), false);
    if (query.Eof()) state.SkipWithError("id not found");
  }
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(FoxProLookupById)->ArgName("index")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// Decodes the text of every row: a LIKE on the name.
void TextScan(benchmark::State& state, const fs::path& (*table)()) {
  const std::string name = table().filename().string();
  TQuery query;
  for (auto _ : state) {
    run(query, "select count(*) from " + name + " where nombre like '%77%'", false);
    benchmark::DoNotOptimize(query.Fields(0).AsString());
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(TextScan, Dbase, dbaseTable)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(TextScan, Paradox, paradoxTable)->Unit(benchmark::kMillisecond);

// Every row gets a new value each time: a logical, a number, a text.
void UpdateEveryRow(benchmark::State& state, const fs::path& (*table)(), const char* assignment) {
  const std::string name = table().filename().string();
  TQuery query;
  for (auto _ : state) {
    run(query, "update " + name + " set " + assignment, true);
    if (query.RowsAffected() != kRows) state.SkipWithError("not every row was written");
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}
constexpr const char* kFlip = "subido = not subido";
constexpr const char* kAdd = "nota = nota + 1";
constexpr const char* kRotateText = "nombre = substr(nombre, 2) || substr(nombre, 1, 1)";
BENCHMARK_CAPTURE(UpdateEveryRow, DbaseLogical, dbaseTable, kFlip)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(UpdateEveryRow, DbaseNumber, dbaseTable, kAdd)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(UpdateEveryRow, DbaseText, dbaseTable, kRotateText)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(UpdateEveryRow, ParadoxLogical, paradoxTable, kFlip)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(UpdateEveryRow, ParadoxNumber, paradoxTable, kAdd)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(UpdateEveryRow, ParadoxText, paradoxTable, kRotateText)->Unit(benchmark::kMillisecond)->Iterations(2);

void ParadoxPointLookup(benchmark::State& state) {
  paradoxTable();
  TQuery query;
  int id = 0;
  for (auto _ : state) {
    id = (id + 7919) % kRows;
    run(query, "select nombre from alumnos.db where id = " + std::to_string(id), false);
    if (query.Eof()) state.SkipWithError("key not found");
  }
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(ParadoxPointLookup)->Unit(benchmark::kMicrosecond);

// The dBASE students with a production index tag on NOMBRE: a lookup by
// name through the tag, and the same with the field hidden from the planner
// (a full scan).
const fs::path& indexedDbaseTable() {
  static const fs::path file = [] {
    fs::path f = benchFolder() / "indexado.dbf";
    for (const char* family : {"indexado.dbf", "indexado.mdx"}) fs::remove(benchFolder() / family);
    fs::copy_file(dbaseTable(), f);
    dbase::createDbaseIndex(f, {.name = "NOMBRE", .columns = {"NOMBRE"}}, {});
    return f;
  }();
  return file;
}

void DbaseLookupByName(benchmark::State& state) {
  indexedDbaseTable();
  const bool throughIndex = state.range(0) != 0;
  TQuery query;
  // The first lookup checks the tag against every record (the index was
  // written by another table object): not what is measured.
  run(query, "select id from indexado.dbf where nombre = 'Alumno número 1'", false);
  int id = 0;
  for (auto _ : state) {
    id = (id + 7919) % kRows;
    run(query, std::string("select id from indexado.dbf where ") + (throughIndex ? "" : "+") +
                   "nombre = 'Alumno número " + std::to_string(id) + "'",
        false);
    if (query.Eof()) state.SkipWithError("name not found");
  }
  state.counters["lookups/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(DbaseLookupByName)->ArgName("index")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// A keyed Paradox table of 33,000 data blocks (one 1 KB record in each), past
// the 32,767 a signed block number holds.
const fs::path& manyBlocksTable() {
  static const fs::path file = [] {
    fs::path f = benchFolder() / "bloques.db";
    for (const char* family : {"bloques.db", "bloques.px"}) fs::remove(benchFolder() / family);
    std::vector<storage::Column> columns{column("ID", storage::ColumnKind::Integer, 4)};
    columns[0].formatType = "I";
    for (const char* name : {"A", "B", "C", "D"}) columns.push_back(column(name, storage::ColumnKind::Text, 255));
    paradox::createParadoxTable(f, columns, 1);
    auto table = paradox::openParadoxTable(f, {});
    table->begin();
    for (int i = 0; i < 33'000; ++i)
      table->insert({storage::Value::integer(2 * i), storage::Value::text("fila"), {}, {}, {}});
    table->commit();
    return f;
  }();
  return file;
}

// 400 inserts between existing keys, each checked against the table's keys
// through the primary index; at the start (arg 0) or the end (arg 1) of the
// table. Rolled back, so every iteration sees the same table.
void ParadoxInsertManyBlocks(benchmark::State& state) {
  auto table = paradox::openParadoxTable(manyBlocksTable(), {});
  const int first = state.range(0) ? 2 * (33'000 - 400) + 1 : 1;
  for (auto _ : state) {
    table->begin();
    for (int i = 0; i < 400; ++i) table->insert({storage::Value::integer(first + 2 * i), storage::Value::text("nueva"), {}, {}, {}});
    table->rollback();
  }
  state.counters["inserts/s"] = benchmark::Counter(400.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(ParadoxInsertManyBlocks)->ArgName("atEnd")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The students with even IDs only, `rows` of them, as a keyed Paradox table
// of its own: single rows can go between any two.
fs::path keyedStudents(int rows) {
  static std::map<int, fs::path> made;
  if (auto it = made.find(rows); it != made.end()) return it->second;
  const std::string name = "claves" + std::to_string(rows);
  fs::path f = benchFolder() / (name + ".db");
  for (const char* ext : {".db", ".px"}) fs::remove(benchFolder() / (name + ext));
  storage::Column id = column("ID", storage::ColumnKind::Integer, 4);
  id.formatType = "I";
  paradox::createParadoxTable(f, {id, column("NOMBRE", storage::ColumnKind::Text, 30),
                                  column("NOTA", storage::ColumnKind::Number, 8)}, 1);
  auto table = paradox::openParadoxTable(f, {});
  table->begin();
  for (int i = 0; i < rows; ++i)
    table->insert({storage::Value::integer(2 * i), storage::Value::text("Alumno " + std::to_string(i)),
                   storage::Value::real(i % 10)});
  table->commit();
  return made[rows] = f;
}

// 1,000 single-row INSERT statements by key (arg op 0), or 1,000 DELETEs by
// key (op 1), spread over a keyed table of `rows` rows; each statement opens
// the table and commits on its own, as a script runs them. The other half
// (deleting what was inserted, or putting back what was deleted) runs
// untimed, so every iteration sees the same table.
void ParadoxSingleRowStatements(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const bool deletes = state.range(1) == 1;
  const std::string table = keyedStudents(rows).filename().string();
  TQuery query;
  auto insertAll = [&] {
    for (int i = 0; i < 1000; ++i) {
      const int id = 2 * (i * (rows / 1000)) + (deletes ? 0 : 1);
      run(query, "insert into " + table + " (id, nombre, nota) values (" + std::to_string(id) + ", 'Nuevo', 1)", true);
    }
  };
  auto deleteAll = [&] {
    for (int i = 0; i < 1000; ++i) {
      const int id = 2 * (i * (rows / 1000)) + (deletes ? 0 : 1);
      run(query, "delete from " + table + " where id = " + std::to_string(id), true);
    }
  };
  for (auto _ : state) {
    if (deletes) {
      deleteAll();
      state.PauseTiming();
      insertAll();
      state.ResumeTiming();
    } else {
      insertAll();
      state.PauseTiming();
      deleteAll();
      state.ResumeTiming();
    }
  }
  state.counters["statements/s"] = benchmark::Counter(1000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(ParadoxSingleRowStatements)
    ->ArgNames({"rows", "op"})
    ->ArgsProduct({{100'000, 1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// An equality join on fields that are no key, then GROUP BY: 100,000 orders
// against 1,000 students times `scale`. Its cost should grow with the rows,
// not with their product.
void JoinGroupBy(benchmark::State& state) {
  const int scale = static_cast<int>(state.range(0));
  const int students = 1'000 * scale, orders = 100'000 * scale;
  const std::string suffix = std::to_string(scale);
  const fs::path studentFile = benchFolder() / ("jalumnos" + suffix + ".dbf");
  const fs::path orderFile = benchFolder() / ("jpedidos" + suffix + ".dbf");
  for (const auto& f : {studentFile, orderFile}) fs::remove(f);
  dbase::createDbaseTable(studentFile,
                          {column("CODIGO", storage::ColumnKind::Integer, 8), column("IGRUPO", storage::ColumnKind::Text, 2)},
                          "windows-1252");
  dbase::createDbaseTable(orderFile,
                          {column("ALUMNO", storage::ColumnKind::Integer, 8), column("IMPORTE", storage::ColumnKind::Number, 8, 2)},
                          "windows-1252");
  {
    auto table = dbase::openDbaseTable(studentFile, {});
    table->begin();
    for (int i = 0; i < students; ++i)
      table->insert({storage::Value::integer(i), storage::Value::text(std::string(1, static_cast<char>('A' + i % 7)))});
    table->commit();
    table = dbase::openDbaseTable(orderFile, {});
    table->begin();
    for (int i = 0; i < orders; ++i)
      table->insert({storage::Value::integer((i * 7919) % students), storage::Value::real((i % 1000) / 10.0)});
    table->commit();
  }
  TQuery query;
  for (auto _ : state) {
    run(query,
        "select a.igrupo, count(*), sum(p.importe) from " + orderFile.filename().string() + " p join " +
            studentFile.filename().string() + " a on p.alumno = a.codigo group by a.igrupo",
        false);
    if (query.Eof()) state.SkipWithError("no rows");
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(orders + students) * state.iterations(),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(JoinGroupBy)->ArgName("scale")->Arg(1)->Arg(2)->Arg(10)->Unit(benchmark::kMillisecond);

// 20,000 rows whose memos (2 KB each, a 40 MB .dbt) lost their end marks:
// each memo read must stop where the next one starts, not at the file's end.
const fs::path& unmarkedMemoTable() {
  static const fs::path file = [] {
    fs::path f = benchFolder() / "memos.dbf";
    for (const char* family : {"memos.dbf", "memos.dbt"}) fs::remove(benchFolder() / family);
    dbase::createDbaseTable(f, {column("ID", storage::ColumnKind::Integer, 8), column("OBS", storage::ColumnKind::Memo, 10)},
                            "windows-1252");
    auto table = dbase::openDbaseTable(f, {});
    table->begin();
    for (int i = 0; i < 20'000; ++i)
      table->insert({storage::Value::integer(i), storage::Value::text(std::string(2000, static_cast<char>('a' + i % 26)))});
    table->commit();
    table.reset();
    const fs::path memo = benchFolder() / "memos.dbt";
    std::FILE* out = std::fopen(memo.c_str(), "r+b");
    std::vector<char> block(512);
    for (long offset = 0; std::fseek(out, offset, SEEK_SET) == 0 && std::fread(block.data(), 1, block.size(), out) == block.size();
         offset += 512) {
      for (std::size_t i = 0; i + 1 < block.size(); ++i)
        if (block[i] == 0x1A && block[i + 1] == 0x1A) block[i] = block[i + 1] = ' ';
      std::fseek(out, offset, SEEK_SET);
      std::fwrite(block.data(), 1, block.size(), out);
    }
    std::fclose(out);
    return f;
  }();
  return file;
}

void ReadUnmarkedMemos(benchmark::State& state) {
  unmarkedMemoTable();
  TQuery query;
  for (auto _ : state) {
    run(query, "select max(length(obs)) from memos.dbf", false);
    benchmark::DoNotOptimize(query.Fields(0).AsString());
  }
  state.counters["memos/s"] = benchmark::Counter(20'000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(ReadUnmarkedMemos)->Unit(benchmark::kMillisecond);

// The baseline: the same table and statements in SQLite's own storage, in memory.
struct NativeTable {
  sqlite3* db = nullptr;
  NativeTable() {
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db,
                 "create table alumnos(id integer, nombre text, igrado integer, igrupo text, nota real, subido integer);"
                 "with recursive n(i) as (select 0 union all select i + 1 from n where i < 999999) "
                 "insert into alumnos select i, 'Alumno número ' || i, i % 13 - 1, char(65 + i % 4), (i % 500) / 100.0, i % 2 "
                 "from n;",
                 nullptr, nullptr, nullptr);
  }
  ~NativeTable() { sqlite3_close(db); }
};

void NativeSqliteFullScan(benchmark::State& state) {
  static NativeTable native;
  for (auto _ : state) {
    sqlite3_exec(native.db, "select count(*) from alumnos where igrado = 5 and igrupo = 'B'", nullptr, nullptr, nullptr);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(NativeSqliteFullScan)->Unit(benchmark::kMillisecond);

void NativeSqliteUpdateEveryRow(benchmark::State& state) {
  static NativeTable native;
  for (auto _ : state) {
    sqlite3_exec(native.db, "update alumnos set subido = not subido", nullptr, nullptr, nullptr);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(kRows) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(NativeSqliteUpdateEveryRow)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
