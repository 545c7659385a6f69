// For tests of the passes without tables: EjecutarSQL records each
// statement and runs the test's action in place of the engine.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

extern QStringList FakeRunnerStatements;
extern std::function<void(const QString& statement)> FakeRunnerAction;
