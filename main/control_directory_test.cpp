#include "main/control_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

TEST(ControlDirectoryTest, IsTmpOnTheProgramsDrive) {
#ifdef _WIN32
  const QString root = QStringLiteral("\\tmp"), onC = QStringLiteral("C:\\tmp");
#else
  const QString root = QStringLiteral("/tmp"), onC = QStringLiteral("C:/tmp");
#endif
  EXPECT_EQ(ControlDirectoryFor("/usr/local/bin/tessaline"), root);
  EXPECT_EQ(ControlDirectoryFor("tessaline"), root);
  EXPECT_EQ(ControlDirectoryFor("\\\\server\\share\\tessaline.exe"), root);
  EXPECT_EQ(ControlDirectoryFor(""), root);
  EXPECT_EQ(ControlDirectoryFor("C:\\Programas\\tessaline.exe"), onC);
}

#ifdef _WIN32
// A stale net file goes; one another program holds open stays: opened as
// the classic programs open it (sharing reading and writing, not deletion),
// or holding a range of it locked.
TEST(ControlDirectoryTest, RemovesOnlyAStaleNetFile) {
  const fs::path dir = fs::temp_directory_path() / ("control_directory_test_" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(dir);
  fs::create_directory(dir);
  const fs::path net = dir / "PDOXUSRS.NET";
  const QString qdir = QString::fromStdWString(dir.wstring());

  std::ofstream(net) << "stale";
  PrepareControlDirectory(qdir);
  EXPECT_FALSE(fs::exists(net));

  std::ofstream(net) << "in use";
  for (const DWORD share : {DWORD(FILE_SHARE_READ | FILE_SHARE_WRITE),
                            DWORD(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)}) {
    for (const bool locked : {false, true}) {
      if (!locked && (share & FILE_SHARE_DELETE)) continue;  // it lets anyone remove it
      const HANDLE holder = CreateFileW(net.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(holder, INVALID_HANDLE_VALUE);
      OVERLAPPED at{};
      at.Offset = 32;
      if (locked) ASSERT_TRUE(LockFileEx(holder, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
      PrepareControlDirectory(qdir);
      EXPECT_TRUE(fs::exists(net)) << "share " << share << ", locked " << locked;
      if (locked) UnlockFileEx(holder, 0, 1, 0, &at);
      CloseHandle(holder);
    }
  }
  PrepareControlDirectory(qdir);
  EXPECT_FALSE(fs::exists(net));
  fs::remove_all(dir);
}
#else

// A stale net file goes; one a live program holds locked stays.
TEST(ControlDirectoryTest, RemovesOnlyAStaleNetFile) {
  char pattern[] = "/tmp/control_directory_test_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const fs::path net = dir / "PDOXUSRS.NET";
  const QString qdir = QString::fromStdString(dir.string());

  std::ofstream(net) << "stale";
  PrepareControlDirectory(qdir);
  EXPECT_FALSE(fs::exists(net));

  std::ofstream(net) << "in use";
  for (const short type : {F_RDLCK, F_WRLCK}) {
    // Another open file description, as another process has.
    const int holder = ::open(net.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 32;
    fl.l_len = 1;
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &fl), 0);
    PrepareControlDirectory(qdir);
    EXPECT_TRUE(fs::exists(net)) << "lock type " << type;
    ::close(holder);
  }
  PrepareControlDirectory(qdir);
  EXPECT_FALSE(fs::exists(net));
  fs::remove_all(dir);
}

#endif

}  // namespace
