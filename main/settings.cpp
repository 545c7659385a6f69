#include "main/settings.h"

#include <QCoreApplication>
#include <QFile>

Settings ReadSettings(const QString& path) {
  Settings settings;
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
    }
  }
  return settings;
}

QString SettingsFileBesideProgram() {
  return QCoreApplication::applicationDirPath() + QLatin1String("/tessaline.conf");
}
