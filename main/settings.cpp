#include "main/settings.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Runs of `letter` outside quoted text, as (start, length), last first so
// that changing one leaves the others where they are.
QList<std::pair<qsizetype, qsizetype>> runsFromTheEnd(const QString& pattern, QChar letter) {
  QList<std::pair<qsizetype, qsizetype>> runs;
  bool quoted = false;
  for (qsizetype i = 0; i < pattern.size();) {
    if (pattern[i] == QLatin1Char('\'')) quoted = !quoted;
    if (quoted || pattern[i] != letter) {
      ++i;
      continue;
    }
    qsizetype end = i;
    while (end < pattern.size() && pattern[end] == letter) ++end;
    runs.prepend({i, end - i});
    i = end;
  }
  return runs;
}

// The locale's short date with the year written in full: a two-digit year
// would be misread by the spreadsheet the listing is pasted into.
QString shortDateWithFullYear(const QLocale& locale) {
  QString pattern = locale.dateFormat(QLocale::ShortFormat);
  for (const auto& [at, n] : runsFromTheEnd(pattern, QLatin1Char('y'))) pattern.replace(at, n, QStringLiteral("yyyy"));
  return pattern;
}

// The locale's long time without its time zone (values carry none), with
// plain spaces (recent locale data puts a narrow no-break space before AM/PM).
QString longTimeWithoutZone(const QLocale& locale) {
  QString pattern = locale.timeFormat(QLocale::LongFormat);
  for (const auto& [at, n] : runsFromTheEnd(pattern, QLatin1Char('t'))) pattern.remove(at, n);
  pattern.remove(QRegularExpression(QStringLiteral("\\(\\s*\\)")));  // Spanish writes the zone as "(t)"
  pattern.replace(QChar(0x202F), QLatin1Char(' ')).replace(QChar(0x00A0), QLatin1Char(' '));
  return pattern.simplified();
}

// The code page scripts without a byte-order mark are read in when the file
// does not say: on Windows the system's ANSI code page, the one the editors
// of the users' scripts save in. It is asked of the locale rather than of
// GetACP, which answers UTF-8 in a program whose manifest makes that its
// own code page.
QString systemAnsiCodePage() {
#ifdef _WIN32
  DWORD codePage = 0;
  if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
                     reinterpret_cast<LPWSTR>(&codePage), sizeof codePage / sizeof(wchar_t)) > 0 &&
      codePage != 0 && codePage != CP_UTF8) {
    // ICU knows the Windows code pages as "windows-125x" and the rest as "cpNNN".
    if (codePage == 874 || (codePage >= 1250 && codePage <= 1258))
      return QStringLiteral("windows-%1").arg(codePage);
    return QStringLiteral("cp%1").arg(codePage);
  }
#endif
  return QStringLiteral("windows-1252");
}

}  // namespace

namespace {

bool isOn(const QString& value) {
  return value == QLatin1String("1") || value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ||
         value.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0;
}

}  // namespace

Settings ReadSettings(const QString& path, const QLocale& system) {
  Settings settings;
  settings.AnsiCodePage = systemAnsiCodePage();
  settings.DateFormat = shortDateWithFullYear(system);
  settings.TimeFormat = longTimeWithoutZone(system);
  settings.DecimalSeparator = system.decimalPoint();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return settings;
  const QString text = QString::fromUtf8(file.readAll());
  for (const QString& rawLine : text.split(QLatin1Char('\n'))) {
    const QString line = rawLine.trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';'))) continue;
    const qsizetype equals = line.indexOf(QLatin1Char('='));
    if (equals <= 0) continue;
    const QString key = line.left(equals).trimmed();
    const QString value = line.mid(equals + 1).trimmed();
    if (key == QLatin1String("SessionPassword")) {
      settings.SessionPassword = value.isEmpty() ? std::nullopt : std::optional<QString>(value);
    } else if (key == QLatin1String("AnsiCodePage") && !value.isEmpty()) {
      settings.AnsiCodePage = value;
    } else if (key == QLatin1String("DateFormat") && !value.isEmpty()) {
      settings.DateFormat = value;
    } else if (key == QLatin1String("TimeFormat") && !value.isEmpty()) {
      settings.TimeFormat = value;
    } else if (key == QLatin1String("DecimalSeparator") && !value.isEmpty()) {
      settings.DecimalSeparator = value;
    } else if (key == QLatin1String("ParadoxBlockSize") && !value.isEmpty()) {
      bool number = false;
      settings.ParadoxBlockSize = value.toInt(&number);
      if (!number) settings.ParadoxBlockSize = -1;
    } else if (key == QLatin1String("ScriptTransaction")) {
      settings.ScriptTransaction = isOn(value);
    } else if (key == QLatin1String("DryRun")) {
      settings.DryRun = isOn(value);
    }
  }
  return settings;
}

QString SettingsFileBesideProgram() {
  return QCoreApplication::applicationDirPath() + QLatin1String("/tessaline.conf");
}
