#include "main/control_directory.h"

#include <gtest/gtest.h>

namespace {

TEST(ControlDirectoryTest, IsTmpOnTheProgramsDrive) {
  EXPECT_EQ(ControlDirectoryFor("/usr/local/bin/tessaline"), "/tmp");
  EXPECT_EQ(ControlDirectoryFor("tessaline"), "/tmp");
  EXPECT_EQ(ControlDirectoryFor(""), "/tmp");
  EXPECT_EQ(ControlDirectoryFor("C:\\Programas\\tessaline.exe"), "C:/tmp");
}

}  // namespace
