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
  };
  const Case cases[] = {
      {"SessionPassword=quenadoly\nAnsiCodePage=windows-1252\n", "quenadoly", "windows-1252"},
      {"# comment\r\n\r\n  SessionPassword = s3cr=t \r\nAnsiCodePage=ibm-850\r\n", "s3cr=t", "ibm-850"},
      {"AnsiCodePage=windows-1250\n", std::nullopt, "windows-1250"},
      {"SessionPassword=\n", std::nullopt, "windows-1252"},
      {"; SessionPassword=commented\nsessionpassword=wrongcase\n", std::nullopt, "windows-1252"},
      {"", std::nullopt, "windows-1252"},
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
  }
}

TEST(SettingsTest, MissingFileGivesTheDefaults) {
  const Settings settings = ReadSettings("/nonexistent/tessaline.conf");
  EXPECT_FALSE(settings.SessionPassword);
  EXPECT_EQ(settings.AnsiCodePage, "windows-1252");
}

TEST(SettingsTest, ShippedFileHoldsThePasswordAndCodePage) {
  const Settings settings = ReadSettings(TESSALINE_SOURCE_DIR "/main/tessaline.conf");
  EXPECT_EQ(settings.SessionPassword, "quenadoly");
  EXPECT_EQ(settings.AnsiCodePage, "windows-1252");
}

}  // namespace
