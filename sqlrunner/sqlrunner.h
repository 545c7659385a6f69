// Runs one script statement through the query object.
//
// The statement is executed when an upper-cased copy of it contains one of
// the keywords "INSERT ", "UPDATE ", "CREATE ", "DELETE ", "ALTER ", "DROP "
// (each with its trailing space, anywhere in the text), and opened otherwise,
// which leaves the query on the first row of its result. Engine errors pass
// through unchanged.
#pragma once

#include <QString>

class TQuery;

void EjecutarSQL(const QString& path, TQuery& query, const QString& statement);

// True when EjecutarSQL would execute `statement` rather than open it.
bool IsExecutedStatement(const QString& statement);
