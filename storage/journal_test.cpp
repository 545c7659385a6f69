#include "storage/journal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <functional>

#include <fstream>
#include <iterator>
#include <random>

#include "storage/errors.h"
#include "sysutils/testing/file_size_limit.h"

namespace storage {
namespace {

namespace fs = std::filesystem;

// Writes journals in the on-disk layout (see journal.cpp), for journals no
// crash of ours can leave.
class JournalBytes {
 public:
  // A file as the journal names it; identity and size from `real`.
  JournalBytes& file(const fs::path& real, std::string name = "", std::uint64_t size = ~0ull) {
    struct stat st {};
    ::stat(real.c_str(), &st);
    files_.push_back({name.empty() ? real.filename().string() : name, static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino), size == ~0ull ? static_cast<std::uint64_t>(st.st_size) : size});
    return *this;
  }
  JournalBytes& record(std::uint32_t index, std::uint64_t offset, const std::string& data) {
    records_.push_back({index, offset, data});
    return *this;
  }
  JournalBytes& magic(const std::string& m) {
    magic_ = m;
    return *this;
  }
  JournalBytes& damageHeader() {
    damaged_ = true;
    return *this;
  }
  std::string bytes() const {
    std::string out = magic_;
    out.resize(16, '\0');
    for (auto n : {static_cast<std::uint64_t>(files_.size())}) put(out, n, 4);
    for (const auto& f : files_) {
      put(out, f.device, 8);
      put(out, f.inode, 8);
      put(out, f.size, 8);
      put(out, f.name.size(), 4);
      out += f.name;
    }
    std::uint64_t chain = hash(out, 0xcbf29ce484222325ull);
    put(out, damaged_ ? chain + 1 : chain, 8);
    for (const auto& r : records_) {
      std::string rec;
      put(rec, r.index, 4);
      put(rec, r.offset, 8);
      put(rec, r.data.size(), 4);
      rec += r.data;
      chain = hash(rec, chain);
      put(rec, chain, 8);
      out += rec;
    }
    return out;
  }

 private:
  struct File {
    std::string name;
    std::uint64_t device, inode, size;
  };
  struct Record {
    std::uint32_t index;
    std::uint64_t offset;
    std::string data;
  };
  static void put(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(v >> (8 * i));
  }
  static std::uint64_t hash(const std::string& s, std::uint64_t h) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return h;
  }
  // The previous layout, whole pages as records, which recovery still reads.
  std::string magic_ = std::string("Tessaline jrnl2", 15);
  bool damaged_ = false;
  std::vector<File> files_;
  std::vector<Record> records_;
};

// A run of a record's data in the current layout: u16 start · u16 length · bytes.
std::string run(std::uint16_t start, const std::string& bytes) {
  std::string out;
  for (std::size_t v : {static_cast<std::size_t>(start), bytes.size()}) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
  }
  return out + bytes;
}

