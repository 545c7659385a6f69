// The program's configuration: a "Key=Value" text file shipped beside the
// executable. Values are never logged or shown.
#pragma once

#include <QString>
#include <optional>

struct Settings {
  // The master password offered for protected Paradox tables; none when
  // the file or the key is missing or the value is empty.
  std::optional<QString> SessionPassword;
  // The code page of script files that carry no byte-order mark.
  QString AnsiCodePage = QStringLiteral("windows-1252");
};

// Reads `path`. A missing or unreadable file gives the defaults: the
// program starts without it. Blank lines and lines starting with '#' or ';'
// are ignored; keys and values are trimmed.
Settings ReadSettings(const QString& path);

// "tessaline.conf" in the executable's folder.
QString SettingsFileBesideProgram();
