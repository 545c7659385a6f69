// The file-system seam's own rules: what it refuses to write, what it never
// waits on, renames that keep or replace, and the fault injector that the
// in-process crash and full-disk runs use.
#include "storage/os_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <iterator>

namespace storage {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder of its own and turns the outcome of an open into a word to
// compare. The fault injector is shared by the whole process, so it is part of what must be reset
// between tests.
class OsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folder; the
    // removal below clears what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("tessaline-osfile-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Disarmed first, so that a fault still waiting in one test cannot strike in the next.
    setFault(std::nullopt);
    fs::remove_all(dir_);
  }
  fs::path make(const std::string& name, const std::string& bytes) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The cause `open` fails with, or "opened".
  template <typename Open>
  static std::string causeOf(Open&& open) {
    try {
      open();
      return "opened";
    } catch (const OsError& e) {
      switch (e.cause()) {
        case OsError::Cause::Link: return "link";
        case OsError::Cause::HardLinked: return "hard linked";
        case OsError::Cause::NotRegular: return "not regular";
        case OsError::Cause::Exists: return "exists";
        case OsError::Cause::NotFound: return "not found";
        // A cause not listed comes back as its message, so a failed comparison shows what really
        // happened.
        default: return e.what();
      }
    }
  }
  fs::path dir_;
};

TEST_F(OsFileTest, WritingRefusesLinksAndSecondNamesWhereReadingFollowsThem) {
  const fs::path real = make("real.dbf", "bytes");
  fs::create_symlink(real, dir_ / "link.dbf");
  // From here on real.dbf has two names as well, which is why second.dbf is refused for writing
  // but opens for reading.
  fs::create_hard_link(real, dir_ / "second.dbf");
  fs::create_directory(dir_ / "folder.dbf");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.dbt").c_str(), 0600), 0);
  struct Case {
    const char* name;
    OsFile::Access access;
    OsFile::Follow follow;
    const char* expected;
  };
  using A = OsFile::Access;
  using F = OsFile::Follow;
  const Case cases[] = {
      {"link.dbf", A::ReadWrite, F::Never, "link"},
      {"link.dbf", A::Read, F::Never, "link"},
      {"link.dbf", A::Read, F::Links, "opened"},
      {"second.dbf", A::ReadWrite, F::Never, "hard linked"},
      {"second.dbf", A::Read, F::Never, "opened"},
      {"folder.dbf", A::Read, F::Links, "not regular"},
      {"fifo.dbt", A::Read, F::Links, "not regular"},
      {"fifo.dbt", A::ReadWrite, F::Never, "not regular"},
      {"missing.dbf", A::Read, F::Links, "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Never waiting: a FIFO without a writer would block a plain open.
    auto result = std::async(std::launch::async, [&] { return causeOf([&] { OsFile::open(dir_ / c.name, c.access, c.follow); }); });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Without this a stuck open would hang the test for good: both get and the destructor of a
      // future from std::async wait for the thread.
      const int writer = ::open((dir_ / c.name).c_str(), O_WRONLY | O_NONBLOCK);  // lets a blocked open go
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "the open waited";
    }
    EXPECT_EQ(result.get(), c.expected);
  }
  try {
    OsFile::open(dir_ / "link.dbf", A::ReadWrite);
  } catch (const OsError& e) {
    EXPECT_NE(std::string(e.what()).find("link.dbf"), std::string::npos) << e.what();
  }
  // None of the refused opens may have cut or changed the file behind the names.
  EXPECT_EQ(contents(real), "bytes");
}

