// Visual controls placed at fixed positions on a form's client area, each a
// thin wrapper over one Qt widget.
#pragma once

#include <QColor>
#include <QFont>
#include <QPointer>
#include <QWidget>
#include <QString>

#include "ui/components.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QProgressBar;
class QStatusBar;
class TForm;

// A font as the window description gives it: a face name and a character
// height in pixels. Faces this system lacks fall back to ones of similar
// metrics.
struct TFont {
  QString Name;
  int Height = 0;
};

// Named colours of the window description.
enum class TColor { clBtnFace, clWindow, clSilver };

enum class TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };

class TControl : public TComponent {
 public:
  ~TControl() override;

  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  void SetBounds(int left, int top, int width, int height);

  // Position in the form's Tab cycle; controls that take no focus keep it
  // but are passed over.
  int TabOrder() const { return tabOrder_; }
  void SetTabOrder(int order);
  bool TabStop() const;

  void SetFont(const TFont& font);
  void SetColor(TColor color);
  bool Visible() const;
  void SetVisible(bool visible);
  bool Focused() const;
  void SetFocus();

  TForm* Form() const { return form_; }
  QWidget* Widget() const { return widget_; }

 protected:
  // `widget` becomes a child of the form's client area.
  TControl(TForm* Owner, QWidget* widget);

 private:
  TForm* form_;
  QPointer<QWidget> widget_;
  int tabOrder_ = -1;
};

class TLabel : public TControl {
 public:
  explicit TLabel(TForm* Owner);
  QString Caption() const;
  void SetCaption(const QString& caption);
  // On (the default), the label takes the size of its caption.
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool autoSize);

 private:
  void fitToCaption();
  QLabel* label_;
  bool autoSize_ = true;
};

class TEdit : public TControl {
 public:
  explicit TEdit(TForm* Owner);
  QString Text() const;
  void SetText(const QString& text);

 private:
  QLineEdit* edit_;
};

class TMemo;

// The lines of a memo. The count leaves out the empty line after a final
// line break; a line added goes at the end, followed by a line break.
class TMemoLines {
 public:
  int Count() const;
  // Throws Exception when index is not below Count().
  QString Strings(int index) const;
  QString operator[](int index) const { return Strings(index); }
  // `line` may hold line breaks (CR LF, LF or CR): each starts a new line.
  void Add(const QString& line);
  void Clear();
  // The lines joined by CR LF; a final line break when the text has one.
  QString Text() const;
  void SetText(const QString& text);

 private:
  friend class TMemo;
  explicit TMemoLines(TMemo& memo) : memo_(memo) {}
  TMemo& memo_;
};

class TMemo : public TControl {
 public:
  explicit TMemo(TForm* Owner);

  TMemoLines Lines;

  void Clear() { Lines.Clear(); }
  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool wrap);
  TScrollStyle ScrollBars() const { return scrollBars_; }
  void SetScrollBars(TScrollStyle style);
  // Off: Enter is left to the form instead of breaking the line.
  bool WantReturns() const;
  void SetWantReturns(bool want);
  // Puts the cursor at the end of line `index` with the whole line selected,
  // scrolled into view and the memo focused; no effect past the last line.
  void SelectLine(int index);

  QPlainTextEdit* Editor() const { return editor_; }

 private:
  QPlainTextEdit* editor_;
  bool wordWrap_ = true;
  TScrollStyle scrollBars_ = TScrollStyle::ssNone;
};

class TButton : public TControl {
 public:
  explicit TButton(TForm* Owner);
  QString Caption() const;
  void SetCaption(const QString& caption);
  TNotifyEvent OnClick;
  // As a user's click: runs OnClick under the application's error handler.
  void Click();

 private:
  QPushButton* button_;
};

class TProgressBar : public TControl {
 public:
  explicit TProgressBar(TForm* Owner);
  int Min() const { return min_; }
  int Max() const { return max_; }
  // Changing the range keeps the position inside it.
  void SetMin(int value);
  void SetMax(int value);
  int Step() const { return step_; }
  void SetStep(int value) { step_ = value; }
  int Position() const { return position_; }
  // Clamped to the range.
  void SetPosition(int value);
  bool Smooth() const { return smooth_; }
  void SetSmooth(bool smooth) { smooth_ = smooth; }
  // Advances by Step; a step that would pass Max starts over at Min.
  void StepIt();

 private:
  void show();
  QProgressBar* bar_;
  int min_ = 0;
  int max_ = 100;
  int step_ = 10;
  int position_ = 0;
  bool smooth_ = false;
};

class TStatusBar : public TControl {
 public:
  explicit TStatusBar(TForm* Owner);
  QString SimpleText() const;
  void SetSimpleText(const QString& text);

 private:
  QStatusBar* bar_;
};

// The Qt font for a description font, with fallback faces.
QFont QtFont(const TFont& font);
QColor QtColor(TColor color);
