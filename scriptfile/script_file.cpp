#include "scriptfile/script_file.h"

#include <unicode/ucnv.h>

#include <QFile>
#include <QStringDecoder>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "storage/os_file.h"
#include "sysutils/exception.h"

namespace {

const QByteArray kUtf8Mark("\xEF\xBB\xBF", 3);
const QByteArray kUtf16LEMark("\xFF\xFE", 2);
const QByteArray kUtf16BEMark("\xFE\xFF", 2);

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

Converter openCodePage(const QString& name) {
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(name.toUtf8().constData(), &status));
  if (U_FAILURE(status)) {
    throw Exception("Unknown code page '" + name.toStdString() + "' (AnsiCodePage in tessaline.conf)");
  }
  return converter;
}

QString decodeAnsi(const QByteArray& bytes, const QString& codePage) {
  Converter converter = openCodePage(codePage);
  QString text(bytes.size() * 2 + 1, Qt::Uninitialized);
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = ucnv_toUChars(converter.get(), reinterpret_cast<UChar*>(text.data()),
                                       static_cast<int32_t>(text.size()), bytes.constData(),
                                       static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) throw Exception("Cannot read the script in code page " + codePage.toStdString());
  text.truncate(length);
  return text;
}

QByteArray encodeAnsi(const QString& text, const QString& codePage) {
  Converter converter = openCodePage(codePage);
  // Best-fit mappings first; what has none becomes '?', as in a text file a
  // control character such as SUB would not be read back as the user meant.
  ucnv_setFallback(converter.get(), true);
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setSubstChars(converter.get(), "?", 1, &status);
  QByteArray bytes(text.size() * ucnv_getMaxCharSize(converter.get()) + 1, Qt::Uninitialized);
  status = U_ZERO_ERROR;
  const int32_t length =
      ucnv_fromUChars(converter.get(), bytes.data(), static_cast<int32_t>(bytes.size()),
                      reinterpret_cast<const UChar*>(text.constData()), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) throw Exception("Cannot write the script in code page " + codePage.toStdString());
  bytes.truncate(length);
  return bytes;
}

QString toLineFeeds(QString text) {
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return text;
}

// Text of a single-byte ANSI code page practically never forms valid UTF-8
// sequences beyond ASCII (an accented letter there is one byte of 0x80 or
// more, which UTF-8 only allows inside a sequence), so bytes that do are
// taken for UTF-8. Pure ASCII reads the same either way.
bool looksLikeUtf8(const QByteArray& bytes) {
  bool beyondAscii = false;
  for (const char c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80) {
      beyondAscii = true;
      break;
    }
  if (!beyondAscii) return false;
  QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  const QString text = decoder.decode(bytes);  // the conversion runs here
  return !decoder.hasError();
}

}  // namespace

Script DecodeScript(const QByteArray& bytes, const QString& ansiCodePage) {
  Script script;
  QString text;
  if (bytes.startsWith(kUtf8Mark)) {
    script.encoding = ScriptEncoding::Utf8;
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    text = decoder.decode(QByteArrayView(bytes).sliced(kUtf8Mark.size()));
    if (decoder.hasError()) text.clear();
  } else if (bytes.startsWith(kUtf16LEMark) || bytes.startsWith(kUtf16BEMark)) {
    const bool little = bytes.startsWith(kUtf16LEMark);
    script.encoding = little ? ScriptEncoding::Utf16LE : ScriptEncoding::Utf16BE;
    QStringDecoder decoder(little ? QStringConverter::Utf16LE : QStringConverter::Utf16BE,
                           QStringConverter::Flag::Stateless);
    text = decoder.decode(QByteArrayView(bytes).sliced(2));
  } else if (looksLikeUtf8(bytes)) {
    script.encoding = ScriptEncoding::Utf8Unmarked;
    text = QString::fromUtf8(bytes);
  } else {
    text = decodeAnsi(bytes, ansiCodePage);
  }
  script.text = toLineFeeds(text);
  return script;
}

QByteArray EncodeScript(const QString& text, ScriptEncoding encoding, const QString& ansiCodePage) {
  QString crlf = toLineFeeds(text);
  crlf.replace(QLatin1Char('\n'), QLatin1String("\r\n"));
  switch (encoding) {
    case ScriptEncoding::Utf8:
      return kUtf8Mark + crlf.toUtf8();
    case ScriptEncoding::Utf8Unmarked:
      return crlf.toUtf8();
    case ScriptEncoding::Utf16LE:
    case ScriptEncoding::Utf16BE: {
      const bool little = encoding == ScriptEncoding::Utf16LE;
      QStringEncoder encoder(little ? QStringConverter::Utf16LE : QStringConverter::Utf16BE);
      return (little ? kUtf16LEMark : kUtf16BEMark) + QByteArray(encoder.encode(crlf));
    }
    case ScriptEncoding::Ansi:
      break;
  }
  return encodeAnsi(crlf, ansiCodePage);
}

Script LoadScriptFile(const QString& path, const QString& ansiCodePage) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw Exception("Cannot open file " + path.toStdString() + ": " + file.errorString().toStdString());
  }
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    throw Exception("Cannot read file " + path.toStdString() + ": " + file.errorString().toStdString());
  }
  return DecodeScript(bytes, ansiCodePage);
}

void SaveScriptFile(const QString& path, const QString& text, ScriptEncoding encoding,
                    const QString& ansiCodePage) {
  const std::filesystem::path target = storage::pathFromUtf8(path.toStdString());
  if (storage::entryType(target) != storage::EntryType::Absent) throw Exception("File already exists. Cannot overwrite.");
  const QByteArray bytes = EncodeScript(text, encoding, ansiCodePage);

  // Written whole under a hidden name, then given the script's name only if
  // that is still free: never half a script, never over a file made meanwhile.
  std::filesystem::path tempName;
  storage::OsFile temp;
  try {
    std::tie(tempName, temp) = storage::createHiddenBeside(target);
  } catch (const storage::OsError& e) {
    throw Exception("Cannot create file " + path.toStdString() + ": " + e.reason());
  }
  const auto discard = [&] {
    temp.close();
    try {
      storage::removeFile(tempName);
    } catch (const storage::OsError&) {
      // The first error is the one to report.
    }
  };
  try {
    temp.writeAt(0, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    temp.sync();
  } catch (const storage::OsError& e) {
    discard();
    throw Exception("Cannot write file " + path.toStdString() + ": " + e.reason());
  }
  temp.close();
  try {
    storage::renameNoReplace(tempName, target);
  } catch (const storage::OsError& e) {
    discard();
    if (e.cause() == storage::OsError::Cause::Exists) throw Exception("File already exists. Cannot overwrite.");
    throw Exception("Cannot create file " + path.toStdString() + ": " + e.reason());
  }
  storage::syncFolder(target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path());
}
