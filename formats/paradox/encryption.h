// The cipher of password-protected Paradox tables: data blocks of the table
// and the whole blob file are scrambled with a 32-bit key derived from the
// password. Only the low 16 bits drive the cipher; all 32 check a password.
// docs/formats/paradox.md §8.
#pragma once

#include <cstdint>
#include <string>

namespace paradox {

// 0 for an empty password (no encryption).
std::uint32_t keyFromPassword(const std::string& password);

// Table data block `blockNumber` (1-based), `size` a multiple of 256.
void decryptDataBlock(std::uint8_t* block, std::size_t size, std::uint32_t key, std::uint32_t blockNumber);
void encryptDataBlock(std::uint8_t* block, std::size_t size, std::uint32_t key, std::uint32_t blockNumber);

// Any run of whole 256-byte chunks of the blob file.
void decryptBlobChunks(std::uint8_t* data, std::size_t size, std::uint32_t key);
void encryptBlobChunks(std::uint8_t* data, std::size_t size, std::uint32_t key);

}  // namespace paradox
