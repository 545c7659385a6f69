#include "storage/table_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "storage/errors.h"

namespace storage {
namespace {

namespace fs = std::filesystem;

// Another process holding a classic (process-owned) fcntl lock, as other
// programs of the folder take them. In this process it would be dropped by
// any close() of the file, ours included.
class ForeignLock {
 public:
  ForeignLock(const fs::path& file, off_t start, short type, off_t length = 1) {
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      const int fd = ::open(file.c_str(), O_RDWR);
      struct flock fl {};
      fl.l_type = type;
      fl.l_whence = SEEK_SET;
      fl.l_start = start;
      fl.l_len = length;
      char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
      if (::write(ready[1], &ok, 1) == 1 && ::read(done[0], &ok, 1) < 0) ok = 0;
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char ok = 'n';
    locked_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
    ::close(ready[0]);
  }
  ~ForeignLock() {
    ::close(done_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool locked_ = false;
};

// Locks of one process conflict here like those of two processes: OFD locks
// belong to the open file description, not to the process.
class TableLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/table_lock_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "t.dbf") << "x";
    std::ofstream(dir_ / "u.db") << "x";
    setLockWait(std::chrono::milliseconds(30));
  }
  void TearDown() override {
    setLockWait(std::chrono::milliseconds(-1));
    fs::remove_all(dir_);
  }
  // True when `lock` can be taken in `mode` now.
  static bool canTake(TableLock& lock, LockMode mode) {
    try {
      lock.acquire(mode);
      return true;
    } catch (const TableError& e) {
      EXPECT_EQ(e.kind(), TableError::Kind::InUse);
      EXPECT_EQ(std::string(e.what()), "table " + lock.table().string() + " is in use by another program");
      return false;
    }
  }
  fs::path dir_;
};

TEST_F(TableLockTest, ReadersShareWritersExclude) {
  const struct {
    LockMode first, second;
    bool together;
  } cases[] = {
      {LockMode::Shared, LockMode::Shared, true},     {LockMode::Shared, LockMode::Exclusive, false},
      {LockMode::Shared, LockMode::Write, false},     {LockMode::Exclusive, LockMode::Shared, false},
      {LockMode::Write, LockMode::Shared, false},     {LockMode::Write, LockMode::Write, false},
      {LockMode::Exclusive, LockMode::Exclusive, false},
  };
  for (const auto& c : cases) {
    TableLock a(dir_ / "t.dbf"), b(dir_ / "T.DBF");  // one table whatever the case of its name
    a.acquire(c.first);
    EXPECT_EQ(canTake(b, c.second), c.together) << int(c.first) << " then " << int(c.second);
    a.release();
    EXPECT_TRUE(canTake(b, c.second));
    EXPECT_EQ(b.mode(), c.second);
  }
}

TEST_F(TableLockTest, TablesAreIndependentAndOneHolderLeavingKeepsTheOthersLock) {
  TableLock writer(dir_ / "t.dbf"), other(dir_ / "u.db");
  writer.acquire(LockMode::Write);
  EXPECT_TRUE(canTake(other, LockMode::Write));
  {
    TableLock reader1(dir_ / "u.db");
    EXPECT_FALSE(canTake(reader1, LockMode::Shared));
  }  // its descriptor closes; the lock of `other` on the same file stays
  TableLock reader2(dir_ / "u.db");
  EXPECT_FALSE(canTake(reader2, LockMode::Shared));
  // A downgrade is immediate and lets readers in.
  other.acquire(LockMode::Exclusive);
  other.acquire(LockMode::Shared);
  EXPECT_TRUE(canTake(reader2, LockMode::Shared));
}

// Locks other programs of the folder take: a writer waits for them, and
// takes the dBASE family's own while it writes.
TEST_F(TableLockTest, ForeignLocksHoldWritersBack) {
  // What each xBase locking scheme locks for the header (append), record 1
  // and record 4,000,000 (a big table), and the whole file (FLOCK()), in
  // the offsets Harbour's hbrdddbf.h gives (DBF_LOCKPOS_*, DBF_FLCKSIZE_*);
  // record n of the FoxPro scheme without a structural index is at the base
  // plus the record's offset in the file.
  struct Case {
    const char* what;
    off_t start;
    short type;  // theirs
    off_t length = 1;
  };
  const Case xbase[] = {
      {"Clipper/COMIX header", 1000000000, F_WRLCK},
      {"Clipper/COMIX record 1", 1000000001, F_WRLCK},
      {"Clipper/COMIX record 4000000", 1004000000, F_WRLCK},
      {"Clipper/COMIX file", 1000000001, F_WRLCK, 1000000000},
      {"FoxPro (no structural index) header", 0x40000000, F_WRLCK},
      {"FoxPro (no structural index) record 1", 0x40000000 + 0x62, F_WRLCK},
      {"FoxPro (no structural index) file", 0x40000001, F_WRLCK, 0x3ffffffd},
      {"FoxPro CDX header", 0x7ffffffe, F_WRLCK},
      {"FoxPro CDX record 1", 0x7ffffffe - 1, F_WRLCK},
      {"FoxPro CDX file", 0x7ffffffe - 0x07ffffff, F_WRLCK, 0x07ffffff},
      {"Harbour 32-bit/Clipper 2 header", 4000000000LL, F_WRLCK},
      {"Harbour 32-bit/Clipper 2 record 1", 4000000001LL, F_WRLCK},
      {"Harbour 32-bit/Clipper 2 file", 4000000001LL, F_WRLCK, 294967295},
      {"Harbour 64-bit header", 0x7f00000000000000LL, F_WRLCK},
      {"Harbour 64-bit record 1", 0x7f00000000000001LL, F_WRLCK},
      {"Harbour 64-bit record 4000000", 0x7f00000000000000LL + 4000000, F_WRLCK},
      {"Harbour 64-bit file", 0x7f00000000000001LL, F_WRLCK, 0xfffffffeLL},
      {"table opened exclusive", 0x7fffffff, F_WRLCK},
  };
  for (const Case& c : xbase) {
    TableLock writer(dir_ / "t.dbf");
    {
      ForeignLock theirs(dir_ / "t.dbf", c.start, c.type, c.length);
      ASSERT_TRUE(theirs.locked()) << c.what;
      EXPECT_FALSE(canTake(writer, LockMode::Write)) << c.what;
      EXPECT_TRUE(canTake(writer, LockMode::Shared)) << c.what << ": reading takes none of them";
    }
    EXPECT_TRUE(canTake(writer, LockMode::Write)) << c.what;
    EXPECT_FALSE(ForeignLock(dir_ / "t.dbf", c.start, c.type, c.length).locked()) << c.what << ": ours holds theirs back";
  }

  // Paradox: a classic engine's lock file, held, marks the folder in use; a
  // leftover nobody holds does not.
  for (const char* name : {"PDOXUSRS.LCK", "paradox.lck", "U.LCK"}) {
    std::ofstream(dir_ / name) << "";
    TableLock writer(dir_ / "u.db");
    EXPECT_TRUE(canTake(writer, LockMode::Write)) << name << " left over";
    writer.release();
    {
      ForeignLock theirs(dir_ / name, 0x10, F_RDLCK);
      ASSERT_TRUE(theirs.locked()) << name;
      EXPECT_FALSE(canTake(writer, LockMode::Write)) << name << " held";
      EXPECT_TRUE(canTake(writer, LockMode::Shared)) << name << " held";
    }
    fs::remove(dir_ / name);
  }
}

// A folder removed and copied back (a backup restored) while a holder of
// its lock stays, between two of its statements: the next time it locks,
// it locks through the folder's new lock file, which the others lock.
TEST_F(TableLockTest, AReplacedFolderIsLockedThroughItsNewLockFile) {
  const struct {
    LockMode kept, other;
  } cases[] = {{LockMode::Write, LockMode::Shared}, {LockMode::Shared, LockMode::Exclusive},
               {LockMode::Exclusive, LockMode::Exclusive}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.kept)) + " kept, " + std::to_string(int(c.other)) + " other");
    TableLock session(dir_ / "t.dbf");
    session.acquire(c.kept);
    session.release();
    const fs::path backup = dir_.string() + ".backup";
    fs::copy(dir_, backup);
    fs::remove_all(dir_);
    fs::copy(backup, dir_);
    fs::remove_all(backup);
    session.acquire(c.kept);
    TableLock other(dir_ / "t.dbf");
    EXPECT_FALSE(canTake(other, c.other));
    session.release();
    EXPECT_TRUE(canTake(other, c.other));
  }
}