TEST_F(OsFileTest, NewFilesRefuseAnyEntryInTheWayDanglingLinksIncluded) {
  fs::create_symlink(dir_ / "nowhere.dbf", dir_ / "dangling.dbf");
  const fs::path leftover = make("t.dbf.new~", "old");
  // The link's target does not exist, yet the entry itself counts: O_EXCL refuses it, and
  // createReplacing finds a link where it would replace only a regular file.
  EXPECT_EQ(causeOf([&] { OsFile::createNew(dir_ / "dangling.dbf"); }), "exists");
  EXPECT_EQ(causeOf([&] { OsFile::createReplacing(dir_ / "dangling.dbf"); }), "link");
  EXPECT_EQ(causeOf([&] { createDurable(dir_ / "dangling.dbf", std::vector<std::uint8_t>{1, 2}); }), "exists");
  // exists follows links, but here it is asked for the target's own name, which a create through
  // the link would have made.
  EXPECT_FALSE(fs::exists(dir_ / "nowhere.dbf")) << "nothing where the link points";
  EXPECT_EQ(causeOf([&] { OsFile::createNew(leftover); }), "exists");
  OsFile::createReplacing(leftover).writeAt(0, "new", 3);
  EXPECT_EQ(contents(leftover), "new");
}

TEST_F(OsFileTest, RenamesReplaceOrKeepAndHardLinksAndRemovalsTellWhatHappened) {
  const fs::path a = make("a", "A"), b = make("b", "B"), c = make("c", "C");
  // A refused rename must leave both files as they were; the next step relies on a still being
  // there.
  EXPECT_EQ(causeOf([&] { renameNoReplace(a, b); }), "exists");
  EXPECT_EQ(contents(b), "B");
  replaceFile(a, b);
  EXPECT_EQ(contents(b), "A");
  EXPECT_FALSE(fs::exists(a));
  // The name a is free again only because replaceFile moved its file to b.
  renameNoReplace(c, a);
  EXPECT_EQ(contents(a), "C");
  hardLink(a, dir_ / "a2");
  EXPECT_EQ(OsFile::open(dir_ / "a2", OsFile::Access::Read).linkCount(), 2u);
  EXPECT_TRUE(FileIdentity::of(a).sameFileAs(FileIdentity::of(dir_ / "a2")));
  // b now holds the file that used to be called a, and a the one that was c, so equal names in the
  // past do not make them the same file.
  EXPECT_FALSE(FileIdentity::of(a).sameFileAs(FileIdentity::of(b)));
  EXPECT_TRUE(removeFile(dir_ / "a2"));
  // The second removal finds nothing and says so with false instead of throwing.
  EXPECT_FALSE(removeFile(dir_ / "a2"));
  EXPECT_EQ(entryType(dir_ / "a2"), EntryType::Absent);
}

TEST_F(OsFileTest, ReadsWritesTruncatesAndScratchFilesLeaveNoName) {
  OsFile file = OsFile::createNew(dir_ / "t.db");
  file.writeAt(0, "0123456789", 10);
  std::string first = "ab", second = "cd";
  std::vector<OsFile::Piece> pieces{{first.data(), 2}, {second.data(), 2}};
  // The pieces land one after the other from offset 3: "ab" on bytes 3 and 4, "cd" on 5 and 6,
  // giving 012, abcd, 789.
  file.writeVectored(3, pieces);
  char buffer[16] = {};
  // Asks for 16 bytes of a 10-byte file.
  EXPECT_EQ(file.readAt(0, buffer, sizeof buffer), 10u) << "short only at the end";
  EXPECT_EQ(std::string(buffer, 10), "012abcd789");
  file.truncate(4);
  EXPECT_EQ(file.size(), 4u);
  EXPECT_EQ(file.identity().size, 4u);

  // Counted before the scratch file is made; the same count afterwards, with the handle still
  // open, shows that it has no name.
  const auto before = std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
  OsFile scratch = OsFile::scratch(dir_, "t.tsr-");
  // One byte at offset 1048576 makes the size 1048577; what lies before it was never written.
  scratch.writeAt(1 << 20, "x", 1);
  EXPECT_EQ(scratch.size(), (1u << 20) + 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), before);
}