using sysutils::testing::FileSizeLimit;

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/journal_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path makeFile(const std::string& name, std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::mt19937 random(seed);
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(dir_ / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return dir_ / name;
  }
  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Overwrites most of `a` (enough to spill the page cache to disk several
  // times), appends to both files, and writes a few bytes into `b`.
  static void scribble(JournaledFile& a, JournaledFile& b) {
    const std::string block(1000, 'x');
    for (std::uint64_t at = 100; at + block.size() < a.size(); at += 3000) a.write(at, block.data(), block.size());
    a.write(a.size(), block.data(), block.size());
    b.write(5, "hello", 5);
    b.write(b.size() + 10000, "tail", 4);
  }

  // Runs `change` in a child process that then dies mid-transaction.
  void crashMidTransaction(const std::function<void(JournaledFile&, JournaledFile&)>& change) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      JournaledFile fa(dir_ / "t.dbf", true), fb(dir_ / "t.dbt", true);
      Journal journal(dir_ / "t.dbf.tsj");
      journal.begin({&fa, &fb});
      change(fa, fb);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  fs::path dir_;
};

TEST_F(JournalTest, ReadsSeeWritesAndCommitKeepsThem) {
  const fs::path a = makeFile("t.dbf", 20000, 1);
  const std::string before = contents(a);
  JournaledFile file(a, true);
  Journal journal(dir_ / "t.dbf.tsj");
  journal.begin({&file});
  file.write(8190, "abcd", 4);  // across a page boundary
  file.write(20000, "end", 3);
  char got[7];
  ASSERT_EQ(file.read(8189, got, 6), 6u);
  EXPECT_EQ(std::string(got, 6), before.substr(8189, 1) + "abcd" + before.substr(8194, 1));
  EXPECT_EQ(file.size(), 20003u);
  EXPECT_TRUE(contents(a) == before) << "nothing reaches the file before commit while the cache is small";
  journal.commit();
  EXPECT_FALSE(fs::exists(dir_ / "t.dbf.tsj"));
  std::string expected = before;
  expected.replace(8190, 4, "abcd");
  expected += "end";
  EXPECT_TRUE(contents(a) == expected);
}

// The window is a copy of part of the file that its holder keeps current:
// the pages first written inside it come from there, the rest of each page,
// and any read outside it, from the disk.
TEST_F(JournalTest, AWindowStandsInForTheDiskUntilARollback) {
  const fs::path a = makeFile("t.dbf", 40000, 4);
  const std::string before = contents(a);
  constexpr std::uint64_t kFrom = 5000;  // the window is not on page bounds
  for (const bool commit : {false, true}) {
    JournaledFile file(a, true);
    Journal journal(dir_ / "t.dbf.tsj");
    journal.begin({&file});
    std::string window = before.substr(kFrom, 20000), expected = before;
    file.setWindow(kFrom, reinterpret_cast<const std::uint8_t*>(window.data()), window.size());
    auto write = [&](std::uint64_t at, const std::string& bytes) {
      file.write(at, bytes.data(), bytes.size());
      expected.replace(at, bytes.size(), bytes);
      for (std::size_t i = 0; i < bytes.size(); ++i)
        if (at + i >= kFrom && at + i < kFrom + window.size()) window[at + i - kFrom] = bytes[i];
    };
    write(4000, "aaaa");                   // a page that starts before the window
    write(16380, "bbbbbbbb");              // across two pages inside it
    write(24990, std::string(20, 'c'));    // across its end
    std::string got(before.size(), '\0');
    ASSERT_EQ(file.read(0, got.data(), got.size()), got.size());
    EXPECT_TRUE(got == expected);
    if (commit) {
      journal.commit();
      EXPECT_TRUE(contents(a) == expected);
      break;
    }
    journal.rollback();
    EXPECT_EQ(file.window(), nullptr) << "after a rollback the holder's copy is not the file";
    ASSERT_EQ(file.read(0, got.data(), got.size()), got.size());
    EXPECT_TRUE(got == before);
  }
}

// Runs of neighbouring pages go to the file in one write each: long runs,
// lone pages between gaps, the file's short last page and pages past its end
// must all land where they belong, spilled or written at the commit.
TEST_F(JournalTest, CommitAfterSpillsWritesEveryPageWhereItBelongs) {
  const fs::path a = makeFile("t.dbf", (9 << 20) + 123, 6);
  std::string expected = contents(a);
  JournaledFile file(a, true);
  Journal journal(dir_ / "t.dbf.tsj");
  journal.begin({&file});
  auto write = [&](std::uint64_t at, const std::string& bytes) {
    file.write(at, bytes.data(), bytes.size());
    if (expected.size() < at + bytes.size()) expected.resize(at + bytes.size(), '\0');
    expected.replace(at, bytes.size(), bytes);
  };
  for (std::uint64_t at = 0; at < (6u << 20); at += 700) write(at, "run");  // every page, past a spill
  for (std::uint64_t at = 6u << 20; at < (9u << 20); at += 3 * JournaledFile::kPageSize) write(at + 17, "gap");
  write(expected.size() - 2, "tail");          // across the old end
  write(expected.size() + 20000, "beyond");    // pages past it, zeros between
  // Pages still in the cache, on their way out and on disk read as written.
  std::string seen(expected.size(), '?');
  ASSERT_EQ(file.read(0, seen.data(), seen.size()), seen.size());
  EXPECT_TRUE(seen == expected);
  journal.commit();
  EXPECT_TRUE(contents(a) == expected);
}

TEST_F(JournalTest, RollbackRestoresEveryByteAfterTheCacheSpilled) {
  const fs::path a = makeFile("t.dbf", 9 << 20, 2);
  const fs::path b = makeFile("t.dbt", 3000, 3);
  const std::string beforeA = contents(a), beforeB = contents(b);
  JournaledFile fa(a, true), fb(b, true);
  Journal journal(dir_ / "t.dbf.tsj");
  journal.begin({&fa, &fb});
  scribble(fa, fb);
  EXPECT_NE(contents(a), beforeA) << "the test must make the cache spill";
  journal.rollback();
  EXPECT_TRUE(contents(a) == beforeA);
  EXPECT_TRUE(contents(b) == beforeB);
  EXPECT_EQ(fa.size(), beforeA.size());
  EXPECT_FALSE(fs::exists(dir_ / "t.dbf.tsj"));
  char first;
  fa.read(100, &first, 1);
  EXPECT_EQ(first, beforeA[100]);
}

// A crash: a child process writes and dies without committing or rolling back.
TEST_F(JournalTest, RecoveryAfterACrashRestoresTheFiles) {
  const fs::path a = makeFile("t.dbf", 9 << 20, 4);
  const fs::path b = makeFile("t.dbt", 3000, 5);
  const std::string beforeA = contents(a), beforeB = contents(b);
  crashMidTransaction([&](JournaledFile& fa, JournaledFile& fb) { scribble(fa, fb); });
  ASSERT_TRUE(fs::exists(dir_ / "t.dbf.tsj"));
  ASSERT_NE(contents(a), beforeA) << "the test must make the cache spill";
  // A torn record at the end (the crash came while it was written) is ignored.
  std::ofstream(dir_ / "t.dbf.tsj", std::ios::binary | std::ios::app).write("\x01\x00\x00\x00garbage", 11);
  EXPECT_TRUE(Journal::recover(dir_ / "t.dbf.tsj"));
  EXPECT_TRUE(contents(a) == beforeA);
  EXPECT_TRUE(contents(b) == beforeB);
  EXPECT_FALSE(fs::exists(dir_ / "t.dbf.tsj"));
  EXPECT_FALSE(Journal::recover(dir_ / "t.dbf.tsj"));
}

// A page changed, written out when the cache spilled, and changed again is
// journaled twice; the original bytes must win, after a crash and on rollback.
TEST_F(JournalTest, APageChangedAgainAfterTheCacheSpilledComesBackAsItWas) {
  const fs::path a = makeFile("t.dbf", 9 << 20, 13);
  const fs::path b = makeFile("t.dbt", 3000, 14);
  const std::string beforeA = contents(a), beforeB = contents(b);
  const auto twice = [](JournaledFile& fa, JournaledFile& fb) {
    const std::string block(4096, 'x'), other(100, 'z');
    for (std::uint64_t at = 0; at + block.size() <= fa.size(); at += block.size()) fa.write(at, block.data(), block.size());
    for (std::uint64_t at = 50; at < 100000; at += 1000) fa.write(at, other.data(), other.size());
    // Enough more to spill the pages changed twice.
    for (std::uint64_t at = 4 << 20; at + 10 <= fa.size(); at += 1000) fa.write(at, "yyyyyyyyyy", 10);
    fb.write(7, "b", 1);
  };
  crashMidTransaction(twice);
  ASSERT_NE(contents(a), beforeA) << "the test must make the cache spill";
  EXPECT_TRUE(Journal::recover(dir_ / "t.dbf.tsj"));
  EXPECT_TRUE(contents(a) == beforeA);
  EXPECT_TRUE(contents(b) == beforeB);

  JournaledFile fa(a, true), fb(b, true);
  Journal journal(dir_ / "t.dbf.tsj");
  journal.begin({&fa, &fb});
  twice(fa, fb);
  journal.rollback();
  EXPECT_TRUE(contents(a) == beforeA);
  EXPECT_TRUE(contents(b) == beforeB);
}

// The journal notes what each write replaces as the write comes. Writes in
// order, backwards, over each other, setting bytes to what they hold, or
// changing them back must all come back as they were, after a crash and on
// rollback, and commit must keep exactly what was written.
TEST_F(JournalTest, WritesInAnyOrderComeBackAsTheyWere) {
  using Writer = std::function<void(const std::function<void(std::uint64_t, std::string)>&, const std::string&)>;
  const std::vector<std::pair<std::string, Writer>> cases = {
      {"records in order, one field of each changed",
       [](auto write, const std::string& file) {
         for (std::uint64_t at = 0; at + 73 <= file.size(); at += 73) {
           std::string record = file.substr(at, 73);
           record[20] ^= 1;
           record[23] ^= 2;
           write(at, record);
         }
       }},
      {"backwards",
       [](auto write, const std::string& file) {
         for (auto at = static_cast<std::int64_t>(file.size()) - 20; at > 0; at -= 511)
           write(static_cast<std::uint64_t>(at), "0123456789");
       }},
      {"over each other, and changed back",
       [](auto write, const std::string& file) {
         for (std::uint64_t at = 1000; at + 5000 < file.size(); at += 7919) {
           write(at, std::string(40, 'a'));
           write(at + 10, std::string(10, 'b'));
           write(at, file.substr(at, 25));  // partly back to the bytes it had
           write(at - 30, std::string(35, 'c'));
         }
       }},
      {"scattered bytes, every other one",
       [](auto write, const std::string& file) {
         for (std::uint64_t at = 0; at + 2 <= file.size(); at += 2) write(at, std::string(1, static_cast<char>(file[at] + 1)));
       }},
      {"at random",
       [](auto write, const std::string& file) {
         std::mt19937 random(7);
         for (int i = 0; i < 20000; ++i) {
           const std::uint64_t at = random() % (file.size() - 400);
           std::string bytes = file.substr(at, 1 + random() % 300);
           for (int k = random() % 4; k > 0; --k) bytes[random() % bytes.size()] = static_cast<char>(random());
           write(at, bytes);
         }
       }},
  };
  const fs::path a = makeFile("t.dbf", (5 << 20) + 777, 21);
  const fs::path b = makeFile("t.dbt", 3000, 22);
  const std::string beforeA = contents(a), beforeB = contents(b);
  for (const auto& [name, writer] : cases) {
    SCOPED_TRACE(name);
    const auto change = [&](JournaledFile& fa, JournaledFile& fb, std::string* expected) {
      writer([&](std::uint64_t at, std::string bytes) {
        fa.write(at, bytes.data(), bytes.size());
        if (expected) expected->replace(at, bytes.size(), bytes);
      }, beforeA);
      fb.write(3, "b", 1);
    };
    crashMidTransaction([&](JournaledFile& fa, JournaledFile& fb) { change(fa, fb, nullptr); });
    ASSERT_NE(contents(a), beforeA) << "the test must make the cache spill";
    EXPECT_TRUE(Journal::recover(dir_ / "t.dbf.tsj"));
    EXPECT_TRUE(contents(a) == beforeA) << "after a crash";
    EXPECT_TRUE(contents(b) == beforeB);
    for (const bool commit : {false, true}) {
      JournaledFile fa(a, true), fb(b, true);
      Journal journal(dir_ / "t.dbf.tsj");
      journal.begin({&fa, &fb});
      std::string expected = beforeA;
      change(fa, fb, &expected);
      if (!commit) {
        journal.rollback();
        EXPECT_TRUE(contents(a) == beforeA) << "after a rollback";
        continue;
      }
      journal.commit();
      EXPECT_TRUE(contents(a) == expected) << "after the commit";
      std::ofstream(a, std::ios::binary).write(beforeA.data(), static_cast<std::streamsize>(beforeA.size()));
      std::ofstream(b, std::ios::binary).write(beforeB.data(), static_cast<std::streamsize>(beforeB.size()));
    }
  }
}

TEST_F(JournalTest, AJournalWithATornHeaderIsDroppedAndTouchesNothing) {
  const fs::path a = makeFile("t.dbf", 5000, 6);
  const std::string before = contents(a);
  for (int length : {0, 12, 16 + 4 + 20}) {
    JournalBytes journal;
    journal.file(a);
    std::string bytes = journal.bytes();
    bytes.resize(static_cast<std::size_t>(length));
    std::ofstream(dir_ / "t.dbf.tsj", std::ios::binary) << bytes;
    EXPECT_TRUE(Journal::recover(dir_ / "t.dbf.tsj")) << length;
    EXPECT_TRUE(contents(a) == before) << length;
    EXPECT_FALSE(fs::exists(dir_ / "t.dbf.tsj")) << length;
  }
}

// Journals a crash cannot leave: each is refused, naming the journal, and no
// file anywhere changes.
TEST_F(JournalTest, AHostileJournalIsRefusedAndChangesNothing) {
  fs::create_directory(dir_ / "tables");
  const fs::path outside = makeFile("outside.dbf", 9000, 8);
  const fs::path table = dir_ / "tables" / "t.dbf";
  const fs::path journalPath = dir_ / "tables" / "t.dbf.tsj";
  const std::string page(JournaledFile::kPageSize, 'X');
  struct Case {
    const char* what;
    const char* expected;  // in the message
    std::function<void(JournalBytes&)> build;
    std::function<void()> prepare = [] {};
  };
  const std::vector<Case> cases = {
      {"a parent folder", "not a file of table", [&](JournalBytes& j) { j.file(outside, "../outside.dbf").record(0, 0, page); }},
      {"an absolute path", "not a file of table", [&](JournalBytes& j) { j.file(outside, outside.string()).record(0, 0, page); }},
      {"another table", "not a file of table", [&](JournalBytes& j) { j.file(table, "other.dbf").record(0, 0, page); }},
      {"a name with a NUL", "not a file of table",
       [&](JournalBytes& j) { j.file(table, std::string("t.dbf\0/x", 8)).record(0, 0, page); }},
      {"a symlinked target", "symbolic link", [&](JournalBytes& j) { j.file(outside, "t.dbt").record(0, 0, page); },
       [&] { fs::create_symlink(outside, dir_ / "tables" / "t.dbt"); }},
      // Its other name is outside the folder: cutting it to the recorded
      // size would cut that file.
      {"a hard-linked target", "more than one name",
       [&](JournalBytes& j) { j.file(outside, "t.dbt", 100).record(0, 0, std::string(100, 'X')); },
       [&] { fs::create_hard_link(outside, dir_ / "tables" / "t.dbt"); }},
      {"a target that is a folder", "not a regular file", [&](JournalBytes& j) { j.file(table, "t.dbt"); },
       [&] { fs::create_directory(dir_ / "tables" / "t.dbt"); }},
      {"another file's identity", "not the file it was written for",
       [&](JournalBytes& j) { j.file(outside, "t.dbf").record(0, 0, page); }},
      {"a target shorter than recorded", "shorter",
       [&](JournalBytes& j) { j.file(table, "t.dbf", 1 << 20); }},
      {"a record past the original end", "does not fit",
       [&](JournalBytes& j) { j.file(table).record(0, 1ull << 40, page); }},
      {"a record of a file it does not name", "does not fit",
       [&](JournalBytes& j) { j.file(table).record(3, 0, page); }},
      // The current layout: runs of changed bytes.
      {"a run past the end of the file", "does not fit",
       [&](JournalBytes& j) { j.magic("Tessaline jrnl3").file(table).record(0, 8192, run(800, std::string(10, 'r'))); }},
      {"runs out of order", "does not fit",
       [&](JournalBytes& j) {
         j.magic("Tessaline jrnl3").file(table).record(0, 0, run(100, "abc") + run(50, "def"));
       }},
      {"a run longer than its record", "does not fit",
       [&](JournalBytes& j) { j.magic("Tessaline jrnl3").file(table).record(0, 0, run(100, "abc").substr(0, 6)); }},
      {"a header that fails its checksum", "checksum", [&](JournalBytes& j) { j.file(table).damageHeader(); }},
      {"the older format", "older version", [&](JournalBytes& j) { j.file(table).magic("Tessaline jrnl1"); }},
      {"something else", "not a journal", [&](JournalBytes& j) { j.file(table).magic("GIF89a plus junk"); }},
      {"a symlinked journal", "symbolic link", [&](JournalBytes& j) { j.file(table).record(0, 0, page); },
       [&] {
         fs::rename(journalPath, dir_ / "real.tsj");
         fs::create_symlink(dir_ / "real.tsj", journalPath);
       }},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_ / "tables");
    fs::remove(dir_ / "real.tsj");
    fs::create_directory(dir_ / "tables");
    makeFile("tables/t.dbf", 9000, 9);
    const std::string before = contents(table), outsideBefore = contents(outside);
    JournalBytes journal;
    c.build(journal);
    std::ofstream(journalPath, std::ios::binary) << journal.bytes();
    c.prepare();
    const std::string journalBefore = contents(journalPath);
    try {
      Journal::recover(journalPath);
      ADD_FAILURE() << c.what << ": recovered";
    } catch (const TableError& e) {
      EXPECT_NE(std::string(e.what()).find("t.dbf.tsj"), std::string::npos) << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.what << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find('\0'), std::string::npos) << c.what;
    }
    EXPECT_TRUE(contents(table) == before) << c.what;
    EXPECT_TRUE(contents(outside) == outsideBefore) << c.what;
    EXPECT_TRUE(contents(journalPath) == journalBefore) << c.what << ": the journal must stay";
  }
}

