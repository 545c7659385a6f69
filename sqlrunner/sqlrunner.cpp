#include "sqlrunner/sqlrunner.h"

#include <array>

#include "engine/query.h"

namespace {

// Tested in this order; the first one found decides.
constexpr std::array<const char16_t*, 6> kExecuteKeywords = {
    u"INSERT ", u"UPDATE ", u"CREATE ", u"DELETE ", u"ALTER ", u"DROP ",
};

// Only a to z change: the statement keeps every other character as written.
QString asciiUpper(const QString& text) {
  QString copy = text;
  for (QChar& c : copy) {
    if (c >= QLatin1Char('a') && c <= QLatin1Char('z')) c = QChar(c.unicode() - 'a' + 'A');
  }
  return copy;
}

}  // namespace

// A statement of any length is classified on its whole text: the copy is a
// QString, so there is no fixed buffer to overrun or cut.
bool IsExecutedStatement(const QString& statement) {
  const QString upper = asciiUpper(statement);
  for (const char16_t* keyword : kExecuteKeywords) {
    if (upper.contains(QString::fromUtf16(keyword))) return true;
  }
  return false;
}

void EjecutarSQL(const QString& path, TQuery& query, const QString& statement) {
  query.Close();
  query.SQL.Clear();
  query.SQL.Add(statement.toStdString());
  query.SetDatabaseName(path.toStdString());
  const bool execute = IsExecutedStatement(statement);
  query.Prepare();
  if (execute) {
    query.ExecSQL();
  } else {
    query.Open();
  }
}
