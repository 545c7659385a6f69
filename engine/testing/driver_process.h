// A statement_driver process for tests of several processes on one folder:
// its statements come from a file, its answers (one line each, see
// statement_driver.cpp) go to another. STATEMENT_DRIVER names the program.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "storage/journal.h"

extern char** environ;

namespace engine::testing {

class DriverProcess {
 public:
  // `scratch` holds the two files; `lockWaitMs`, when given, is the
  // process's TESSALINE_LOCK_WAIT_MS.
  DriverProcess(const std::filesystem::path& folder, const std::vector<std::string>& statements,
                const std::filesystem::path& scratch, const std::string& lockWaitMs = "") {
    static int count = 0;
    const std::string name = "driver" + std::to_string(++count);
    input_ = scratch / (name + ".in");
    output_ = scratch / (name + ".out");
    std::ofstream in(input_);
    for (const auto& s : statements) in << s << '\n';
    in.close();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input_.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("TESSALINE_LOCK_WAIT_MS=", 0) != 0) env.emplace_back(*e);
    if (!lockWaitMs.empty()) env.push_back("TESSALINE_LOCK_WAIT_MS=" + lockWaitMs);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = STATEMENT_DRIVER, dir = folder.string();
    char* argv[] = {program.data(), dir.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~DriverProcess() { finish(); }
  DriverProcess(const DriverProcess&) = delete;
  DriverProcess& operator=(const DriverProcess&) = delete;

  // True until the process ended.
  bool running() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }

  // Waits for the process; its output lines.
  std::vector<std::string> finish() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::ifstream in(output_, std::ios::binary);
    std::istringstream text{std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
    std::vector<std::string> out;
    for (std::string line; std::getline(text, line);) out.push_back(line);
    return out;
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path input_, output_;
};

// A writer stopped half way: a process that begins a transaction on
// `table` (journal `journal`), writes '#' over it in 64 KiB runs from byte
// `from` on while a run ends below `size`, and exits with neither a commit
// nor a rollback. Its process id, for waitpid().
inline pid_t forkHalfWriter(const std::filesystem::path& table, const std::filesystem::path& journal,
                            std::uint64_t from, std::uint64_t size) {
  const pid_t writer = ::fork();
  if (writer == 0) {
    storage::JournaledFile file(table, true);
    storage::Journal transaction(journal);
    transaction.begin({&file});
    const std::string scribble(64 * 1024, '#');
    for (std::uint64_t at = from; at + scribble.size() < size; at += scribble.size())
      file.write(at, scribble.data(), scribble.size());
    ::_exit(0);  // no commit, no rollback
  }
  return writer;
}

// The whole of the file at `p`, as bytes.
inline std::string fileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// For tests of driver processes: a fresh scratch folder per test (made as
// /tmp/`prefix`_XXXXXX), holding the drivers' files and the tables folder.
class DriverFolderTest : public ::testing::Test {
 protected:
  explicit DriverFolderTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    std::string pattern = "/tmp/" + prefix_ + "_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    folder_ = scratch_ / "tables";
    std::filesystem::create_directory(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(scratch_); }

  // The answers of one driver process that runs `statements` on the folder.
  std::vector<std::string> run(const std::vector<std::string>& statements, const std::string& lockWaitMs = "") {
    return DriverProcess(folder_, statements, scratch_, lockWaitMs).finish();
  }

  // digits.dbf, d = 0 .. 9: tables are filled from its cross joins.
  void makeDigits() {
    if (std::filesystem::exists(folder_ / "digits.dbf")) return;
    std::vector<std::string> setup{"CREATE TABLE digits.dbf (d INTEGER)"};
    for (int d = 0; d < 10; ++d) setup.push_back("INSERT INTO digits.dbf VALUES (" + std::to_string(d) + ")");
    for (const auto& line : run(setup)) ASSERT_EQ(line.rfind("OK", 0), 0u) << line;
  }

  std::filesystem::path scratch_, folder_;

 private:
  std::string prefix_;
};

}  // namespace engine::testing
