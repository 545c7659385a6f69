#include "main/settings.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

namespace {

TEST(SettingsTest, ReadsKeysFromTheFile) {
  struct Case {
    QByteArray text;
    std::optional<QString> password;
    QString codePage;
    int blockSize = 0;
  };
  const Case cases[] = {
      {"SessionPassword=quenadoly\nAnsiCodePage=windows-1252\n", "quenadoly", "windows-1252"},
      {"# comment\r\n\r\n  SessionPassword = s3cr=t \r\nAnsiCodePage=ibm-850\r\n", "s3cr=t", "ibm-850"},
      {"AnsiCodePage=windows-1250\n", std::nullopt, "windows-1250"},
      {"SessionPassword=\n", std::nullopt, "windows-1252"},
      {"; SessionPassword=commented\nsessionpassword=wrongcase\n", std::nullopt, "windows-1252"},
      {"", std::nullopt, "windows-1252"},
      {"ParadoxBlockSize = 32768\n", std::nullopt, "windows-1252", 32768},
      {"ParadoxBlockSize=32K\n", std::nullopt, "windows-1252", -1},
  };
  QTemporaryDir temp;
  const QString path = temp.path() + "/tessaline.conf";
  for (const Case& c : cases) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(c.text);
    file.close();
    const Settings settings = ReadSettings(path);
    EXPECT_EQ(settings.SessionPassword, c.password) << c.text.toStdString();
    EXPECT_EQ(settings.AnsiCodePage, c.codePage) << c.text.toStdString();
    EXPECT_EQ(settings.ParadoxBlockSize, c.blockSize) << c.text.toStdString();
  }
}

TEST(SettingsTest, MissingFileGivesTheDefaults) {
  const Settings settings = ReadSettings("/nonexistent/tessaline.conf");
  EXPECT_FALSE(settings.SessionPassword);
  EXPECT_EQ(settings.AnsiCodePage, "windows-1252");
}

TEST(SettingsTest, ShippedFileHoldsThePasswordCodePageAndTheSchoolsTextForms) {
  const Settings settings = ReadSettings(TESSALINE_SOURCE_DIR "/main/tessaline.conf", QLocale::c());
  EXPECT_EQ(settings.SessionPassword, "quenadoly");
  EXPECT_EQ(settings.AnsiCodePage, "windows-1252");
  EXPECT_EQ(settings.DateFormat, "dd/MM/yyyy");
  EXPECT_EQ(settings.TimeFormat, "HH:mm:ss");
  EXPECT_EQ(settings.DecimalSeparator, ",");
}

// Each text form the file leaves out comes from the system locale, the
// short date always with a four-digit year and the long time without a zone.
TEST(SettingsTest, TextFormsTheFileLeavesOutComeFromTheSystemLocale) {
  struct Case {
    QByteArray text;
    QLocale system;
    QString date, time, separator;
  };
  const QLocale spain(QLocale::Spanish, QLocale::Spain), us(QLocale::English, QLocale::UnitedStates);
  const QLocale germany(QLocale::German, QLocale::Germany);
  const Case cases[] = {
      {"", spain, "d/M/yyyy", "H:mm:ss", ","},
      {"", us, "M/d/yyyy", "h:mm:ss AP", "."},
      {"", germany, "dd.MM.yyyy", "HH:mm:ss", ","},
      {"DecimalSeparator=.\n", spain, "d/M/yyyy", "H:mm:ss", "."},
      {"DateFormat=yyyy-MM-dd\nTimeFormat=hh:mm AP\n", spain, "yyyy-MM-dd", "hh:mm AP", ","},
      {"DateFormat=\n", us, "M/d/yyyy", "h:mm:ss AP", "."},
  };
  QTemporaryDir temp;
  const QString path = temp.path() + "/tessaline.conf";
  for (const Case& c : cases) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(c.text);
    file.close();
    const Settings settings = ReadSettings(path, c.system);
    const std::string trace = c.system.name().toStdString() + " " + c.text.toStdString();
    EXPECT_EQ(settings.DateFormat.toStdString(), c.date.toStdString()) << trace;
    EXPECT_EQ(settings.TimeFormat.toStdString(), c.time.toStdString()) << trace;
    EXPECT_EQ(settings.DecimalSeparator.toStdString(), c.separator.toStdString()) << trace;
  }
  EXPECT_EQ(ReadSettings("/nonexistent/tessaline.conf", spain).DateFormat, "d/M/yyyy");
}

}  // namespace
