#include "storage/journal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <random>

#include "storage/errors.h"

namespace storage {
namespace {

namespace fs = std::filesystem;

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

  fs::path dir_;
};

TEST_F(JournalTest, ReadsSeeWritesAndCommitKeepsThem) {
  const fs::path a = makeFile("a.dat", 20000, 1);
  const std::string before = contents(a);
  JournaledFile file(a, true);
  Journal journal(dir_ / "a.dat.tsj");
  journal.begin({&file});
  file.write(8190, "abcd", 4);  // across a page boundary
  file.write(20000, "end", 3);
  char got[7];
  ASSERT_EQ(file.read(8189, got, 6), 6u);
  EXPECT_EQ(std::string(got, 6), before.substr(8189, 1) + "abcd" + before.substr(8194, 1));
  EXPECT_EQ(file.size(), 20003u);
  EXPECT_EQ(contents(a), before) << "nothing reaches the file before commit while the cache is small";
  journal.commit();
  EXPECT_FALSE(fs::exists(dir_ / "a.dat.tsj"));
  std::string expected = before;
  expected.replace(8190, 4, "abcd");
  expected += "end";
  EXPECT_EQ(contents(a), expected);
}

TEST_F(JournalTest, RollbackRestoresEveryByteAfterTheCacheSpilled) {
  const fs::path a = makeFile("a.dat", 9 << 20, 2);
  const fs::path b = makeFile("b.dat", 3000, 3);
  const std::string beforeA = contents(a), beforeB = contents(b);
  JournaledFile fa(a, true), fb(b, true);
  Journal journal(dir_ / "a.dat.tsj");
  journal.begin({&fa, &fb});
  scribble(fa, fb);
  EXPECT_NE(contents(a), beforeA) << "the test must make the cache spill";
  journal.rollback();
  EXPECT_EQ(contents(a), beforeA);
  EXPECT_EQ(contents(b), beforeB);
  EXPECT_EQ(fa.size(), beforeA.size());
  EXPECT_FALSE(fs::exists(dir_ / "a.dat.tsj"));
  char first;
  fa.read(100, &first, 1);
  EXPECT_EQ(first, beforeA[100]);
}

// A crash is simulated by copying the files and the journal as they are in
// the middle of a transaction, and recovering the copy.
TEST_F(JournalTest, RecoveryAfterACrashRestoresTheFiles) {
  const fs::path a = makeFile("a.dat", 9 << 20, 4);
  const fs::path b = makeFile("b.dat", 3000, 5);
  const std::string beforeA = contents(a), beforeB = contents(b);
  const fs::path crashed = dir_ / "crashed";
  fs::create_directory(crashed);
  {
    JournaledFile fa(a, true), fb(b, true);
    Journal journal(dir_ / "a.dat.tsj");
    journal.begin({&fa, &fb});
    scribble(fa, fb);
    ASSERT_TRUE(fs::exists(dir_ / "a.dat.tsj"));
    for (const char* name : {"a.dat", "b.dat", "a.dat.tsj"}) fs::copy_file(dir_ / name, crashed / name);
    journal.commit();
  }
  // A torn record at the end (the crash came while it was written) is ignored.
  std::ofstream(crashed / "a.dat.tsj", std::ios::binary | std::ios::app).write("\x01\x00\x00\x00garbage", 11);
  EXPECT_TRUE(Journal::recover(crashed / "a.dat.tsj"));
  EXPECT_EQ(contents(crashed / "a.dat"), beforeA);
  EXPECT_EQ(contents(crashed / "b.dat"), beforeB);
  EXPECT_FALSE(fs::exists(crashed / "a.dat.tsj"));
  EXPECT_FALSE(Journal::recover(crashed / "a.dat.tsj"));
}

TEST_F(JournalTest, AJournalWithATornHeaderIsDroppedAndTouchesNothing) {
  const fs::path a = makeFile("a.dat", 5000, 6);
  const std::string before = contents(a);
  std::ofstream(dir_ / "a.dat.tsj", std::ios::binary).write("Tessaline jr", 12);
  EXPECT_TRUE(Journal::recover(dir_ / "a.dat.tsj"));
  EXPECT_EQ(contents(a), before);
  EXPECT_FALSE(fs::exists(dir_ / "a.dat.tsj"));
}

TEST_F(JournalTest, AJournalNamingAFileOutsideItsFolderIsDroppedAndTouchesNothing) {
  fs::create_directory(dir_ / "tables");
  const fs::path outside = makeFile("outside.dat", 100, 5);
  const std::string before = contents(outside);
  for (const std::string& name : {std::string("../outside.dat"), outside.string()}) {
    // A well-formed header: magic, one file of original size 0, checksum.
    std::vector<std::uint8_t> header(std::begin("Tessaline jrnl1"), std::end("Tessaline jrnl1"));
    auto put = [&](std::uint64_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) header.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(1, 4);
    put(0, 8);
    put(name.size(), 4);
    header.insert(header.end(), name.begin(), name.end());
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::uint8_t b : header) hash = (hash ^ b) * 0x100000001b3ull;
    put(hash, 8);
    const fs::path journal = dir_ / "tables" / "t.db.tsj";
    std::ofstream(journal, std::ios::binary).write(reinterpret_cast<const char*>(header.data()),
                                                   static_cast<std::streamsize>(header.size()));
    EXPECT_TRUE(Journal::recover(journal)) << name;
    EXPECT_FALSE(fs::exists(journal)) << name;
    EXPECT_EQ(contents(outside), before) << name;
  }
}

TEST_F(JournalTest, ReadOnlyFilesAreRefused) {
  const fs::path a = makeFile("a.dat", 100, 7);
  fs::permissions(a, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  JournaledFile file(a, true);
  EXPECT_FALSE(file.writable());
  Journal journal(dir_ / "a.dat.tsj");
  try {
    journal.begin({&file});
    FAIL() << "begin() accepted a read-only file";
  } catch (const TableError& e) {
    EXPECT_EQ(e.kind(), TableError::Kind::Access);
    EXPECT_NE(std::string(e.what()).find("a.dat"), std::string::npos);
  }
}

}  // namespace
}  // namespace storage