// A full disk: the journal cannot grow after some pages reached the files.
// Rollback must still restore them, from what the journal already holds.
TEST_F(JournalTest, RollbackRestoresTheFilesWhenTheJournalCannotGrow) {
  const fs::path a = makeFile("t.dbf", 5 << 20, 10);
  const fs::path b = makeFile("t.dbt", 5 << 20, 11);
  const std::string beforeA = contents(a), beforeB = contents(b);
  JournaledFile fa(a, true), fb(b, true);
  Journal journal(dir_ / "t.dbf.tsj");
  journal.begin({&fa, &fb});
  {
    // Writes past 6.5 MB of any file fail (EFBIG) instead of killing us.
    FileSizeLimit limit(13 << 19);
    const std::string block(4096, 'y');
    try {
      for (std::uint64_t at = 0; at < fa.size(); at += block.size()) fa.write(at, block.data(), block.size());
      ASSERT_NE(contents(a), beforeA) << "the test must make the cache spill";
      for (std::uint64_t at = 0; at < fb.size(); at += block.size()) fb.write(at, block.data(), block.size());
      journal.commit();
      FAIL() << "the journal grew past the limit";
    } catch (const TableError& e) {
      EXPECT_NE(std::string(e.what()).find("t.dbf.tsj"), std::string::npos) << e.what();
    }
    journal.rollback();
  }
  EXPECT_TRUE(contents(a) == beforeA);
  EXPECT_TRUE(contents(b) == beforeB);
  EXPECT_FALSE(fs::exists(dir_ / "t.dbf.tsj"));
}