// A lock file that is a link, or has a second name (which could be another
// file of the user's), is neither used nor has its mode changed: every
// lock of its folder fails naming it, writing and reading alike.
TEST_F(TableLockTest, ALinkedLockFileIsRefused) {
  const fs::path lockFile = dir_ / kLockFileName, elsewhere = dir_.string() + ".elsewhere";
  std::ofstream(elsewhere) << "someone's file";
  fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write);
  const struct {
    const char* what;
    void (*make)(const fs::path& target, const fs::path& link);
    const char* message;
  } cases[] = {
      {"hard link", [](const fs::path& t, const fs::path& l) { fs::create_hard_link(t, l); },
       "has other names (hard links); remove it while no program uses the folder"},
      {"symbolic link", [](const fs::path& t, const fs::path& l) { fs::create_symlink(t, l); },
       "is a symbolic link; remove it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(elsewhere, lockFile);
    for (const LockMode mode : {LockMode::Shared, LockMode::Write}) {
      TableLock lock(dir_ / "t.dbf");
      try {
        lock.acquire(mode);
        ADD_FAILURE() << "locked through a " << c.what;
      } catch (const TableError& e) {
        EXPECT_EQ(e.kind(), TableError::Kind::Access);
        EXPECT_EQ(std::string(e.what()),
                  "cannot lock table " + (dir_ / "t.dbf").string() + ": lock file " + lockFile.string() + " " + c.message);
      }
    }
    EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(lockFile);
  }
  fs::remove(elsewhere);
  TableLock lock(dir_ / "t.dbf");
  EXPECT_TRUE(canTake(lock, LockMode::Write));  // once it is gone, a lock file of its own is made
}

