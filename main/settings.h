// The program's configuration: a "Key=Value" text file shipped beside the
// executable. Values are never logged or shown.
#pragma once

#include <QLocale>
#include <QString>
#include <optional>

struct Settings {
  // The master password offered for protected Paradox tables; none when
  // the file or the key is missing or the value is empty.
  std::optional<QString> SessionPassword;
  // The code page of script files that carry no byte-order mark; where the
  // key is missing, the system's ANSI code page (windows-1252 where the
  // system has none to tell).
  QString AnsiCodePage = QStringLiteral("windows-1252");
  // How the listing writes dates, times and numbers (Qt date/time patterns,
  // e.g. "dd/MM/yyyy" and "HH:mm:ss"). Where a key is missing, the system
  // locale's short date (always with a four-digit year), long time (without
  // a time zone) and decimal separator.
  QString DateFormat;
  QString TimeFormat;
  QString DecimalSeparator;
  // Bytes of the data blocks of Paradox tables that CREATE TABLE makes; 0
  // the format's default (2048), -1 a value that is not a number.
  int ParadoxBlockSize = 0;
  // How the window's "Ejecutar" keeps what a script changes (script_pass.h):
  // ScriptTransaction=1 makes the script one step, all or nothing; DryRun=1
  // runs it and puts every table back (it wins over ScriptTransaction).
  // "1", "true" or "yes" turn them on.
  bool ScriptTransaction = false;
  bool DryRun = false;
};

// Reads `path`. A missing or unreadable file gives the defaults: the
// program starts without it. Blank lines and lines starting with '#' or ';'
// are ignored; keys and values are trimmed. `system` fills the text forms
// the file does not set.
Settings ReadSettings(const QString& path, const QLocale& system = QLocale::system());

// "tessaline.conf" in the executable's folder.
QString SettingsFileBesideProgram();
