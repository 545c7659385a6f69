// Exports of real tables read back by programs that are not ours: the
// sqlite3 shell, psql from a PostgreSQL server started for the tests, and
// Python's csv module. Every value must equal what the listing pass reads.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/catalog.h"
#include "engine/query.h"
#include "engine/session.h"
#include "engine/text_forms.h"
#include "export/folder_export.h"
#include "export/value_text.h"
#include "storage/ascii_case.h"
#include "storage/table_lock.h"

namespace fs = std::filesystem;
using storage::ColumnKind;
using tableexport::Format;

namespace {

// Wraps `s` in single quotes, inside which the shell expands nothing. A quote cannot be escaped
// there, so each one closes the string, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. Paths, SQL and the Python script pass through here to arrive as one argument.
std::string shellQuoted(const std::string& s) {
  std::string q = "'";
  for (const char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return q + "'";
}

// Runs `command` through the shell; its standard output, or a failure.
std::string output(const std::string& command) {
  // The pointer closes the pipe if appending to `out` throws before the explicit close below.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  std::array<char, 65536> buffer;
  // Reads to the end of the stream before closing. Closing earlier could break a command that is
  // still writing.
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0;) out.append(buffer.data(), n);
  // release() gives up ownership, so the pipe is closed once, here, where its status can be read.
  const int status = ::pclose(pipe.release());
  // `status` is the raw wait status, not the exit code: a command that exits with 1 shows as 256.
  // The text in the message is standard output, so callers that want error messages in it add 2>&1
  // to the command.
  if (status != 0) throw std::runtime_error("failed (" + std::to_string(status) + "): " + command + "\n" + out);
  return out;
}

// A snapshot from file name to whole content. Two snapshots compare equal when no file was added,
// removed or altered, which is how the tests check that an export leaves the tables folder alone.
std::map<std::string, std::string> folderFiles(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // The lock file comes from opening tables, not from their data, so it must not count as a
    // change.
    if (entry.path().filename() == storage::kLockFileName) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// Drops the two-character prefix that appendHex puts before the digits. The case of the digits is
// left as appendHex writes it, and it has to be lower, since listed() lowers the digits the
// readers return.
std::string lowerHex(const storage::Bytes& bytes) {
  std::string hex;
  tableexport::appendHex(hex, bytes);
  return hex.substr(2);
}

// A value as the listing shows it (ISO forms, '.' for decimals), from the
// text a reader gave for it.
std::string listed(ColumnKind kind, const std::optional<std::string>& text) {
  // NULL and an empty text both become "", as they do in the rows of readSource, so the comparison
  // does not tell them apart.
  if (!text) return "";
  const std::string& t = *text;
  switch (kind) {
    case ColumnKind::Logical:
      // The three spellings are those of the three readers: 1 from SQLite, t from PostgreSQL's
      // COPY, True from the CSV file. Anything else yields a text that matches no listed value, so
      // the comparison reports it.
      if (t == "1" || t == "t" || t == "True") return "True";
      if (t == "0" || t == "f" || t == "False") return "False";
      return "bad logical " + t;
    case ColumnKind::Number:
      // Going through a double makes different spellings of one number equal, such as 6 and 6.0. A
      // text that is no number makes stod throw, which fails the test.
      return engine::formatNumber(std::stod(t), ".");
    case ColumnKind::Timestamp:
      return engine::formatTimestamp(t, engine::TextForms{});
    case ColumnKind::Binary: {
      // COPY and the CSV file put \x before the digits and SQLite's hex() does not. hex() also
      // writes capitals, so \x0aff and 0AFF both end as 0aff.
      std::string hex = t.rfind("\\x", 0) == 0 ? t.substr(2) : t;
      std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::tolower(c); });
      return hex;
    }
    default:
      return t;
  }
}

using Rows = std::vector<std::vector<std::string>>;

// What the three outputs are compared with. `name` has to be the name the export gives the table,
// because the readers look the table or file up by it.
struct SourceTable {
  fs::path file;
  std::string name;  // in the output
  std::vector<storage::Column> columns;
  Rows rows;  // as the listing reads them; blobs as hex
};

