#include "ui/forms.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFile>
#include <QFontDatabase>
#include <QLibraryInfo>
#include <QTranslator>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <algorithm>

#include "sysutils/exception.h"

namespace {

// The window of a form; closing the main form ends the message loop.
class FormWindow : public QMainWindow {
 public:
  explicit FormWindow(TForm& form) : form_(form) {}

 protected:
  void closeEvent(QCloseEvent* event) override {
    QMainWindow::closeEvent(event);
    if (event->isAccepted() && Application->MainForm() == &form_) Application->Terminate();
  }

 private:
  TForm& form_;
};

// The window is designed in Tahoma and MS Sans Serif, which Linux lacks.
// Debian's fonts-wine carries metric-compatible faces of both names, outside
// the folders the system's font list covers; without them the stand-ins are
// wider and the editor shows a line less.
void addDesignFaces() {
#ifndef _WIN32
  for (const char* file : {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf",
                           "/usr/share/wine/fonts/ms_sans_serif.ttf"}) {
    if (QFile::exists(QString::fromLatin1(file))) QFontDatabase::addApplicationFont(QString::fromLatin1(file));
  }
#endif
}

// The window speaks Spanish; Qt's own texts (file dialogs, the buttons of
// boxes) come from its Spanish translation so that they match.
void installSpanishTranslation(QApplication& application) {
  auto* translator = new QTranslator(&application);
  if (translator->load(QStringLiteral("qtbase_es"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    QCoreApplication::installTranslator(translator);
  else
    delete translator;
}

}  // namespace

// ---- TForm

TForm::TForm(TComponent* Owner) : TComponent(Owner), window_(new FormWindow(*this)), client_(new QWidget) {
  window_->setCentralWidget(client_);
  client_->setAutoFillBackground(true);
}

TForm::~TForm() {
  // Controls hold widgets inside the window: they go first.
  DestroyComponents();
  delete window_;
}

QString TForm::Caption() const { return window_->windowTitle(); }
void TForm::SetCaption(const QString& caption) { window_->setWindowTitle(caption); }
int TForm::Left() const { return window_->x(); }
int TForm::Top() const { return window_->y(); }
void TForm::SetPosition(int left, int top) { window_->move(left, top); }
int TForm::ClientWidth() const { return client_->width(); }
int TForm::ClientHeight() const { return client_->height(); }

void TForm::SetClientSize(int width, int height) {
  const int menuHeight = window_->menuWidget() ? window_->menuWidget()->sizeHint().height() : 0;
  window_->resize(width, height + menuHeight);
  client_->resize(width, height);
}

void TForm::SetColor(TColor color) {
  QPalette palette = client_->palette();
  palette.setColor(QPalette::Window, QtColor(color));
  client_->setPalette(palette);
}

// The menu bar keeps the system's font, as menus do.
void TForm::SetFont(const TFont& font) { client_->setFont(QtFont(font)); }

void TForm::SetMenu(TMainMenu* menu) {
  menu_ = menu;
  const int width = client_->width();
  const int height = client_->height();
  for (int i = 0; i < menu->Count(); ++i) window_->menuBar()->addAction(menu->Items(i)->Action());
  SetClientSize(width, height);
}

void TForm::SetActiveControl(TControl* control) {
  activeControl_ = control;
  if (control && window_->isVisible()) control->SetFocus();
}

void TForm::Show() {
  window_->show();
  window_->raise();
  window_->activateWindow();
  TControl* first = activeControl_;
  if (!first) {
    for (int i = 0; i < ComponentCount(); ++i) {
      auto* control = dynamic_cast<TControl*>(Components(i));
      if (control && control->TabStop() && (!first || control->TabOrder() < first->TabOrder())) first = control;
    }
  }
  if (first) first->SetFocus();
}

void TForm::Close() { window_->close(); }
bool TForm::Visible() const { return window_->isVisible(); }

void TForm::UpdateTabOrder() {
  std::vector<TControl*> chain;
  for (int i = 0; i < ComponentCount(); ++i) {
    auto* control = dynamic_cast<TControl*>(Components(i));
    if (control && control->TabStop() && control->TabOrder() >= 0) chain.push_back(control);
  }
  std::stable_sort(chain.begin(), chain.end(),
                   [](const TControl* a, const TControl* b) { return a->TabOrder() < b->TabOrder(); });
  for (size_t i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1]->Widget(), chain[i]->Widget());
}

// ---- Menus

TMainMenu::TMainMenu(TForm* Owner) : TComponent(Owner), form_(Owner) {}

TMenuItem::TMenuItem(TMainMenu* Owner, const QString& caption)
    : TComponent(Owner), caption_(caption), submenu_(new QMenu(caption, Owner->Form()->Window())) {
  action_ = submenu_->menuAction();
  Owner->items_.push_back(this);
}

TMenuItem::TMenuItem(TMenuItem* parent, const QString& caption) : TComponent(parent), caption_(caption) {
  if (!parent->submenu_) throw Exception("Menu item " + parent->Caption().toStdString() + " takes no items");
  action_ = parent->submenu_->addAction(caption);
  QObject::connect(action_, &QAction::triggered, [this] { Click(); });
  parent->items_.push_back(this);
}

// Its entry goes with it: a later choice must not reach a released item.
TMenuItem::~TMenuItem() {
  DestroyComponents();
  if (submenu_) {
    delete submenu_.data();
  } else {
    delete action_.data();
  }
}

void TMenuItem::Click() {
  if (OnClick) Application->HandleEvent([this] { OnClick(this); });
}

// ---- TApplication

namespace {
TApplication theApplication;
}

TApplication* Application = &theApplication;

TApplication::TApplication() : TComponent(nullptr) {}

// Past main, Qt's own globals may be gone: an application Finalize did not
// release is left to the operating system.
TApplication::~TApplication() { (void)qtApplication_.release(); }

void TApplication::Finalize() {
  DestroyComponents();  // forms hold widgets: they go while Qt is still there
  mainForm_ = nullptr;
  qtApplication_.reset();
}

void TApplication::Initialize(int& argc, char** argv) {
  if (!QApplication::instance()) {
    qtApplication_ = std::make_unique<QApplication>(argc, argv);
    addDesignFaces();
    installSpanishTranslation(*qtApplication_);
  }
  // Only the main form's closing ends the program, not that of a box.
  QApplication::setQuitOnLastWindowClosed(false);
}

void TApplication::Run() {
  if (!mainForm_) return;
  mainForm_->Show();
  QApplication::exec();
}

void TApplication::ProcessMessages() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void TApplication::Terminate() { QCoreApplication::quit(); }

void TApplication::ShowException(const std::exception& error) {
  Dialogs().ShowError(Title(), QString::fromUtf8(error.what()));
}

void TApplication::HandleEvent(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    ShowException(error);
  }
}

QString TApplication::Title() const {
  if (!title_.isEmpty()) return title_;
  return QCoreApplication::instance() ? QCoreApplication::applicationName() : QString();
}

TDialogs* TApplication::SetDialogs(TDialogs* dialogs) {
  TDialogs* previous = dialogs_;
  dialogs_ = dialogs ? dialogs : &qtDialogs_;
  return previous == &qtDialogs_ ? nullptr : previous;
}

QWidget* TApplication::ActiveWindow() const {
  if (QWidget* active = QApplication::activeWindow()) return active;
  return mainForm_ ? mainForm_->Window() : nullptr;
}
