// A process that runs statements for tests that need more than one process
// on a folder (concurrent writers, a reader during a write, a kill at a
// chosen moment). Usage:
//   statement_driver [--paradox-block-size=BYTES] [--atomic] FOLDER [STATEMENT...]
// (the block size of Paradox tables CREATE TABLE makes, as ParadoxBlockSize
// in tessaline.conf). --atomic runs the statements as one script transaction
// (TQuery::BeginScript): the first failure puts every table back and ends
// the run; "COMMITTED" is written once the script's changes stay.
// With no statements on the command line, one statement a line is read from
// standard input. For each statement one line goes to standard output, and
// is flushed at once so that a test sees how far the process got:
//   OK <rows affected>            a statement that changes data
//   ROWS <n>  then n lines        a query; values tab-separated
//   ERROR <message on one line>   a failure; the driver goes on
// Exit status: 0 when every statement succeeded, 1 otherwise.
#include <cctype>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "engine/query.h"
#include "engine/session.h"

namespace {

bool isQuery(const std::string& statement) {
  std::size_t i = statement.find_first_not_of(" \t");
  if (i == std::string::npos) return false;
  std::string word;
  for (; i < statement.size() && std::isalpha(static_cast<unsigned char>(statement[i])); ++i)
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(statement[i])));
  return word == "SELECT";
}

std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

bool run(TQuery& query, const std::string& statement) {
  try {
    query.Close();
    query.SQL.Clear();
    query.SQL.Add(statement);
    if (isQuery(statement)) {
      query.Open();
      std::vector<std::string> lines;
      for (; !query.Eof(); query.Next()) {
        std::string line;
        for (int c = 0; c < query.FieldCount(); ++c) line += (c ? "\t" : "") + query.Fields(c).AsString();
        lines.push_back(line);
      }
      query.Close();
      std::printf("ROWS %zu\n", lines.size());
      for (const auto& line : lines) std::printf("%s\n", line.c_str());
    } else {
      query.ExecSQL();
      std::printf("OK %lld\n", static_cast<long long>(query.RowsAffected()));
    }
    std::fflush(stdout);
    return true;
  } catch (const std::exception& e) {
    std::printf("ERROR %s\n", oneLine(e.what()).c_str());
    std::fflush(stdout);
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string blockSizeFlag = "--paradox-block-size=";
  if (argc > 1 && std::string(argv[1]).starts_with(blockSizeFlag)) {
    Session.SetParadoxBlockSize(std::stoi(std::string(argv[1]).substr(blockSizeFlag.size())));
    ++argv;
    --argc;
  }
  bool atomic = false;
  if (argc > 1 && std::string(argv[1]) == "--atomic") {
    atomic = true;
    ++argv;
    --argc;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [STATEMENT...]\n", argv[0]);
    return 2;
  }
  TQuery query;
  query.SetDatabaseName(argv[1]);
  bool allOk = true;
  if (atomic) {
    query.BeginScript();
    for (int i = 2; i < argc && allOk; ++i) allOk = run(query, argv[i]);
    try {
      if (allOk) {
        query.CommitScript();
        std::printf("COMMITTED\n");
      } else {
        query.RollbackScript();
      }
    } catch (const std::exception& e) {
      std::printf("ERROR %s\n", oneLine(e.what()).c_str());
      allOk = false;
    }
    return allOk ? 0 : 1;
  }
  if (argc > 2) {
    for (int i = 2; i < argc; ++i) allOk = run(query, argv[i]) && allOk;
  } else {
    for (std::string line; std::getline(std::cin, line);)
      if (!line.empty()) allOk = run(query, line) && allOk;
  }
  return allOk ? 0 : 1;
}
