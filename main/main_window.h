// The main window: script editor, tables path, execution log, result
// listing and the commands that run the script.
#pragma once

#include <QString>
#include <functional>
#include <memory>

#include "engine/query.h"
#include "main/script_pass.h"
#include "main/settings.h"
#include "scriptfile/script_file.h"
#include "ui/forms.h"

class TForm1 : public TForm {
 public:
  // Where the constructor prepares the session.
  using Startup = SessionStartup;

  explicit TForm1(TComponent* Owner);
  TForm1(TComponent* Owner, const Startup& startup);
  ~TForm1() override;

  TLabel* Label1;
  TEdit* Edit1;
  TLabel* Label2;
  TMemo* Memo1;
  TButton* btnEjecutar;
  TButton* btnAbrir;
  TButton* btnLimpiar;
  TMemo* Memo2;
  TMemo* Memo3;
  TButton* btnSaveAsDBF;
  TButton* btnSaveAsDB;
  TProgressBar* ProgressBar1;
  TStatusBar* StatusBar1;
  TMainMenu* MainMenu1;
  TMenuItem* Archivo1;
  TMenuItem* Abrir1;
  TMenuItem* Guardar1;
  TMenuItem* Salir1;
  TOpenDialog* OpenDialog1;
  TSaveDialog* SaveDialog1;
  std::unique_ptr<TQuery> Query1;

  void btnEjecutarClick(TComponent* Sender);
  void btnAbrirClick(TComponent* Sender);
  void btnLimpiarClick(TComponent* Sender);
  void btnSaveAsDBClick(TComponent* Sender);
  void Abrir1Click(TComponent* Sender);
  void Guardar1Click(TComponent* Sender);
  void Salir1Click(TComponent* Sender);

  const QString& RutaTablas() const { return rutaTablas; }

 private:
  void buildFromDescription();
  void prepareSession(const Startup& startup);
  // Walks the script's statements, running each and then `afterStatement`
  // with its line number.
  void runScript(const std::function<void(int lineIndex)>& afterStatement,
                 ScriptScope scope = ScriptScope::EachStatement);
  // What "Ejecutar" keeps, as the settings say.
  ScriptScope executeScope() const;
  // A pass lets window messages run between its statements; a click that
  // would start a second pass inside it (running the script twice) or
  // replace the script it is reading is ignored meanwhile.
  bool passRunning_ = false;

  QString rutaTablas;
  Settings settings_;
  // Saving reuses the encoding of the last script loaded.
  ScriptEncoding scriptEncoding_ = ScriptEncoding::Ansi;
};

extern TForm1* Form1;
