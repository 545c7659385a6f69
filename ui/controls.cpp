#include "ui/controls.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>

#include "sysutils/exception.h"
#include "ui/forms.h"

namespace {

// Metric-compatible stand-ins for the faces of the window description.
QStringList fallbackFaces(const QString& face) {
  const QString lower = face.toLower();
  if (lower == QLatin1String("courier new")) {
    return {QStringLiteral("Liberation Mono"), QStringLiteral("Nimbus Mono PS"), QStringLiteral("DejaVu Sans Mono")};
  }
  return {QStringLiteral("Arial"), QStringLiteral("Liberation Sans"), QStringLiteral("Nimbus Sans"),
          QStringLiteral("DejaVu Sans")};
}

// A plain-text editor whose Enter can be left to the form.
class MemoEditor : public QPlainTextEdit {
 public:
  using QPlainTextEdit::QPlainTextEdit;
  bool wantReturns = true;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (!wantReturns && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
      event->ignore();
      return;
    }
    QPlainTextEdit::keyPressEvent(event);
  }
};

}  // namespace

QFont QtFont(const TFont& font) {
  QFont qfont;
  qfont.setFamilies(QStringList{font.Name} + fallbackFaces(font.Name));
  if (font.Name.compare(QLatin1String("Courier New"), Qt::CaseInsensitive) == 0) {
    qfont.setStyleHint(QFont::Monospace);
  }
  if (font.Height > 0) qfont.setPixelSize(font.Height);
  return qfont;
}

QColor QtColor(TColor color) {
  switch (color) {
    case TColor::clSilver:
      return QColor(0xC0, 0xC0, 0xC0);
    case TColor::clWindow:
      return QApplication::palette().color(QPalette::Base);
    case TColor::clBtnFace:
      break;
  }
  return QApplication::palette().color(QPalette::Button);
}

// ---- TControl

TControl::TControl(TForm* Owner, QWidget* widget) : TComponent(Owner), form_(Owner), widget_(widget) {
  widget_->setParent(Owner->ClientArea());
  widget_->show();
}

TControl::~TControl() {
  // The widget may have gone with its window already.
  delete widget_.data();
}

int TControl::Left() const { return widget_->x(); }
int TControl::Top() const { return widget_->y(); }
int TControl::Width() const { return widget_->width(); }
int TControl::Height() const { return widget_->height(); }

void TControl::SetBounds(int left, int top, int width, int height) { widget_->setGeometry(left, top, width, height); }

void TControl::SetTabOrder(int order) {
  tabOrder_ = order;
  form_->UpdateTabOrder();
}

bool TControl::TabStop() const { return (widget_->focusPolicy() & Qt::TabFocus) != 0; }

void TControl::SetFont(const TFont& font) { widget_->setFont(QtFont(font)); }

void TControl::SetColor(TColor color) {
  QPalette palette = widget_->palette();
  palette.setColor(QPalette::Base, QtColor(color));
  palette.setColor(QPalette::Window, QtColor(color));
  widget_->setPalette(palette);
}

bool TControl::Visible() const { return !widget_->isHidden(); }
void TControl::SetVisible(bool visible) { widget_->setVisible(visible); }
bool TControl::Focused() const { return widget_->hasFocus(); }
void TControl::SetFocus() { widget_->setFocus(Qt::OtherFocusReason); }

// ---- TLabel

