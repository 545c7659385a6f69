#include "main/main_window.h"

#include <QFileInfo>

#include "main/script_pass.h"
#include "main/window_description.h"
#include "scriptfile/script_file.h"

TForm1* Form1 = nullptr;

namespace {

const QString kScriptFilter = QStringLiteral("SQL files (*.sql)|*.SQL|Any file (*.*)|*.*");

// Line `index` of the script as the passes see it; empty when the line has
// gone meanwhile.
QString readScriptLine(const TMemo& memo, int index) {
  if (index >= memo.Lines.Count()) return {};
  return memo.Lines[index];
}

template <class Control>
Control* findControl(TComponent& owner, const char* name) {
  auto* control = dynamic_cast<Control*>(owner.FindComponent(QString::fromLatin1(name)));
  if (!control) throw Exception(std::string("The window has no component ") + name);
  return control;
}

TControl* newControl(TForm& form, ControlKind kind) {
  switch (kind) {
    case ControlKind::Label: return new TLabel(&form);
    case ControlKind::Edit: return new TEdit(&form);
    case ControlKind::Memo: return new TMemo(&form);
    case ControlKind::Button: return new TButton(&form);
    case ControlKind::ProgressBar: return new TProgressBar(&form);
    case ControlKind::StatusBar: return new TStatusBar(&form);
  }
  throw Exception("Unknown control kind");
}

// Font and bounds come before the caption, which a label fits itself to.
void createControl(TForm& form, const ControlDescription& description) {
  TControl* control = newControl(form, description.kind);
  control->SetName(QString::fromLatin1(description.name));
  if (description.font) control->SetFont(*description.font);
  if (description.color) control->SetColor(*description.color);
  const Bounds& b = description.bounds;
  control->SetBounds(b.left, b.top, b.width, b.height);
  const QString caption = QString::fromUtf8(description.caption ? description.caption : "");
  if (auto* label = dynamic_cast<TLabel*>(control)) label->SetCaption(caption);
  if (auto* button = dynamic_cast<TButton*>(control)) button->SetCaption(caption);
  if (auto* memo = dynamic_cast<TMemo*>(control)) {
    memo->SetWordWrap(description.wordWrap);
    memo->SetScrollBars(description.scrollBars);
    memo->SetWantReturns(description.wantReturns);
  }
  if (description.tabOrder >= 0) control->SetTabOrder(description.tabOrder);
}

}  // namespace

TForm1::TForm1(TComponent* Owner) : TForm1(Owner, SessionStartup::Defaults()) {}

TForm1::TForm1(TComponent* Owner, const Startup& startup) : TForm(Owner), Query1(std::make_unique<TQuery>()) {
  buildFromDescription();
  rutaTablas.clear();
  prepareSession(startup);
}

// The controls' handlers refer to this window: they go before its members.
TForm1::~TForm1() { DestroyComponents(); }

void TForm1::buildFromDescription() {
  SetName(QString::fromLatin1(kForm1.name));
  SetCaption(QString::fromUtf8(kForm1.caption));
  SetColor(kForm1.color);
  SetFont(kForm1.font);
  SetPosition(kForm1.left, kForm1.top);
  SetClientSize(kForm1.clientWidth, kForm1.clientHeight);

  for (const ControlDescription& description : kControls) createControl(*this, description);

  auto* menu = new TMainMenu(this);
  menu->SetName(QString::fromLatin1(kMainMenuName));
  for (const MenuDescription& menuDescription : kMenus) {
    auto* top = new TMenuItem(menu, QString::fromUtf8(menuDescription.caption));
    top->SetName(QString::fromLatin1(menuDescription.name));
    for (const MenuItemDescription& item : menuDescription.items) {
      (new TMenuItem(top, QString::fromUtf8(item.caption)))->SetName(QString::fromLatin1(item.name));
    }
  }
  SetMenu(menu);

  OpenDialog1 = new TOpenDialog(this);
  OpenDialog1->SetName(QStringLiteral("OpenDialog1"));
  SaveDialog1 = new TSaveDialog(this);
  SaveDialog1->SetName(QStringLiteral("SaveDialog1"));

  Label1 = findControl<TLabel>(*this, "Label1");
  Edit1 = findControl<TEdit>(*this, "Edit1");
  Label2 = findControl<TLabel>(*this, "Label2");
  Memo1 = findControl<TMemo>(*this, "Memo1");
  btnEjecutar = findControl<TButton>(*this, "btnEjecutar");
  btnAbrir = findControl<TButton>(*this, "btnAbrir");
  btnLimpiar = findControl<TButton>(*this, "btnLimpiar");
  Memo2 = findControl<TMemo>(*this, "Memo2");
  Memo3 = findControl<TMemo>(*this, "Memo3");
  btnSaveAsDBF = findControl<TButton>(*this, "btnSaveAsDBF");
  btnSaveAsDB = findControl<TButton>(*this, "btnSaveAsDB");
  ProgressBar1 = findControl<TProgressBar>(*this, "ProgressBar1");
  StatusBar1 = findControl<TStatusBar>(*this, "StatusBar1");
  MainMenu1 = menu;
  Archivo1 = findControl<TMenuItem>(*menu, "Archivo1");
  Abrir1 = findControl<TMenuItem>(*Archivo1, "Abrir1");
  Guardar1 = findControl<TMenuItem>(*Archivo1, "Guardar1");
  Salir1 = findControl<TMenuItem>(*Archivo1, "Salir1");

  Memo1->Lines.SetText(InitialScript().join(QLatin1Char('\n')) + QLatin1Char('\n'));
  SetActiveControl(Memo1);

  btnEjecutar->OnClick = [this](TComponent* sender) { btnEjecutarClick(sender); };
  btnAbrir->OnClick = [this](TComponent* sender) { btnAbrirClick(sender); };
  btnLimpiar->OnClick = [this](TComponent* sender) { btnLimpiarClick(sender); };
  btnSaveAsDB->OnClick = [this](TComponent* sender) { btnSaveAsDBClick(sender); };
  Abrir1->OnClick = [this](TComponent* sender) { Abrir1Click(sender); };
  Guardar1->OnClick = [this](TComponent* sender) { Guardar1Click(sender); };
  Salir1->OnClick = [this](TComponent* sender) { Salir1Click(sender); };
}

