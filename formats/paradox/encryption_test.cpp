#include "formats/paradox/encryption.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sysutils/testing/test_data.h"

namespace {

TEST(ParadoxEncryption, PasswordsGiveTheKeysOtherProgramsUse) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"123", 0x0A25E09A}, {"secret", 0x6E25449A}, {"test", 0x20E26198},
      {"a", 0x35FFEEAB},   {"abcdefghijklmno", 0x5B31E8E6}, {"Pass Word", 0x9C1E0C23},
      {"", 0},
  };
  for (const auto& [password, key] : cases) EXPECT_EQ(paradox::keyFromPassword(password), key) << password;
}

std::vector<std::uint8_t> readBytes(const char* relative, std::size_t offset, std::size_t size) {
  std::ifstream in(sysutils::testing::testDataFile(std::string("paradox/") + relative), std::ios::binary);
  std::vector<std::uint8_t> bytes(size);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  return bytes;
}

TEST(ParadoxEncryption, BlocksOfAProtectedTableDecryptAndEncryptBack) {
  // Block 1 of a level-5 table protected with "123" (header of 2 KiB, 2 KiB blocks).
  const auto cipher = readBytes("encrypt/encrypted.db", 0x800, 0x800);
  auto plain = cipher;
  paradox::decryptDataBlock(plain.data(), plain.size(), 0x0A25E09A, 1);
  const std::vector<std::uint8_t> start = {0x00, 0x00, 0x00, 0x00, 0x66, 0x00, 0x80, 0x00,
                                           0x00, 0x01, 'V',  'a',  'l',  'u',  'e',  ' ', '1'};
  EXPECT_EQ(std::vector<std::uint8_t>(plain.begin(), plain.begin() + 17), start);
  paradox::encryptDataBlock(plain.data(), plain.size(), 0x0A25E09A, 1);
  EXPECT_EQ(plain, cipher);

  // The blob file is encrypted from its first byte, header included.
  const auto mbCipher = readBytes("encrypt/encryptedmemo.mb", 0, 4096);
  auto mb = mbCipher;
  paradox::decryptBlobChunks(mb.data(), mb.size(), 0x0A25E09A);
  const std::vector<std::uint8_t> mbStart = {0x00, 0x01, 0x00, 0x01, 0x00, 0x82, 0x73, 0x02, 0x00, 0x29};
  EXPECT_EQ(std::vector<std::uint8_t>(mb.begin(), mb.begin() + 10), mbStart);
  paradox::encryptBlobChunks(mb.data(), mb.size(), 0x0A25E09A);
  EXPECT_EQ(mb, mbCipher);
}

}  // namespace
