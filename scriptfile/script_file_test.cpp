#include "scriptfile/script_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <filesystem>

#include "sysutils/exception.h"

namespace {

const QString kAnsi = QStringLiteral("windows-1252");

QByteArray bytes(const char* data, size_t size) { return QByteArray(data, static_cast<qsizetype>(size)); }
#define BYTES(literal) bytes(literal, sizeof(literal) - 1)

const char* encodingName(ScriptEncoding encoding) {
  switch (encoding) {
    case ScriptEncoding::Ansi: return "Ansi";
    case ScriptEncoding::Utf8: return "Utf8";
    case ScriptEncoding::Utf8Unmarked: return "Utf8Unmarked";
    case ScriptEncoding::Utf16LE: return "Utf16LE";
    case ScriptEncoding::Utf16BE: return "Utf16BE";
  }
  return "?";
}

TEST(DecodeScriptTest, FilesDecodeByTheirMark) {
  struct Case {
    const char* what;
    QByteArray file;
    QString text;
    ScriptEncoding encoding;
  };
  const Case cases[] = {
      {"empty", "", "", ScriptEncoding::Ansi},
      {"CR LF", BYTES("a\r\nb\r\n"), "a\nb\n", ScriptEncoding::Ansi},
      {"LF, no final break", BYTES("a\nb"), "a\nb", ScriptEncoding::Ansi},
      {"lone CR", BYTES("a\rb\r"), "a\nb\n", ScriptEncoding::Ansi},
      {"mixed, empty lines", BYTES("a\r\n\n\rb"), "a\n\n\nb", ScriptEncoding::Ansi},
      {"ANSI letters", BYTES("a\xF1o \x80\r\n"), QString::fromUtf8("año €\n"), ScriptEncoding::Ansi},
      {"UTF-8", BYTES("\xEF\xBB\xBF" "a\xC3\xB1o\r\n"), QString::fromUtf8("año\n"), ScriptEncoding::Utf8},
      {"UTF-8 mark alone", BYTES("\xEF\xBB\xBF"), "", ScriptEncoding::Utf8},
      {"UTF-8 without a mark", BYTES("update t set a='A\xC3\xB1o'\r\n"), QString::fromUtf8("update t set a='Año'\n"),
       ScriptEncoding::Utf8Unmarked},
      {"ANSI that starts a UTF-8 sequence", BYTES("a\xC3 b\r\n"), QString::fromUtf8("aÃ b\n"), ScriptEncoding::Ansi},
      {"valid UTF-8 then an ANSI letter", BYTES("\xC3\xB1 \xF1"), QString::fromUtf8("Ã± ñ"), ScriptEncoding::Ansi},
      {"ASCII only", BYTES("select 1\r\n"), "select 1\n", ScriptEncoding::Ansi},
      {"UTF-8 mark, bad bytes", BYTES("\xEF\xBB\xBF" "ok\r\n\xFF\xFE"), "", ScriptEncoding::Utf8},
      {"UTF-16 LE", BYTES("\xFF\xFE" "a\0\xF1\0\r\0\n\0"), QString::fromUtf8("añ\n"), ScriptEncoding::Utf16LE},
      {"UTF-16 BE", BYTES("\xFE\xFF\0a\0\r"), "a\n", ScriptEncoding::Utf16BE},
      {"UTF-16 mark alone", BYTES("\xFF\xFE"), "", ScriptEncoding::Utf16LE},
      {"not text at all", BYTES("\x89PNG\r\n\x1A\n\0\0\0\rIHDR"), QChar(0x2030) + QString("PNG\n") + QChar(0x1A) + "\n" +
                                                                    QString(3, QChar(0)) + "\nIHDR",
       ScriptEncoding::Ansi},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Script script = DecodeScript(c.file, kAnsi);
    EXPECT_EQ(script.text, c.text);
    EXPECT_EQ(encodingName(script.encoding), encodingName(c.encoding));
  }
}

TEST(EncodeScriptTest, TextsEncodeWithCrLfAndTheirMark) {
  struct Case {
    const char* what;
    QString text;
    ScriptEncoding encoding;
    QByteArray file;
  };
  const Case cases[] = {
      {"empty ANSI", "", ScriptEncoding::Ansi, ""},
      {"empty UTF-8 keeps its mark", "", ScriptEncoding::Utf8, BYTES("\xEF\xBB\xBF")},
      {"empty UTF-16 keeps its mark", "", ScriptEncoding::Utf16LE, BYTES("\xFF\xFE")},
      {"final break", "a\nb\n", ScriptEncoding::Ansi, BYTES("a\r\nb\r\n")},
      {"no final break", "a\r\nb", ScriptEncoding::Ansi, BYTES("a\r\nb")},
      {"ANSI letters", QString::fromUtf8("año €"), ScriptEncoding::Ansi, BYTES("a\xF1o \x80")},
      {"closest match", QString::fromUtf8("\uFF21\uFF01"), ScriptEncoding::Ansi, BYTES("A!")},
      {"no match", QString::fromUtf8("\u2713 \u0391"), ScriptEncoding::Ansi, BYTES("? ?")},
      {"UTF-8", QString::fromUtf8("ñ\n"), ScriptEncoding::Utf8, BYTES("\xEF\xBB\xBF\xC3\xB1\r\n")},
      {"UTF-8 without a mark", QString::fromUtf8("ñ\n"), ScriptEncoding::Utf8Unmarked, BYTES("\xC3\xB1\r\n")},
      {"UTF-16 LE", QString::fromUtf8("ñ\n"), ScriptEncoding::Utf16LE, BYTES("\xFF\xFE\xF1\0\r\0\n\0")},
      {"UTF-16 BE", "a\n", ScriptEncoding::Utf16BE, BYTES("\xFE\xFF\0a\0\r\0\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EncodeScript(c.text, c.encoding, kAnsi).toHex(' '), c.file.toHex(' '));
  }
}

TEST(EncodeScriptTest, UnknownCodePageNamesTheSetting) {
  try {
    EncodeScript("a", ScriptEncoding::Ansi, "no-such-page");
    FAIL() << "no error";
  } catch (const Exception& error) {
    EXPECT_STREQ(error.what(), "Unknown code page 'no-such-page' (AnsiCodePage in tessaline.conf)");
  }
}

class ScriptFileTest : public ::testing::Test {
 protected:
  QString path(const QString& name) const { return temp.path() + "/" + name; }
  QByteArray read(const QString& name) const {
    QFile file(path(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
  }
  void write(const QString& name, const QByteArray& content) const {
    QFile file(path(name));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
  }
  QStringList entries() const { return QDir(temp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System); }
  QTemporaryDir temp;
};

TEST_F(ScriptFileTest, SaveWritesANewFileWithTheUsualPermissions) {
  SaveScriptFile(path("script"), "delete from notas\n", ScriptEncoding::Utf8, kAnsi);
  EXPECT_EQ(read("script"), BYTES("\xEF\xBB\xBF" "delete from notas\r\n"));
  EXPECT_EQ(entries(), QStringList{"script"}) << "no temporary file stays, no extension is added";
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(std::filesystem::status(path("script").toStdString()).permissions(),
            static_cast<std::filesystem::perms>(0666 & ~mask));
}

TEST_F(ScriptFileTest, SaveNeverReplacesAnything) {
  write("old.sql", "keep");
  std::filesystem::create_symlink((temp.path() + "/nowhere").toStdString(), path("dangling.sql").toStdString());
  ASSERT_TRUE(QDir().mkdir(path("dir.sql")));
  for (const QString name : {"old.sql", "dangling.sql", "dir.sql"}) {
    SCOPED_TRACE(name.toStdString());
    try {
      SaveScriptFile(path(name), "x\n", ScriptEncoding::Ansi, kAnsi);
      ADD_FAILURE() << "no error";
    } catch (const Exception& error) {
      EXPECT_STREQ(error.what(), "File already exists. Cannot overwrite.");
    }
  }
  EXPECT_EQ(read("old.sql"), "keep");
  EXPECT_EQ(entries(), QStringList({"dangling.sql", "dir.sql", "old.sql"}));
}

TEST_F(ScriptFileTest, SaveIntoAMissingFolderNamesTheFile) {
  const QString target = path("missing/script.sql");
  try {
    SaveScriptFile(target, "x\n", ScriptEncoding::Ansi, kAnsi);
    FAIL() << "no error";
  } catch (const Exception& error) {
    EXPECT_NE(std::string(error.what()).find(target.toStdString()), std::string::npos) << error.what();
  }
  EXPECT_TRUE(entries().isEmpty());
}

TEST_F(ScriptFileTest, LoadReadsWhatSaveWrote) {
  const QString text = QString::fromUtf8("-- año\nupdate t set a='€'\n");
  for (ScriptEncoding encoding :
       {ScriptEncoding::Ansi, ScriptEncoding::Utf8, ScriptEncoding::Utf8Unmarked, ScriptEncoding::Utf16LE,
        ScriptEncoding::Utf16BE}) {
    SCOPED_TRACE(encodingName(encoding));
    const QString name = path(QString("s") + encodingName(encoding));
    SaveScriptFile(name, text, encoding, kAnsi);
    const Script script = LoadScriptFile(name, kAnsi);
    EXPECT_EQ(script.text, text);
    EXPECT_EQ(encodingName(script.encoding), encodingName(encoding));
  }
}

TEST_F(ScriptFileTest, LoadErrorsNameTheFile) {
  ASSERT_TRUE(QDir().mkdir(path("folder")));
  for (const QString name : {"absent.sql", "folder"}) {
    SCOPED_TRACE(name.toStdString());
    try {
      LoadScriptFile(path(name), kAnsi);
      ADD_FAILURE() << "no error";
    } catch (const Exception& error) {
      EXPECT_NE(std::string(error.what()).find(path(name).toStdString()), std::string::npos) << error.what();
    }
  }
}

}  // namespace
