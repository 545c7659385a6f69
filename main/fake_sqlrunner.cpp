#include "main/fake_sqlrunner.h"

#include "sqlrunner/sqlrunner.h"

QStringList FakeRunnerStatements;
std::function<void(const QString& statement)> FakeRunnerAction;

void EjecutarSQL(const QString&, TQuery&, const QString& statement) {
  FakeRunnerStatements << statement;
  if (FakeRunnerAction) FakeRunnerAction(statement);
}
