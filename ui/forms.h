// Forms, their main menu, and the application object that runs them.
#pragma once

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "ui/components.h"
#include "ui/controls.h"
#include "ui/dialogs.h"

class QApplication;
class QMainWindow;
class QWidget;
class TMainMenu;

class TForm : public TComponent {
 public:
  explicit TForm(TComponent* Owner);
  ~TForm() override;

  QString Caption() const;
  void SetCaption(const QString& caption);
  // Screen position of the window's frame.
  int Left() const;
  int Top() const;
  void SetPosition(int left, int top);
  // Size of the client area, below the menu bar.
  int ClientWidth() const;
  int ClientHeight() const;
  void SetClientSize(int width, int height);
  void SetColor(TColor color);
  void SetFont(const TFont& font);

  TMainMenu* Menu() const { return menu_; }
  void SetMenu(TMainMenu* menu);

  // The control that takes focus when the window is shown.
  TControl* ActiveControl() const { return activeControl_; }
  void SetActiveControl(TControl* control);

  void Show();
  // Hides the window; closing the main form ends the message loop.
  void Close();
  bool Visible() const;

  // Re-chains the Tab cycle of this form's controls by their TabOrder.
  void UpdateTabOrder();

  QMainWindow* Window() const { return window_; }
  QWidget* ClientArea() const { return client_; }

 private:
  QMainWindow* window_;
  QWidget* client_;
  TMainMenu* menu_ = nullptr;
  TControl* activeControl_ = nullptr;
};

class TMenuItem : public TComponent {
 public:
  // A top-level menu of `menu`, or an item of `parent`.
  TMenuItem(TMainMenu* Owner, const QString& caption);
  TMenuItem(TMenuItem* parent, const QString& caption);
  ~TMenuItem() override;

  QString Caption() const { return caption_; }
  int Count() const { return static_cast<int>(items_.size()); }
  TMenuItem* Items(int index) const { return items_.at(index); }
  TNotifyEvent OnClick;
  // As a user's choice: runs OnClick under the application's error handler.
  void Click();

  QAction* Action() const { return action_; }

 private:
  QString caption_;
  std::vector<TMenuItem*> items_;
  QPointer<QMenu> submenu_;
  QPointer<QAction> action_;
};

class TMainMenu : public TComponent {
 public:
  explicit TMainMenu(TForm* Owner);
  int Count() const { return static_cast<int>(items_.size()); }
  TMenuItem* Items(int index) const { return items_.at(index); }
  TForm* Form() const { return form_; }

 private:
  friend class TMenuItem;
  TForm* form_;
  std::vector<TMenuItem*> items_;
};

class TApplication : public TComponent {
 public:
  TApplication();
  ~TApplication() override;

  // Creates the Qt application unless one exists already (as in tests).
  void Initialize(int& argc, char** argv);
  // Releases the forms and the Qt application while main is still running;
  // Qt cannot be torn down among the program's static objects.
  void Finalize();

  // Creates a form owned by the application; the first one becomes the
  // main form, shown by Run.
  template <class Form>
  void CreateForm(Form*& reference) {
    reference = new Form(this);
    if (!mainForm_) mainForm_ = reference;
  }
  TForm* MainForm() const { return mainForm_; }

  // Shows the main form and runs the message loop until it closes.
  void Run();
  // Lets pending window messages run, then returns.
  void ProcessMessages();
  // Ends the message loop.
  void Terminate();

  // The default handler: shows the error's message in an error box.
  void ShowException(const std::exception& error);
  // Runs an event handler; an error that leaves it goes to ShowException.
  void HandleEvent(const std::function<void()>& handler);

  QString Title() const;
  void SetTitle(const QString& title) { title_ = title; }

  // Every modal box and file dialog goes through this seam. Setting one
  // that the caller owns returns the one it replaces; null restores the
  // real boxes.
  TDialogs& Dialogs() const { return *dialogs_; }
  TDialogs* SetDialogs(TDialogs* dialogs);

  // The window that modal boxes belong to, when one is shown.
  QWidget* ActiveWindow() const;

 private:
  std::unique_ptr<QApplication> qtApplication_;
  TForm* mainForm_ = nullptr;
  QString title_;
  TQtDialogs qtDialogs_;
  TDialogs* dialogs_ = &qtDialogs_;
};

extern TApplication* Application;