// A table whose name leaves no room for the journal's: reading it works,
// writing it fails with the reason and changes nothing.
TEST_F(JournalTest, AJournalNameTooLongForTheFileSystemFailsOnlyWrites) {
  const std::string name = std::string(255 - 4, 'n') + ".dbf";
  const fs::path a = makeFile(name, 20000, 12);
  const std::string before = contents(a);
  EXPECT_FALSE(Journal::recover(dir_ / (name + ".tsj")));
  JournaledFile file(a, true);
  Journal journal(dir_ / (name + ".tsj"));
  journal.begin({&file});
  const std::string block(6 << 20, 'z');
  try {
    file.write(0, block.data(), block.size());
    journal.commit();
    FAIL() << "wrote without a journal";
  } catch (const TableError& e) {
    EXPECT_NE(std::string(e.what()).find("longer than the file system allows"), std::string::npos) << e.what();
  }
  journal.rollback();
  EXPECT_TRUE(contents(a) == before);
}

// A folder path so long that the table's path just fits the system's limit
// and its journal's would not: the journal is reached from the folder, so
// writing and recovery work as anywhere else.
TEST_F(JournalTest, AFolderPathTooLongForTheJournalsFullPathStillWrites) {
  fs::path folder = dir_;
  while (folder.string().size() < PATH_MAX - 300) folder /= std::string(200, 'd');
  folder /= std::string(PATH_MAX - 1 - folder.string().size() - 1 - 6, 'e');
  fs::create_directories(folder);
  const fs::path table = folder / "t.dbf";
  const fs::path journalPath = table.string() + ".tsj";
  ASSERT_LT(table.string().size(), static_cast<std::size_t>(PATH_MAX));
  ASSERT_GE(journalPath.string().size(), static_cast<std::size_t>(PATH_MAX));
  std::ofstream(table, std::ios::binary) << std::string(20000, 'a');
  EXPECT_FALSE(Journal::recover(journalPath));
  JournaledFile file(table, true);
  Journal journal(journalPath);
  journal.begin({&file});
  const std::string block(5 << 20, 'b');
  file.write(0, block.data(), block.size());  // spills: the journal exists now
  journal.rollback();
  EXPECT_TRUE(contents(table) == std::string(20000, 'a'));
  journal.begin({&file});
  file.write(0, "c", 1);
  journal.commit();
  EXPECT_EQ(contents(table), "c" + std::string(19999, 'a'));
}