TEST_F(TableLockTest, WaitComesFromTheEnvironmentUnlessSet) {
  setLockWait(std::chrono::milliseconds(-1));
  ::setenv("TESSALINE_LOCK_WAIT_MS", "250", 1);
  EXPECT_EQ(lockWait().count(), 250);
  ::setenv("TESSALINE_LOCK_WAIT_MS", "soon", 1);
  EXPECT_EQ(lockWait(), kDefaultLockWait);
  ::unsetenv("TESSALINE_LOCK_WAIT_MS");
  EXPECT_EQ(lockWait(), kDefaultLockWait);
  setLockWait(std::chrono::milliseconds(7));
  EXPECT_EQ(lockWait().count(), 7);
}

TEST_F(TableLockTest, FileIsLockedSeesAnyHolder) {
  const fs::path file = dir_ / "PDOXUSRS.NET";
  EXPECT_FALSE(fileIsLocked(file));  // missing
  std::ofstream(file) << "";
  EXPECT_FALSE(fileIsLocked(file));
  const int fd = ::open(file.c_str(), O_RDONLY);
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 100;
  fl.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &fl), 0);
  EXPECT_TRUE(fileIsLocked(file));
  ::close(fd);
  EXPECT_FALSE(fileIsLocked(file));
}

}  // namespace
}  // namespace storage
