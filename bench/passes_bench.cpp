// The two script passes of the main window over 2,000 statements, driven
// headless through the real window: how the log (Memo2) and the listing
// (Memo3) hold up as a long pass appends to them.
#include <benchmark/benchmark.h>

#include <QTemporaryDir>
#include <memory>

#include "formats/dbase/dbase_table.h"
#include "main/main_window.h"
#include "ui/recording_dialogs.h"

namespace {

constexpr int kStatements = 2000;

struct Fixture {
  WithApplication app;
  QTemporaryDir temp;
  RecordingDialogs dialogs;
  std::unique_ptr<TForm1> form;

  Fixture() {
    const storage::Column id{.name = "ID", .kind = storage::ColumnKind::Integer, .size = 6};
    const storage::Column name{.name = "NOMBRE", .kind = storage::ColumnKind::Text, .size = 20};
    const storage::Column count{.name = "N", .kind = storage::ColumnKind::Integer, .size = 8};
    const std::filesystem::path file = temp.path().toStdString() + "/t.dbf";
    dbase::createDbaseTable(file, {id, name, count}, "windows-1252");
    auto table = dbase::openDbaseTable(file, {});
    table->begin();
    for (int i = 0; i < 3; ++i) table->insert({storage::Value::integer(i), storage::Value::text("fila " + std::to_string(i)), storage::Value::integer(0)});
    table->commit();
    form = std::make_unique<TForm1>(nullptr, TForm1::Startup{temp.path() + "/ctl", temp.path() + "/none.conf"});
    form->Edit1->SetText(temp.path());
  }

  // N of row 1: how many updates reached the table.
  std::int64_t written() const {
    auto table = dbase::openDbaseTable(temp.path().toStdString() + "/t.dbf", {});
    auto cursor = table->scan();
    while (cursor->next())
      if (cursor->value(0).asInteger() == 1) return cursor->value(2).asInteger();
    return -1;
  }

  void script(const QString& statement) {
    QString text;
    for (int i = 0; i < kStatements; ++i) text += statement + QLatin1Char('\n');
    form->Memo1->Lines.SetText(text);
    form->Memo2->Lines.Clear();
    form->Memo3->Lines.Clear();
  }
};

// Each statement writes a new number and a new text into one row.
const QString kUpdate = QStringLiteral("update t set n = n + 1, nombre = 'fila ' || (n + 1) where id = 1");

// Execute pass: 2,000 updates, each logged in Memo2.
void ExecutePass2000Updates(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    state.PauseTiming();
    f.script(kUpdate);
    state.ResumeTiming();
    f.form->btnEjecutarClick(nullptr);
  }
  if (f.written() != kStatements * state.iterations()) state.SkipWithError("the updates did not all reach the table");
  state.counters["statements/s"] = benchmark::Counter(kStatements * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(ExecutePass2000Updates)->Unit(benchmark::kMillisecond)->Iterations(3);

// Listing pass: 2,000 executed statements. Each entry repeats the whole
// listing so far, so Memo3 ends with about two million lines.
void ListingPass2000Executed(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    state.PauseTiming();
    f.script(kUpdate);
    state.ResumeTiming();
    f.form->btnAbrirClick(nullptr);
  }
  if (f.written() != kStatements * state.iterations()) state.SkipWithError("the updates did not all reach the table");
  state.counters["statements/s"] = benchmark::Counter(kStatements * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(ListingPass2000Executed)->Unit(benchmark::kMillisecond)->Iterations(1);

// Listing pass: 200 selects of 3 rows; Memo3 ends with about 100,000 lines.
void ListingPass200Selects(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    state.PauseTiming();
    QString text;
    for (int i = 0; i < 200; ++i) text += QStringLiteral("select id, nombre from t\n");
    f.form->Memo1->Lines.SetText(text);
    f.form->Memo3->Lines.Clear();
    state.ResumeTiming();
    f.form->btnAbrirClick(nullptr);
  }
}
BENCHMARK(ListingPass200Selects)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