void TForm1::prepareSession(const Startup& startup) { settings_ = PrepareSession(startup); }

// The line count and each line are read afresh: the user may edit the
// script while pending messages run between statements.
void TForm1::runScript(const std::function<void(int lineIndex)>& afterStatement, ScriptScope scope) {
  struct PassRunning {
    bool& flag;
    explicit PassRunning(bool& f) : flag(f) { flag = true; }
    ~PassRunning() { flag = false; }
  } passRunning{passRunning_};
  rutaTablas = Edit1->Text();
  ProgressBar1->SetMin(0);
  ProgressBar1->SetMax(Memo1->Lines.Count());
  ProgressBar1->SetStep(1);
  ProgressBar1->SetSmooth(true);
  // A query's tables stay locked while its rows may still be read; once the
  // pass is over (or stopped by a failure) nothing reads them, and an idle
  // window must not keep other programs from writing them.
  struct CloseWhenDone {
    TQuery& query;
    ~CloseWhenDone() { query.Close(); }
  } closeWhenDone{*Query1};
  const ScriptSource script{[this] { return Memo1->Lines.Count(); },
                            [this](int index) { return readScriptLine(*Memo1, index); }};
  RunScript(rutaTablas, *Query1, script, [&](int lineIndex) {
    afterStatement(lineIndex);
    ProgressBar1->StepIt();
    Application->ProcessMessages();
  }, [this](int lineIndex) { Memo1->SelectLine(lineIndex); }, scope);  // the user sees where the pass stopped
}

ScriptScope TForm1::executeScope() const {
  if (settings_.DryRun) return ScriptScope::DryRun;
  return settings_.ScriptTransaction ? ScriptScope::WholeScript : ScriptScope::EachStatement;
}

void TForm1::btnEjecutarClick(TComponent*) {
  if (passRunning_) return;
  const ScriptScope scope = executeScope();
  try {
    runScript([this, scope](int lineIndex) {
      const QString line = readScriptLine(*Memo1, lineIndex);
      Memo2->Lines.Add(scope == ScriptScope::DryRun ? ExecutedLogLine(line, Query1->RowsAffected())
                                                    : ExecutedLogLine(line));
    }, scope);
  } catch (...) {
    // The log's "Ok." lines were put back with the rest.
    if (scope != ScriptScope::EachStatement) Memo2->Lines.Add(ScriptPutBackNote());
    throw;
  }
  if (scope == ScriptScope::DryRun) Memo2->Lines.Add(DryRunNote());
  ShowMessage(RowsAffectedMessage(Query1->RowsAffected()));
}

// Each statement adds the whole listing so far as one entry of Memo3.
void TForm1::btnAbrirClick(TComponent*) {
  if (passRunning_) return;
  QString listing;
  runScript([&](int) {
    AppendListing(*Query1, listing);
    Memo3->Lines.Add(listing);
  });
  ShowMessage(QString::fromUtf8("Terminé"));
}

void TForm1::btnLimpiarClick(TComponent*) { Memo1->Clear(); }

void TForm1::btnSaveAsDBClick(TComponent*) { ShowMessage(QStringLiteral("Copiar y pegar en Calc y grabar como DBF")); }

void TForm1::Abrir1Click(TComponent*) {
  if (passRunning_) return;
  OpenDialog1->SetFilter(kScriptFilter);
  OpenDialog1->SetFilterIndex(1);
  if (!OpenDialog1->Execute()) return;
  const QString path = OpenDialog1->FileName();
  if (!QFileInfo::exists(path)) throw Exception("File does not exist.");
  const Script script = LoadScriptFile(path, settings_.AnsiCodePage);
  Memo1->Lines.SetText(script.text);
  scriptEncoding_ = script.encoding;
}

void TForm1::Guardar1Click(TComponent*) {
  SaveDialog1->SetFilter(kScriptFilter);
  SaveDialog1->SetFilterIndex(1);
  if (!SaveDialog1->Execute()) return;
  SaveScriptFile(SaveDialog1->FileName(), Memo1->Lines.Text(), scriptEncoding_, settings_.AnsiCodePage);
}

void TForm1::Salir1Click(TComponent*) { Close(); }
