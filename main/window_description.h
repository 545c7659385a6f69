// The main window as designed: the form, its controls, its menu and the
// initial script. TForm1 is built from these tables.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <span>

#include "ui/controls.h"

enum class ControlKind { Label, Edit, Memo, Button, ProgressBar, StatusBar };

struct Bounds {
  int left, top, width, height;
};

struct ControlDescription {
  const char* name;
  ControlKind kind;
  Bounds bounds;
  const char* caption = nullptr;
  int tabOrder = -1;  // -1: takes no part in the Tab cycle
  std::optional<TFont> font = std::nullopt;
  std::optional<TColor> color = std::nullopt;
  TScrollStyle scrollBars = TScrollStyle::ssNone;
  bool wordWrap = true;
  bool wantReturns = true;
};

struct FormDescription {
  const char* name;
  const char* caption;
  int left, top;  // on the screen
  int clientWidth, clientHeight;
  TColor color;
  TFont font;
};

struct MenuItemDescription {
  const char* name;
  const char* caption;
};

struct MenuDescription {
  const char* name;
  const char* caption;
  std::span<const MenuItemDescription> items;
};

extern const FormDescription kForm1;
// In creation order, which is also the order they are stacked in.
extern const std::span<const ControlDescription> kControls;
extern const char* const kMainMenuName;
extern const std::span<const MenuDescription> kMenus;
// The script Memo1 starts with, one entry per line.
QStringList InitialScript();
