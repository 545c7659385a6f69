#include "main/control_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(ControlDirectoryTest, IsTmpOnTheProgramsDrive) {
  EXPECT_EQ(ControlDirectoryFor("/usr/local/bin/tessaline"), "/tmp");
  EXPECT_EQ(ControlDirectoryFor("tessaline"), "/tmp");
  EXPECT_EQ(ControlDirectoryFor(""), "/tmp");
  EXPECT_EQ(ControlDirectoryFor("C:\\Programas\\tessaline.exe"), "C:/tmp");
}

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

}  // namespace