// Every row of `file` as the listing pass reads it, blobs (which it shows as
// "(BLOB)") as the hex of their bytes.
SourceTable readSource(const fs::path& file, const std::string& name) {
  // The table is opened a second time, beside the query, because the query gives no bytes for
  // blobs.
  const std::unique_ptr<storage::Table> table = engine::openTableFile(file, {Session.Passwords(), ""});
  SourceTable source{file, name, table->columns(), {}};
  TQuery query;
  query.SQL.Add("SELECT * FROM \"" + file.filename().string() + "\"");
  query.SetDatabaseName(file.parent_path().string());
  query.Open();
  // This cursor and the query advance together, one step per row, so both have to return the rows
  // in the same order. If they drifted apart, blobs would be attached to the wrong rows.
  const std::unique_ptr<storage::Cursor> blobs = table->scan();
  for (; !query.Eof(); query.Next()) {
    EXPECT_TRUE(blobs->next());
    std::vector<std::string> row;
    for (int i = 0; i < query.FieldCount(); ++i) {
      if (source.columns[static_cast<std::size_t>(i)].kind != ColumnKind::Binary) {
        row.push_back(query.Fields(i).AsString());
        continue;
      }
      const storage::Value v = blobs->value(i);
      row.push_back(v.isNull() ? "" : lowerHex(v.asBlob()));
    }
    source.rows.push_back(row);
  }
  // Rows are compared as sorted lists, here and in the readers, so the order in which an output
  // stores them does not matter. Duplicates stay in the list, so a row lost or written twice still
  // shows.
  std::sort(source.rows.begin(), source.rows.end());
  return source;
}

// ---- the readers --------------------------------------------------------