TEST_F(JournalTest, ReadOnlyFilesAreRefused) {
  const fs::path a = makeFile("t.dbf", 100, 7);
  fs::permissions(a, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  JournaledFile file(a, true);
  EXPECT_FALSE(file.writable());
  Journal journal(dir_ / "t.dbf.tsj");
  try {
    journal.begin({&file});
    FAIL() << "begin() accepted a read-only file";
  } catch (const TableError& e) {
    EXPECT_EQ(e.kind(), TableError::Kind::Access);
    EXPECT_NE(std::string(e.what()).find("t.dbf"), std::string::npos);
  }
}

// What a table that is not there left, as the next use of its name sorts it.
TEST_F(JournalTest, RemainsOfATableThatIsNotThereAreOursOnlyWithItsSign) {
  const auto names = [](const std::vector<fs::path>& files) {
    std::vector<std::string> out;
    for (const fs::path& f : files) out.push_back(f.filename().string());
    return out;
  };
  using Names = std::vector<std::string>;
  const struct Case {
    const char* what;
    const char* table;
    Names files;
    Names ours, strays;  // ours in the order they go: the sign last
  } cases[] = {
      {"a DROP cut short, any case", "t.db", {"T.DB.new~", "t.px", "T.MB", "t.X02", "t.y02", "t.XG0", "t.val", "t.db.tsj"},
       {"t.db.tsj", "T.MB", "t.X02", "t.XG0", "t.px", "t.val", "t.y02", "T.DB.new~"}, {}},
      {"a CREATE cut short", "t.dbf", {"t.dbf.new~", "t.dbt", "t.cdx.new~"}, {"t.cdx.new~", "t.dbt", "t.dbf.new~"}, {}},
      {"no sign: only our own leftovers are ours", "t.db", {"t.px", "t.db.commit~", "t.px.new~", "t.txt", "u.mb"},
       {"t.db.commit~", "t.px.new~"}, {"t.px"}},
      {"an .NDX may be any table's", "t.dbf", {"t.ndx", "t.cpg"}, {}, {"t.cpg"}},
      {"with the sign, an .NDX of its name goes", "t.dbf", {"t.dbf.new~", "t.ndx"}, {"t.ndx", "t.dbf.new~"}, {}},
      {"the table is there, in another case", "t.db", {"T.DB", "t.px", "t.db.new~"}, {}, {}},
      {"another table's files", "t.dbf", {"t.db.new~", "t.px", "t2.dbt"}, {}, {}},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const std::string& f : c.files) std::ofstream(dir_ / f) << f;
    const TableRemains remains = remainsOfTable(dir_ / c.table);
    EXPECT_EQ(names(remains.ours), c.ours) << c.what;
    EXPECT_EQ(names(remains.strays), c.strays) << c.what;
  }
  // A link goes as a link, never what it points at; a folder or a sign that
  // is a link is no file of ours.
  fs::remove_all(dir_);
  fs::create_directory(dir_);
  std::ofstream(dir_ / "elsewhere") << "kept";
  std::ofstream(dir_ / "t.db.new~") << "sign";
  fs::create_symlink(dir_ / "elsewhere", dir_ / "t.mb");
  fs::create_directory(dir_ / "t.px");
  removeRemainsOfTable(dir_ / "t.db");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "t.mb")));
  EXPECT_FALSE(fs::exists(dir_ / "t.db.new~"));
  EXPECT_TRUE(fs::is_directory(dir_ / "t.px"));
  EXPECT_EQ(contents(dir_ / "elsewhere"), "kept");
  fs::remove(dir_ / "t.px");
  fs::create_symlink(dir_ / "elsewhere", dir_ / "t.db.new~");
  std::ofstream(dir_ / "t.mb") << "memo";
  EXPECT_EQ(names(remainsOfTable(dir_ / "t.db").strays), Names{"t.mb"});
}

}  // namespace
}  // namespace storage
