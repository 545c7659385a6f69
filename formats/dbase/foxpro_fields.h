// Writing the fields of FoxPro 2 and Visual FoxPro records: their binary
// types, _NullFlags bits, varchar lengths and autoincrement counters.
#pragma once

#include <cstdint>
#include <string>

#include "formats/dbase/dbf_header.h"
#include "storage/table.h"

namespace codepage {
class CodePage;
}

namespace dbase {

// Visual FoxPro autoincrement integer: flags 0x0C on an I field
// (docs/formats/dbase.md §2.1); level 7: a + field; Harbour: a + field of 4
// bytes, its counter kept as Visual FoxPro keeps it.
bool isAutoIncrement(const Header& header, const Field& field);

// Encodes a value already coerced to the field's column into `record`,
// setting or clearing the field's NULL bit in _NullFlags (a NULL in a field
// that cannot hold one is stored as the type's blank). Memo fields take
// encodeFoxProMemoBlock. Throws TableError (Value) naming the field and table
// when the value does not fit.
void encodeFoxProField(const Header& header, const Field& field, const storage::Value& value,
                       const codepage::CodePage& page, std::uint8_t* record, const std::string& table);

// Writes a memo block number (0: none) and the field's NULL bit.
void encodeFoxProMemoBlock(const Header& header, const Field& field, std::uint32_t block, bool isNull,
                           std::uint8_t* record);

// The .fpt block type a memo of this field is stored with.
std::uint32_t fptBlockType(const Field& field);

// Where the descriptor of field `index` keeps its autoincrement counter:
// next value (uint32 LE) at +19, step at +23 (docs/formats/dbase.md §2.1).
inline std::uint64_t autoIncrementOffset(std::size_t index) { return 32 + 32 * index + 19; }

// Level 7 keeps the next value (uint32 LE, step 1) at +42 of the field's
// 48-byte descriptor: real files put it there, not at +40 as published
// (docs/formats/dbase.md §2.2).
inline std::uint64_t level7AutoIncrementOffset(std::size_t index) { return 68 + 48 * index + 42; }

}  // namespace dbase