TEST_F(OsFileTest, ByteRangeLocksOfOneHandleAreSeenByAnother) {
  const fs::path lockFile = make("lock", "");
  // Two handles in one process. Locks owned by the process would not conflict here, so the
  // refusals below depend on locks that belong to the open file.
  OsFile one = OsFile::open(lockFile, OsFile::Access::ReadWrite), other = OsFile::open(lockFile, OsFile::Access::ReadWrite);
  ASSERT_TRUE(one.tryLock(100, 10, OsFile::Lock::Shared));
  EXPECT_TRUE(other.tryLock(100, 10, OsFile::Lock::Shared));
  // Byte 105 lies within the 100 to 109 that the first handle shares, and an exclusive lock on
  // even one shared byte must fail.
  EXPECT_FALSE(other.tryLock(105, 1, OsFile::Lock::Exclusive));
  // The second handle holds a shared lock here too, but its own does not count; it is the first
  // handle's that is reported.
  EXPECT_TRUE(other.lockedByOthers(100, 10, OsFile::Lock::Exclusive));
  other.unlock(100, 10);
  one.unlock(100, 10);
  // Offset 0 and length 0 cover the whole file, so this also shows that neither unlock left a part
  // behind.
  EXPECT_FALSE(other.lockedByOthers(0, 0, OsFile::Lock::Exclusive));
  EXPECT_TRUE(other.tryLock(0, 0, OsFile::Lock::Exclusive));
}

// The fault injector: the Nth write, sync or rename fails as a full disk
// would, naming the file, or ends the process as a power cut would.
TEST_F(OsFileTest, TheNthCallOfAKindFailsOrEndsTheProcess) {
  OsFile file = OsFile::createNew(dir_ / "t.dbf");
  // Armed after the file is created, and set to strike the second write counted from here.
  setFault(Fault{FaultKind::Write, 2, FaultAction::Fail});
  file.writeAt(0, "a", 1);
  try {
    file.writeAt(1, "b", 1);
    ADD_FAILURE() << "the second write went through";
  } catch (const OsError& e) {
    EXPECT_EQ(e.cause(), OsError::Cause::DiskFull);
    EXPECT_NE(std::string(e.what()).find("t.dbf"), std::string::npos) << e.what();
  }
  file.writeAt(1, "c", 1);  // one fault only
  // The failed write is counted along with the two that went through.
  EXPECT_EQ(faultCount(FaultKind::Write), 3u);
  // The fault strikes before any byte is written, so "b" is nowhere and "c" takes its place at
  // offset 1.
  EXPECT_EQ(contents(dir_ / "t.dbf"), "ac");

  setFault(Fault{FaultKind::Rename, 1, FaultAction::Fail});
  EXPECT_THROW(replaceFile(dir_ / "t.dbf", dir_ / "u.dbf"), OsError);
  // The injected failure comes before the rename itself, so the file keeps its old name.
  EXPECT_TRUE(fs::exists(dir_ / "t.dbf"));

  // The block runs in a child process, so the kill does not touch this one. If the sync returned,
  // exit(0) would end the child normally and the check would fail.
  EXPECT_EXIT(
      {
        setFault(Fault{FaultKind::Sync, 1, FaultAction::Kill});
        file.sync();
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
}

TEST_F(OsFileTest, TheEnvironmentArmsAFaultForAWholeProcess) {
  // A process started afresh: the variable is read at its first counted call.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In this style the child runs the test from the top, SetUp included, so dir_ exists there under
  // the child's own process id.
  const fs::path target = dir_ / "t.dbf";
  // The variable spells out kind, count and action, as the Fault fields do: here the first write
  // kills. Creating the file is not a write, so it is writeAt that ends the child.
  EXPECT_EXIT(
      {
        ::setenv("TESSALINE_FAULT", "write:1:kill", 1);
        OsFile::createNew(target).writeAt(0, "x", 1);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");
}

}  // namespace
}  // namespace storage
