// Script files: plain text, one statement or comment per line, in the
// encoding its byte-order mark names; without a mark, in UTF-8 when the bytes
// are UTF-8 with at least one character beyond ASCII (what today's editors
// save), else in the ANSI code page.
#pragma once

#include <QByteArray>
#include <QString>

// Utf8Unmarked: UTF-8 found without a mark, and saved back without one.
enum class ScriptEncoding { Ansi, Utf8, Utf8Unmarked, Utf16LE, Utf16BE };

struct Script {
  // Lines separated by LF; a final LF when the file ends with a line break.
  QString text;
  // Found by the byte-order mark, or by the bytes when there is none.
  ScriptEncoding encoding = ScriptEncoding::Ansi;
};

// CR LF, a lone LF and a lone CR all end a line. A UTF-8 mark followed by
// bytes that are not UTF-8 gives an empty script.
Script DecodeScript(const QByteArray& bytes, const QString& ansiCodePage);

// `text` as it goes to the file: line breaks become CR LF, and a mark leads
// every encoding but Ansi and Utf8Unmarked, even for an empty text. A character the ANSI
// code page cannot hold becomes its closest match where the code page has
// one, else '?'.
QByteArray EncodeScript(const QString& text, ScriptEncoding encoding, const QString& ansiCodePage);

// Throws Exception with the system's error naming the file when it cannot
// be read.
Script LoadScriptFile(const QString& path, const QString& ansiCodePage);

// Writes a new file and never replaces one: the text goes to a temporary
// file beside `path`, which then takes the name only if nothing holds it.
// Throws Exception "File already exists. Cannot overwrite." when the name
// is taken, or with the system's error naming the file when it cannot be
// written; nothing is left behind then.
void SaveScriptFile(const QString& path, const QString& text, ScriptEncoding encoding,
                    const QString& ansiCodePage);