std::string unhex(const std::string& hex) {
  // Takes two digits at a time: 4142 gives AB. A single digit left at the end is ignored.
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// sqlite3's typeof() and hex() of each field (hex, since the shell stops a
// text at a NUL character, which formatted memos hold). Checks that each
// value is stored in the class its kind calls for: text for text, dates and
// times, a number for numbers and logicals, a blob for bytes.
Rows readSqlite(const fs::path& db, const SourceTable& table) {
  // For fields a and b the query is typeof("a")||':'||hex("a")||' '||typeof("b")||':'||hex("b"),
  // which prints a line such as integer:31 text:4142 per row. hex() of NULL is an empty string, so
  // a NULL field prints null: and does not turn the whole line into NULL.
  std::string select = "SELECT ";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const std::string c = tableexport::quotedName(table.columns[i].name);
    select += std::string(i ? "||' '||" : "") + "typeof(" + c + ")||':'||hex(" + c + ")";
  }
  select += " FROM " + tableexport::quotedName(table.name) + ";";
  const std::string out = output("sqlite3 -batch -noheader " + shellQuoted(db.string()) + " " + shellQuoted(select));
  Rows rows;
  std::size_t at = 0;
  // Type names and hex digits hold no colon, space or line break, so these can separate the
  // fields. In integer:31 text:41 the colon is at 7 and the end at 10, giving 31, and the next
  // field starts at 11.
  while (at < out.size()) {
    std::vector<std::string> row;
    for (const storage::Column& column : table.columns) {
      const std::size_t colon = out.find(':', at);
      const std::string type = out.substr(at, colon - at);
      const std::size_t end = out.find_first_of(" \n", colon);
      const std::string hex = out.substr(colon + 1, end - colon - 1);
      at = end + 1;
      const bool wantsText = column.kind == ColumnKind::Text || column.kind == ColumnKind::Memo ||
                             column.kind == ColumnKind::Date || column.kind == ColumnKind::Time ||
                             column.kind == ColumnKind::Timestamp;
      const std::string expected = wantsText ? "text" : column.kind == ColumnKind::Binary ? "blob" : "number";
      // NULL is accepted for a field of whatever kind, before the storage class is checked.
      if (type == "null") {
        row.push_back("");
        continue;
      }
      // SQLite may keep a number as integer or real, so both count as the class number.
      EXPECT_EQ(type == "integer" || type == "real" ? "number" : type, expected) << table.name << "." << column.name;
      // For a blob the hex digits are already the value. For the rest they encode its text,
      // numbers included: the integer 12 arrives as 3132 and unhex() makes it 12 again.
      row.push_back(listed(column.kind, column.kind == ColumnKind::Binary ? hex : unhex(hex)));
    }
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The first field where `actual` differs from `expected`, cut short.
void expectSameRows(const Rows& actual, const Rows& expected, const SourceTable& table) {
  // A failed ASSERT returns from this function and not from the test, so the caller's loop goes on
  // with its next table. The size checks also keep the indexes below in range.
  ASSERT_EQ(actual.size(), expected.size()) << table.file << ": rows";
  for (std::size_t r = 0; r < actual.size(); ++r) {
    ASSERT_EQ(actual[r].size(), expected[r].size()) << table.file << ": fields of row " << r;
    for (std::size_t f = 0; f < actual[r].size(); ++f)
      if (actual[r][f] != expected[r][f]) {
        ADD_FAILURE() << table.file << " row " << r << " field " << table.columns[f].name << ":\n  exported "
                      << actual[r][f].substr(0, 200) << "\n  listed   " << expected[r][f].substr(0, 200);
        // One difference per table is enough: with sorted rows, a single wrong value can move its
        // row and make the following ones differ too.
        return;
      }
  }
}

// COPY's text form: tab between fields, \N for NULL, backslash escapes.
Rows parseCopy(const std::string& out, const SourceTable& table) {
  Rows rows;
  std::size_t at = 0;
  while (at < out.size()) {
    std::vector<std::string> row;
    for (const storage::Column& column : table.columns) {
      std::optional<std::string> value;
      // Tested on the raw output, before escapes are undone. A text that really consists of a
      // backslash and N is written with two backslashes, so it does not match here.
      if (out.compare(at, 2, "\\N") == 0) {
        at += 2;
      } else {
        std::string text;
        // COPY escapes a tab or line break inside a value, so a bare one ends the field.
        for (; out[at] != '\t' && out[at] != '\n'; ++at) {
          if (out[at] != '\\') {
            text += out[at];
            continue;
          }
          // The character after the backslash is either one of the letters below or stands for
          // itself. Bytes 0A arrive as \\x0a, and the doubled backslash becomes one, which leaves
          // the \x0a that listed() expects.
          const char e = out[++at];
          static const std::map<char, char> escapes = {{'n', '\n'}, {'t', '\t'}, {'r', '\r'}, {'b', '\b'}, {'f', '\f'}, {'v', '\v'}};
          text += escapes.count(e) ? escapes.at(e) : e;
        }
        value = text;
      }
      row.push_back(listed(column.kind, value));
      // Steps over the tab or line break alike. Rows are told apart by counting table.columns, not
      // by which separator was met.
      ++at;
    }
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// Python's csv module: each field as its byte length, ':' and the field.
Rows readCsv(const fs::path& file, const SourceTable& table, bool byteOrderMark) {
  // Prefixing the length keeps commas, quotes and line breaks in a value from being taken for
  // structure. The length is that of the UTF-8 bytes, the unit in which the code below cuts the
  // output. newline='' hands the csv module the line ends as they are in the file, and utf-8-sig
  // drops the byte order mark, which would otherwise become part of the first header name.
  const std::string script =
      "import csv,sys\n"
      "csv.field_size_limit(sys.maxsize)  # memos and blobs are whole\n"
      "f=open(sys.argv[1],newline='',encoding='utf-8-sig' if sys.argv[2]=='1' else 'utf-8')\n"
      "out=sys.stdout.buffer\n"
      "for r in csv.reader(f):\n"
      "  for v in r:\n"
      "    b=v.encode(); out.write(str(len(b)).encode()+b':'+b)\n"
      "  out.write(b'\\n')\n";
  const std::string out = output("python3 -c " + shellQuoted(script) + " " + shellQuoted(file.string()) + " " +
                                 (byteOrderMark ? "1" : "0"));
  Rows rows;
  std::size_t at = 0;
  bool header = true;
  while (at < out.size()) {
    std::vector<std::string> row;
    // `at` stands on the first digit of a length or on the line break that ends the record. For
    // 3:a,b0: the first length is 3, the field is a,b and `at` moves to 5; the next length is 0,
    // which gives an empty field and leaves `at` on the line break at 7.
    while (out[at] != '\n') {
      const std::size_t colon = out.find(':', at);
      const std::size_t length = std::stoul(out.substr(at, colon - at));
      row.push_back(out.substr(colon + 1, length));
      at = colon + 1 + length;
    }
    ++at;
    // The first record is the header, compared with the table's field names in order and not kept
    // as a row.
    if (header) {
      header = false;
      std::vector<std::string> names;
      for (const storage::Column& c : table.columns) names.push_back(c.name);
      EXPECT_EQ(row, names) << file;
      continue;
    }
    EXPECT_EQ(row.size(), table.columns.size()) << file;
    // CSV has no mark for NULL, so an empty field is passed as no value, which also keeps empty
    // numbers away from stod. The loop stops at the shorter of the two lists because the EXPECT
    // above does not end the function when the sizes differ.
    for (std::size_t i = 0; i < row.size() && i < table.columns.size(); ++i)
      row[i] = listed(table.columns[i].kind, row[i].empty() ? std::nullopt : std::optional(row[i]));
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// A PostgreSQL server of its own: initdb into a temporary folder, listening
// only on a Unix socket in that folder, stopped by its pid. As root, the
// server runs as the postgres user (it refuses root).
class PostgresServer {
 public:
  // A missing installation, a failed initdb and a server that does not answer are recorded in
  // problem_ instead of thrown. The object then still exists, its destructor clears the folder,
  // and tests assert that problem() is empty before they use it.
  PostgresServer() {
    const fs::path bin = binaries();
    if (bin.empty()) {
      problem_ = "PostgreSQL's server (Debian package postgresql) is not installed";
      return;
    }
    // mkdtemp writes the name it chose over the X characters, so the pattern has to be a writable
    // array.
    char pattern[] = "/tmp/tessaline-pg-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    const std::string as = ::getuid() == 0 ? "runuser -u postgres -- " : "";
    // mkdtemp gives the folder to its creator alone, so without the change of owner initdb, run as
    // postgres, could not write there.
    if (::getuid() == 0) output("chown postgres " + shellQuoted(folder_.string()));
    try {
      output(as + (bin / "initdb").string() + " -A trust -U postgres -E UTF8 --no-locale -D " +
             shellQuoted((folder_ / "data").string()) + " 2>&1");
    } catch (const std::exception& e) {
      problem_ = e.what();
      return;
    }
    // The server itself is the child, so that its pid is the one stopped.
    const std::string data = (folder_ / "data").string(), sockets = folder_.string(), log = (folder_ / "log").string();
    const std::string postgres = (bin / "postgres").string();
    // The account is looked up before the fork, as the strings above are built before it, so that
    // the child has little left to do but system calls until it becomes the server.
    const passwd* owner = ::getuid() == 0 ? ::getpwnam("postgres") : nullptr;
    pid_ = ::fork();
    if (pid_ == 0) {
      // The group is changed first: once the process has given up root it may no longer change its
      // group. The child leaves through _exit, which skips the exit handlers and stream buffers it
      // inherited from the test program.
      if (owner && (::setgid(owner->pw_gid) != 0 || ::setuid(owner->pw_uid) != 0)) ::_exit(126);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(postgres.c_str(), "postgres", "-D", data.c_str(), "-k", sockets.c_str(), "-c", "listen_addresses=",
              "-c", "fsync=off", "-p", "54329", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Up to 200 tries with 50 ms between them, so about ten seconds plus the time psql takes. The
    // first query that succeeds ends the constructor with problem_ still empty.
    for (int i = 0; i < 200; ++i) {
      if (std::system(("psql " + connection() + " -c 'select 1' >/dev/null 2>&1").c_str()) == 0) return;
      ::usleep(50000);
    }
    problem_ = "the PostgreSQL server did not start";
  }
  ~PostgresServer() {
    // pid_ stays -1 when no server was started, and kill() with -1 would signal every process this
    // user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGINT);  // fast shutdown
      // Waiting reaps the child and makes sure the server has stopped writing before its folder is
      // deleted.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  const std::string& problem() const { return problem_; }
  // -X ignores a personal psqlrc file and -q suppresses notices such as command tags, so the
  // output holds just results. With a socket folder as the host, the port picks the socket's file
  // name, so it must equal the one given to the server.
  std::string connection() const { return "-X -q -h " + shellQuoted(folder_.string()) + " -p 54329 -U postgres"; }
  // A fresh database, loaded with `script`.
  std::string load(const fs::path& script) {
    // Numbering the databases t1, t2 and so on keeps tables of the same name in different scripts
    // from clashing.
    const std::string db = "t" + std::to_string(++databases_);
    output("psql " + connection() + " -d postgres -c 'CREATE DATABASE " + db + "'");
    // Without ON_ERROR_STOP psql carries on after a failed statement and exits with 0, and
    // output() would see no failure. 2>&1 brings the server's message into the exception.
    output("psql " + connection() + " -d " + db + " -v ON_ERROR_STOP=1 -f " + shellQuoted(script.string()) + " 2>&1");
    return db;
  }
  std::string psql(const std::string& db, const std::string& sql) {
    // -At prints bare rows with | between fields, without header or row count, so tests can
    // compare the whole text, as in 2|1.
    return output("psql " + connection() + " -d " + db + " -At -c " + shellQuoted(sql));
  }

 private:
  static fs::path binaries() {
    // With `ec` a missing folder gives no entries instead of an exception. The path returned is
    // then empty, which the constructor reports as not installed.
    std::error_code ec;
    fs::path newest;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec))
      if (fs::exists(entry.path() / "bin" / "postgres") && entry.path() > newest.parent_path().parent_path())
        newest = entry.path() / "bin";
    return newest;
  }
  fs::path folder_;
  pid_t pid_ = -1;
  std::string problem_;
  int databases_ = 0;
};

// The server of this test process, started by the first test that loads a
// script and stopped when the process ends.
PostgresServer& postgres() {
  static const std::unique_ptr<PostgresServer> server = std::make_unique<PostgresServer>();
  return *server;
}

// ---- the fixture --------------------------------------------------------

struct FolderCase {
  // Becomes part of the test's name through INSTANTIATE_TEST_SUITE_P, so it has to be unique and
  // made of letters, digits and underscores.
  std::string label;
  fs::path source;
  std::vector<std::string> skip;  // files to leave out of the copy
  std::string password;
};

// GoogleTest finds this by overload when it prints a parameter, and would otherwise dump the bytes
// of the struct.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.label; }

std::vector<FolderCase> folderCases() {
  const fs::path data = TESSALINE_FIXTURES;
  return {
      {"escuela", fs::path(TESSALINE_SOURCE_DIR) / "examples/escuela", {}, ""},
      {"paradox_fields", data / "paradox/fields", {}, ""},
      {"paradox_db", data / "paradox/db", {}, ""},
      {"paradox_mtdemo", data / "paradox/mtdemo", {}, ""},
      {"paradox_areas", data / "paradox/areas", {}, ""},
      {"paradox_joins", data / "paradox/joins", {}, ""},
      {"paradox_encrypt", data / "paradox/encrypt", {}, "123"},
      {"dbase", data / "dbase/dBase", {}, ""},
      {"foxpro", data / "dbase/foxpro", {"1.dbf"}, ""},  // 1.dbf comes without its memo file
      {"foxprodb", data / "dbase/foxprodb", {}, ""},
      {"dbf_misc", data / "dbase/misc", {}, ""},
      {"dbf_cbrf", data / "dbase/dbf", {}, ""},
  };
}

class ExportFolder : public ::testing::TestWithParam<FolderCase> {
 protected:
  static PostgresServer& server() { return postgres(); }

  // Works on a copy, so the fixtures stay untouched. The password has to be in the session before
  // readSource opens the tables, and the snapshot is taken before that, so a change made by the
  // listing would also show in TearDown.
  void SetUp() override {
    char pattern[] = "/tmp/tessaline-export-XXXXXX";
    work_ = ::mkdtemp(pattern);
    folder_ = work_ / "tables";
    fs::create_directories(folder_);
    const FolderCase& c = GetParam();
    for (const auto& entry : fs::directory_iterator(c.source)) {
      const std::string name = entry.path().filename().string();
      if (std::find(c.skip.begin(), c.skip.end(), name) == c.skip.end()) fs::copy_file(entry.path(), folder_ / name);
    }
    Session = TSession();
    if (!c.password.empty()) Session.AddPassword(c.password);
    Session.SetActive(true);
    before_ = folderFiles(folder_);
    const std::vector<fs::path> files = tableexport::tableFilesIn(folder_);
    std::map<std::string, int> stems;
    // Counts files per lower-case stem, as the output names must be unique. A.db and a.dbf share
    // the stem a and become a_db and a_dbf, while a stem found once stays as it is. The export has
    // to arrive at the same names, or the readers will not find the tables.
    for (const fs::path& f : files) ++stems[storage::asciiLower(f.stem().string())];
    for (const fs::path& f : files) {
      std::string name = storage::asciiLower(f.stem().string());
      if (stems[name] > 1) name += "_" + storage::asciiLower(f.extension().string().substr(1));
      sources_.push_back(readSource(f, name));
    }
  }
  void TearDown() override {
    EXPECT_EQ(folderFiles(folder_), before_) << "the export changed the tables folder";
    fs::remove_all(work_);
  }

  // Passes on the session's passwords, the same ones readSource uses. `output` has to lie outside
  // folder_, since the export refuses to write into the tables folder.
  tableexport::ExportSummary exportTo(Format format, const fs::path& output, bool bom = false) {
    tableexport::ExportRequest request;
    request.folder = folder_;
    request.format = format;
    request.output = output;
    request.byteOrderMark = bom;
    request.options = {Session.Passwords(), ""};
    return tableexport::exportFolder(request);
  }

  fs::path work_, folder_;
  std::map<std::string, std::string> before_;
  std::vector<SourceTable> sources_;
};

TEST_P(ExportFolder, SqliteHoldsWhatTheListingReads) {
  const fs::path db = work_ / "out.db";
  exportTo(Format::Sqlite, db);
  for (const SourceTable& table : sources_) expectSameRows(readSqlite(db, table), table.rows, table);
  EXPECT_EQ(output("sqlite3 " + shellQuoted(db.string()) + " 'PRAGMA integrity_check'"), "ok\n");
}

TEST_P(ExportFolder, CsvHoldsWhatTheListingReads) {
  // The two runs write to separate folders, so the second cannot pass on files left by the first.
  for (const bool bom : {false, true}) {
    const fs::path dir = work_ / (bom ? "csv-bom" : "csv");
    exportTo(Format::Csv, dir, bom);
    for (const SourceTable& table : sources_) expectSameRows(readCsv(dir / (table.name + ".csv"), table, bom), table.rows, table);
  }
}

TEST_P(ExportFolder, PostgresqlLoadsWhatTheListingReads) {
  ASSERT_EQ(server().problem(), "");
  const fs::path script = work_ / "out.sql";
  exportTo(Format::Postgresql, script);
  const std::string db = server().load(script);
  for (const SourceTable& table : sources_) {
    std::string name = table.name;
    const std::string copy = server().psql(db, "COPY " + tableexport::quotedName(name) + " TO STDOUT");
    // PostgreSQL's text holds no NUL character (formatted memos and memos
    // of bytes have them): the script leaves them out.
    Rows expected = table.rows;
    for (std::size_t f = 0; f < table.columns.size(); ++f)
      if (table.columns[f].kind == ColumnKind::Memo)
        for (std::vector<std::string>& row : expected) std::erase(row[f], '\0');
    // Taking characters out can change the order: a, NUL, z sorts before ab, but az sorts after
    // it. Without sorting again, rows would be compared with the wrong partners.
    std::sort(expected.begin(), expected.end());
    expectSameRows(parseCopy(copy, table), expected, table);
    // An autoincrement field numbers a new row after the last, as the
    // table would.
    for (std::size_t f = 0; f < table.columns.size(); ++f) {
      const std::string& name = table.columns[f].name;
      if (table.columns[f].formatType != "+") continue;
      long long last = 0;
      // The highest number in the listed rows, with 0 for empty fields. After 3 and 7 the next
      // insert must return 8, and in an empty table it must return 1.
      for (const std::vector<std::string>& row : table.rows) last = std::max(last, row[f].empty() ? 0 : std::stoll(row[f]));
      // A quoted name is case-sensitive in PostgreSQL, so it has to be given in lower case, as the
      // script declares it.
      const std::string column = tableexport::quotedName(storage::asciiLower(name));
      // The insert adds a row, so it has to come after the table was copied out and compared.
      EXPECT_EQ(server().psql(db, "INSERT INTO " + tableexport::quotedName(table.name) + " (" + column +
                                      ") VALUES (DEFAULT) RETURNING " + column),
                std::to_string(last + 1) + "\n")
          << table.file << " " << name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RealTables, ExportFolder, ::testing::ValuesIn(folderCases()),
                         [](const auto& info) { return info.param.label; });

// ---- one folder, one thing at a time --------------------------------------

class ExportCase : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tessaline-export-XXXXXX";
    work_ = ::mkdtemp(pattern);
    Session = TSession();
    Session.SetActive(true);
  }
  void TearDown() override {
    // The lock wait is set through a free function and outlives a test, so the 200 ms or 0 ms some
    // tests choose must not carry over to the next one.
    storage::setLockWait(std::chrono::milliseconds(-1));
    fs::remove_all(work_);
  }
  // A copy of `source` (less `skip`) as the tables folder.
  fs::path tables(const fs::path& source, const std::vector<std::string>& skip = {}) {
    const fs::path folder = work_ / "tables";
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator(source))
      if (std::find(skip.begin(), skip.end(), entry.path().filename().string()) == skip.end())
        fs::copy_file(entry.path(), folder / entry.path().filename());
    return folder;
  }
  // Gives back the exception's message. An export that succeeds gives "no error", in which the
  // tests' searches for a cause find nothing, so an unexpected success fails them.
  std::string errorOf(tableexport::ExportRequest request) {
    try {
      tableexport::exportFolder(request);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no error";
  }
  std::string sqlite(const fs::path& db, const std::string& sql) {
    return output("sqlite3 -batch " + shellQuoted(db.string()) + " " + shellQuoted(sql));
  }
  // The files of `folder` other than the tables' own.
  std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    // With `ec` a folder that does not exist gives an empty list. Names are taken without a filter
    // and sorted, as directory order is unspecified.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path work_;
};

const fs::path kData = TESSALINE_FIXTURES;
const fs::path kEscuela = fs::path(TESSALINE_SOURCE_DIR) / "examples/escuela";

TEST_F(ExportCase, NumbersArePositionalWithTheDigitsOfTheirDouble) {
  // No fixed precision passes these: with 17 significant digits 0.1 would come out as
  // 0.10000000000000001, and with 15 the sum 0.30000000000000004 would shrink to 0.3. 1e20 and
  // 1e-7 check that no exponent is written.
  const std::vector<std::pair<double, std::string>> cases = {
      {1234.5, "1234.5"}, {0.1, "0.1"}, {1e20, "100000000000000000000"}, {1e-7, "0.0000001"},
      {-2.5, "-2.5"},     {6, "6"},     {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"}, {-std::numeric_limits<double>::infinity(), "-Infinity"}};
  for (const auto& [value, text] : cases) {
    std::string out;
    tableexport::appendNumber(out, value);
    EXPECT_EQ(out, text);
  }
}

// Whatever stops an export, the output is not there, and a file or folder
// that was there is as it was, without a temporary file beside it.
TEST_F(ExportCase, AFailureLeavesNoOutputAndNamesTheCause) {
  const fs::path folder = tables(kData / "dbase/foxpro");  // 1.dbf comes without its memo file
  const fs::path out = work_ / "out";
  fs::create_directories(out);
  // The temporary stream closes at the end of the statement, so the bytes are on file before the
  // export starts.
  std::ofstream(out / "old.db") << "old";
  for (const auto& [format, name] : std::vector<std::pair<Format, std::string>>{
           {Format::Sqlite, "old.db"}, {Format::Postgresql, "new.sql"}, {Format::Csv, "csv"}}) {
    tableexport::ExportRequest request{folder, format, out / name};
    EXPECT_NE(errorOf(request).find("1.dbf"), std::string::npos) << name;
    // The whole listing is compared, so a leftover temporary file, a new script or the CSV folder
    // would each fail it.
    EXPECT_EQ(namesIn(out), std::vector<std::string>{"old.db"}) << name;
  }
  std::ifstream in(out / "old.db");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
}

TEST_F(ExportCase, RefusalsNameWhatIsWrong) {
  const fs::path escuela = tables(kEscuela);
  const fs::path encrypted = work_ / "encrypt";
  fs::copy(kData / "paradox/encrypt", encrypted);
  // The fields of each request are the tables folder, the format, the output and, where given, the
  // tables to export. The encrypted table is asked for without a password having been added to the
  // session.
  const struct {
    tableexport::ExportRequest request;
    std::string says;
  } cases[] = {
      {{escuela, Format::Sqlite, escuela / "copia.db"}, "inside the tables folder"},
      {{escuela, Format::Csv, escuela}, "inside the tables folder"},
      {{escuela, Format::Sqlite, work_ / "no/such/folder/out.db"}, "out.db cannot be written"},
      {{work_ / "missing", Format::Sqlite, work_ / "out.db"}, "Tables folder does not exist"},
      {{escuela, Format::Sqlite, work_ / "out.db", {"nosuchtable"}}, "nosuchtable"},
      {{encrypted, Format::Sqlite, work_ / "out.db", {"encrypted"}}, "encrypted.db is password-protected"},
  };
  for (const auto& c : cases) {
    // The call after << runs just when the check fails, and exports once more to get the message.
    EXPECT_NE(errorOf(c.request).find(c.says), std::string::npos) << errorOf(c.request);
    EXPECT_FALSE(fs::exists(work_ / "out.db"));
  }
}

// Putting back an interrupted write changes the table: an export leaves
// that to the next statement, and says so.
TEST_F(ExportCase, AnInterruptedWriteStopsTheExportAndIsNotReplayed) {
  // A statement's journal, and the copy a script of one step keeps
  // (storage/script_transaction.h).
  const fs::path folder = tables(kEscuela);
  for (const char* leftover : {"mvtpptal.dbf.tsj", "mvtpptal.dbf.tsb"}) {
    SCOPED_TRACE(leftover);
    std::ofstream(folder / leftover) << "a journal";
    // Taken after the leftover is written, so equality afterwards also proves that the leftover is
    // still there, with its content.
    const auto before = folderFiles(folder);
    const std::string error = errorOf({folder, Format::Sqlite, work_ / "out.db"});
    EXPECT_NE(error.find("mvtpptal.dbf: a write to it was interrupted"), std::string::npos) << error;
    EXPECT_EQ(folderFiles(folder), before);
    EXPECT_FALSE(fs::exists(work_ / "out.db"));
    fs::remove(folder / leftover);
  }
}

TEST_F(ExportCase, ATableAnotherProgramHoldsStopsTheExportNamingIt) {
  const fs::path folder = tables(kEscuela);
  // Set before the export so that it gives up on the held table after 200 ms.
  storage::setLockWait(std::chrono::milliseconds(200));
  storage::TableLock writer(folder / "notas.db");
  writer.acquire(storage::LockMode::Exclusive);
  const std::string error = errorOf({folder, Format::Sqlite, work_ / "out.db"});
  EXPECT_NE(error.find("notas.db is in use by another program"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(work_ / "out.db"));
  // The export's own locks went with it: the writer can write again.
  writer.release();
  // acquire() throws when another lock stands in the way, which would fail the test, so no further
  // check is needed.
  writer.acquire(storage::LockMode::Write);
}

TEST_F(ExportCase, LocksAreHeldUntilTheEndAndReleasedAfter) {
  const fs::path folder = tables(kEscuela);
  // With no wait, the attempt inside the callback fails at once instead of stalling the export
  // that holds the lock.
  storage::setLockWait(std::chrono::milliseconds(0));
  tableexport::ExportRequest request{folder, Format::Sqlite, work_ / "out.db"};
  int writable = 0;
  request.onTable = [&](int index, int total, const std::string&) {
    // One attempt, halfway through: with 6 tables it is made at index 3.
    if (index != total / 2) return;
    storage::TableLock writer(folder / "estudiantes.db");
    try {
      writer.acquire(storage::LockMode::Write);
      ++writable;
    } catch (const std::exception&) {  // held by the export
    }
  };
  tableexport::exportFolder(request);
  EXPECT_EQ(writable, 0) << "a table was writable in the middle of the export";
  storage::TableLock writer(folder / "estudiantes.db");
  writer.acquire(storage::LockMode::Write);
}

TEST_F(ExportCase, DeletedDbaseRecordsAreLeftOutOrFlagged) {
  const fs::path folder = tables(kEscuela);
  TQuery query;
  query.SQL.Add("DELETE FROM mvtpptal.dbf WHERE IMVTPPTAL <= 3");
  query.SetDatabaseName(folder.string());
  query.ExecSQL();
  tableexport::ExportRequest request{folder, Format::Sqlite, work_ / "live.db", {"mvtpptal.dbf"}};
  tableexport::exportFolder(request);
  // `all` comes from the export that leaves deleted records out, and `live` below from the full
  // export filtered by _deleted. Equal counts and minimums mean both ways give the same remaining
  // records.
  const std::string all = sqlite(work_ / "live.db", "SELECT count(*), min(IMVTPPTAL) FROM mvtpptal");
  request.output = work_ / "all.db";
  request.withDeleted = true;
  tableexport::exportFolder(request);
  const std::string live = sqlite(work_ / "all.db", "SELECT count(*), min(IMVTPPTAL) FROM mvtpptal WHERE NOT _deleted");
  EXPECT_EQ(all, live);
  EXPECT_EQ(sqlite(work_ / "all.db", "SELECT group_concat(IMVTPPTAL) FROM mvtpptal WHERE _deleted"), "1,2,3\n");
}

// The Paradox key is the PRIMARY KEY; secondary indexes and .cdx tags on
// fields are indexes, in both SQLite and PostgreSQL.
TEST_F(ExportCase, KeysAndIndexesComeAlong) {
  const fs::path folder = work_ / "tables";
  fs::create_directories(folder);
  for (const char* file : {"CUSTOMER.DB", "CUSTOMER.PX", "CUSTOMER.X06", "CUSTOMER.Y06", "CUSTOMER.MB", "AREACODES.DB",
                           "AREACODES.PX", "AREACODES.XG0", "AREACODES.YG0"})
    fs::copy_file(kData / "paradox/db" / file, folder / file);
  for (const char* file : {"indexed.db", "indexed.xg0", "indexed.yg0"})  // a descending index, not maintained
    fs::copy_file(kData / "paradox/joins" / file, folder / file);
  for (const char* file : {"contacts.dbf", "contacts.CDX", "contacts.FPT", "FOXPRO-DB-TEST.DBC", "FOXPRO-DB-TEST.DCT",
                           "FOXPRO-DB-TEST.DCX"})
    fs::copy_file(kData / "dbase/foxprodb" / file, folder / file);
  tableexport::exportFolder({folder, Format::Sqlite, work_ / "out.db"});
  const std::string sqliteIndexes =
      sqlite(work_ / "out.db", "SELECT tbl_name, name, sql FROM sqlite_master WHERE type = 'index' ORDER BY 1, 2");
  // The index SQLite makes by itself for a primary key has no SQL text in sqlite_master, so the
  // key is looked for in the table's own CREATE statement.
  const std::string customer = sqlite(work_ / "out.db", "SELECT sql FROM sqlite_master WHERE name = 'customer'");
  EXPECT_NE(customer.find("PRIMARY KEY (\"CustNo\")"), std::string::npos) << customer;
  EXPECT_NE(sqliteIndexes.find("ON \"customer\" (\"City\")"), std::string::npos) << sqliteIndexes;
  // Named and descending indexes too, though this program searches neither.
  EXPECT_NE(sqliteIndexes.find("ON \"areacodes\" (\"State\")"), std::string::npos) << sqliteIndexes;
  EXPECT_NE(sqliteIndexes.find("ON \"indexed\" (\"Indexed\" DESC)"), std::string::npos) << sqliteIndexes;
  EXPECT_NE(sqliteIndexes.find("ON \"contacts\""), std::string::npos) << sqliteIndexes;
}

// A Paradox key may be blank in one row; PostgreSQL's keys hold no NULL, so
// the key is a unique index there, and the row loads.
TEST_F(ExportCase, ABlankKeyFieldMakesTheKeyAUniqueIndexInPostgresql) {
  ASSERT_EQ(postgres().problem(), "");
  const fs::path folder = work_ / "tables";
  fs::create_directories(folder);
  // The first insert leaves out id, which gives the row with the blank key.
  for (const char* statement : {"CREATE TABLE llaves (id integer, nombre char(10), PRIMARY KEY (id))",
                                "INSERT INTO llaves (nombre) VALUES ('sin')",
                                "INSERT INTO llaves (id, nombre) VALUES (1, 'uno')"}) {
    TQuery query;
    query.SQL.Add(statement);
    query.SetDatabaseName(folder.string());
    query.ExecSQL();
  }
  tableexport::exportFolder({folder, Format::Postgresql, work_ / "llaves.sql"});
  const std::string db = postgres().load(work_ / "llaves.sql");
  // count(*) counts rows and count(id) skips NULL, so 2|1 means that both rows loaded and the
  // blank key became NULL.
  EXPECT_EQ(postgres().psql(db, "SELECT count(*), count(id) FROM llaves"), "2|1\n");
  // A real primary key would show this same definition in pg_indexes, but it would have refused
  // the NULL counted above. The two checks together show a plain unique index, and the exact match
  // shows that the table has no other.
  EXPECT_EQ(postgres().psql(db, "SELECT indexdef FROM pg_indexes WHERE tablename = 'llaves'"),
            "CREATE UNIQUE INDEX llaves_pkey ON public.llaves USING btree (id)\n");
}

}  // namespace
