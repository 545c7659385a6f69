// The .dbf header and field descriptors: reading them, and writing the
// header of a new table. Layout: docs/formats/dbase.md §1 and §2.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace storage {
class JournaledFile;
}

namespace dbase {

// "0x8B", for messages about version and driver bytes.
inline std::string hexByte(std::uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", b);
  return text;
}

// Which family wrote the file; it decides descriptor size and what some type
// letters mean (B and I differ between level 7 and Visual FoxPro).
enum class Dialect { DBase3, DBase4, DBase7, FoxPro, VisualFoxPro };

enum class MemoStyle {
  None,
  Dbt3,  // dBASE III: 512-byte blocks, memos end with 1A 1A
  Dbt4,  // dBASE IV/5/7: block size in the header, 8-byte block headers
  Fpt,   // FoxPro/VFP: big-endian, typed block headers
};

struct Field {
  std::string name;
  char type = 'C';
  int offset = 0;  // inside the record; byte 0 is the deleted flag
  int length = 0;
  int decimals = 0;
  std::uint8_t flags = 0;  // Visual FoxPro field flags (system, nullable, binary, autoincrement)
  int nullBit = -1;        // Visual FoxPro: bit of _NullFlags set when NULL
  int varLengthBit = -1;   // Visual FoxPro V/Q: bit set when shorter than the field

  bool hidden() const { return flags & 0x01; }      // _NullFlags and other system columns
};

struct Header {
  std::uint8_t version = 0;
  Dialect dialect = Dialect::DBase3;
  MemoStyle memoStyle = MemoStyle::None;
  std::uint32_t storedRecordCount = 0;
  std::uint16_t headerLength = 0;
  std::uint16_t recordLength = 0;
  std::uint8_t transactionFlag = 0;  // byte 14 (dBASE only; 0 for FoxPro)
  std::uint8_t encryptedFlag = 0;    // byte 15 (dBASE only; 0 for FoxPro)
  std::uint8_t tableFlags = 0;       // byte 28: production MDX (dBASE), CDX/memo/DBC (VFP)
  std::uint8_t driverId = 0;         // byte 29
  std::string driverName;            // level 7, bytes 32-63
  std::vector<Field> fields;
  // Visual FoxPro: the path of the database container (.dbc) the table
  // belongs to, relative to the table's folder; empty for a free table.
  std::string backlink;
  int nullFlagsField = -1;  // index in fields of VFP's _NullFlags
  // Version 0x03 beside both a production .MDX and a structural .cdx of its
  // name: whose table it is cannot be told (see readHeader).
  bool bothIndexFamilies = false;

  bool hasMemoFields() const;
  // Whole records the file holds after the header.
  std::uint64_t recordsIn(std::uint64_t fileSize) const;
};

// Where the header keeps what a write changes.
constexpr int kDateOffset = 1;   // 3 bytes: year - 1900, month, day
constexpr int kCountOffset = 4;  // uint32 LE

// Today's date as the header stores it (year - 1900, month, day).
void todayStamp(std::uint8_t out[3]);

// Reads and checks the header. Throws TableError naming `file`: Corruption
// for bytes that make no sense, NotSupported for versions we cannot read.
// Version 0x03 is written by dBASE III and IV and by FoxPro 2 (and the CDX
// drivers of Clipper and Harbour) alike, 0x83 (with a .dbt) by dBASE III
// and those drivers, and byte 28 bit 0x01 then claims a production .MDX or
// a structural .cdx: the index file beside the table decides. A .cdx of its
// name without an .MDX makes it a FoxPro table (Dialect::FoxPro; its memo
// file stays the .dbt), flag set or not; with both, bothIndexFamilies is set.
Header readHeader(const storage::JournaledFile& file);

// The versions dBASE shares with FoxPro 2 or the CDX drivers (see readHeader).
inline bool sharedVersion(const Header& h) { return h.version == 0x03 || h.version == 0x83; }
// What a table whose header claims its own index lacks, for messages:
// "a production index T.MDX" or, for a shared version, "a production
// index T.MDX (dBASE) or a structural index T.cdx (FoxPro 2)".
std::string claimedIndexName(const std::filesystem::path& table, const Header& header);
// Why a table of the shared version with both files beside it is not
// written: one of them belongs to another table of the same name.
std::string bothIndexFamiliesReason(const std::filesystem::path& table, const Header& header);

// True for the letters whose value lives in the memo file.
bool isMemoType(const Field& field, Dialect dialect);

// Header bytes of a new dBASE III table (version 0x03, or 0x83 with memo
// fields), ending with the 0x0D terminator. Offsets are computed here.
std::vector<std::uint8_t> newTableHeader(std::vector<Field>& fields, std::uint8_t driverId);

}  // namespace dbase