TLabel::TLabel(TForm* Owner) : TControl(Owner, new QLabel), label_(static_cast<QLabel*>(Widget())) {
  label_->setFocusPolicy(Qt::NoFocus);
  label_->setTextFormat(Qt::PlainText);
  label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

QString TLabel::Caption() const { return label_->text(); }

void TLabel::SetCaption(const QString& caption) {
  label_->setText(caption);
  fitToCaption();
}

void TLabel::SetAutoSize(bool autoSize) {
  autoSize_ = autoSize;
  fitToCaption();
}

// Grows only: the described size is the one the original face gave, and a
// wider stand-in face must not cut the caption.
void TLabel::fitToCaption() {
  if (!autoSize_) return;
  const QSize hint = label_->sizeHint();
  label_->resize(std::max(label_->width(), hint.width()), std::max(label_->height(), hint.height()));
}

// ---- TEdit

TEdit::TEdit(TForm* Owner) : TControl(Owner, new QLineEdit), edit_(static_cast<QLineEdit*>(Widget())) {}

QString TEdit::Text() const { return edit_->text(); }
void TEdit::SetText(const QString& text) { edit_->setText(text); }

// ---- TMemo

TMemo::TMemo(TForm* Owner)
    : TControl(Owner, new MemoEditor), Lines(*this), editor_(static_cast<QPlainTextEdit*>(Widget())) {
  // Tab moves to the next control, as in every other field of the form.
  editor_->setTabChangesFocus(true);
  SetWordWrap(true);
  SetScrollBars(TScrollStyle::ssNone);
}

void TMemo::SetWordWrap(bool wrap) {
  wordWrap_ = wrap;
  editor_->setLineWrapMode(wrap ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
}

void TMemo::SetScrollBars(TScrollStyle style) {
  scrollBars_ = style;
  const bool horizontal = style == TScrollStyle::ssHorizontal || style == TScrollStyle::ssBoth;
  const bool vertical = style == TScrollStyle::ssVertical || style == TScrollStyle::ssBoth;
  editor_->setHorizontalScrollBarPolicy(horizontal ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  editor_->setVerticalScrollBarPolicy(vertical ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
}

bool TMemo::WantReturns() const { return static_cast<MemoEditor*>(editor_)->wantReturns; }
void TMemo::SetWantReturns(bool want) { static_cast<MemoEditor*>(editor_)->wantReturns = want; }

void TMemo::SelectLine(int index) {
  const QTextBlock block = editor_->document()->findBlockByNumber(index);
  if (!block.isValid()) return;
  QTextCursor cursor(block);
  cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
  editor_->setTextCursor(cursor);
  editor_->ensureCursorVisible();
  editor_->setFocus();
}

// ---- TMemoLines

namespace {

// One pass over the text: QString::replace of a pair by one character moves
// the rest of the text for every so many matches, which a long listing of
// many lines turns into quadratic time.
QString toLineFeeds(const QString& text) {
  QString plain;
  plain.reserve(text.size());
  const QChar* at = text.constData();
  const QChar* const end = at + text.size();
  while (at != end) {
    const QChar* run = at;
    while (at != end && *at != QLatin1Char('\r')) ++at;
    plain.append(run, at - run);
    if (at == end) break;
    plain.append(QLatin1Char('\n'));
    if (++at != end && *at == QLatin1Char('\n')) ++at;
  }
  return plain;
}

// Programmatic edits keep no undo history: a long pass appends a lot, and
// the history would hold all of it a second time.
template <class Edit>
void editWithoutUndo(QPlainTextEdit* editor, Edit edit) {
  QTextDocument* document = editor->document();
  document->setUndoRedoEnabled(false);
  edit(document);
  document->setUndoRedoEnabled(true);
}

}  // namespace

int TMemoLines::Count() const {
  const QTextDocument* document = memo_.Editor()->document();
  const int blocks = document->blockCount();
  return document->lastBlock().length() <= 1 ? blocks - 1 : blocks;  // length counts the separator
}

QString TMemoLines::Strings(int index) const {
  if (index < 0 || index >= Count()) {
    throw Exception("Line index out of bounds (" + std::to_string(index) + ") in " +
                    memo_.Name().toStdString());
  }
  return memo_.Editor()->document()->findBlockByNumber(index).text();
}

// The caret follows the added line, so a growing log or listing keeps its
// newest entry in view.
void TMemoLines::Add(const QString& line) {
  QPlainTextEdit* editor = memo_.Editor();
  editWithoutUndo(editor, [&](QTextDocument* document) {
    QTextCursor cursor(document);
    cursor.movePosition(QTextCursor::End);
    QString text = toLineFeeds(line) + QLatin1Char('\n');
    if (document->lastBlock().length() > 1) text.prepend(QLatin1Char('\n'));
    cursor.insertText(text);
    editor->setTextCursor(cursor);
  });
  editor->ensureCursorVisible();
}

void TMemoLines::Clear() {
  editWithoutUndo(memo_.Editor(), [](QTextDocument* document) { document->clear(); });
}

QString TMemoLines::Text() const {
  QString text = memo_.Editor()->toPlainText();
  text.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
  return text;
}

void TMemoLines::SetText(const QString& text) {
  editWithoutUndo(memo_.Editor(), [&](QTextDocument* document) { document->setPlainText(toLineFeeds(text)); });
}

// ---- TButton

TButton::TButton(TForm* Owner) : TControl(Owner, new QPushButton), button_(static_cast<QPushButton*>(Widget())) {
  // Enter presses the focused button, as Space does.
  button_->setAutoDefault(true);
  QObject::connect(button_, &QPushButton::clicked, [this] { Click(); });
}

QString TButton::Caption() const { return button_->text(); }
void TButton::SetCaption(const QString& caption) { button_->setText(caption); }

void TButton::Click() {
  if (OnClick) Application->HandleEvent([this] { OnClick(this); });
}

// ---- TProgressBar

TProgressBar::TProgressBar(TForm* Owner)
    : TControl(Owner, new QProgressBar), bar_(static_cast<QProgressBar*>(Widget())) {
  bar_->setFocusPolicy(Qt::NoFocus);
  bar_->setTextVisible(false);
  show();
}

void TProgressBar::SetMin(int value) {
  min_ = value;
  if (max_ < min_) max_ = min_;
  SetPosition(position_);
}

void TProgressBar::SetMax(int value) {
  max_ = value;
  if (min_ > max_) min_ = max_;
  SetPosition(position_);
}

void TProgressBar::SetPosition(int value) {
  position_ = std::clamp(value, min_, max_);
  show();
}

void TProgressBar::StepIt() {
  const long long next = static_cast<long long>(position_) + step_;
  position_ = next > max_ ? min_ : static_cast<int>(std::max<long long>(next, min_));
  show();
}

// An empty range would turn QProgressBar into a busy indicator; it stays an
// empty bar instead.
void TProgressBar::show() {
  if (max_ > min_) {
    bar_->setRange(min_, max_);
    bar_->setValue(position_);
  } else {
    bar_->setRange(0, 1);
    bar_->setValue(0);
  }
}

// ---- TStatusBar

TStatusBar::TStatusBar(TForm* Owner) : TControl(Owner, new QStatusBar), bar_(static_cast<QStatusBar*>(Widget())) {
  bar_->setFocusPolicy(Qt::NoFocus);
}

QString TStatusBar::SimpleText() const { return bar_->currentMessage(); }
void TStatusBar::SetSimpleText(const QString& text) { bar_->showMessage(text); }
