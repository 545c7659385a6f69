// Field values: the bytes of one field in a record, to and from the
// engine's canonical values. Encodings: docs/formats/dbase.md §3.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "formats/dbase/dbf_header.h"
#include "storage/table.h"

namespace codepage {
class CodePage;
}

namespace dbase {

// Names the row being decoded in error messages.
struct RowContext {
  const std::filesystem::path& file;
  std::int64_t row;
};

// The engine's view of a field.
storage::Column columnFor(const Field& field, Dialect dialect);

// The dBASE III field a new column of kind Text, Integer, Number, Logical,
// Date or Memo is stored in. Nothing, with the reason in `why`, for a name
// dBASE cannot hold or a kind or width it cannot store.
std::optional<Field> dbase3FieldFor(const storage::Column& column, std::string* why);

// "N(6,2)", "C(20)", "D": the field's type as dBASE shows it, for messages.
std::string describeType(const Field& field);

// Decodes a field that is not a memo from its record. Throws TableError
// (Corruption) naming the field and row for bytes that hold no value.
storage::Value decodeField(const Header& header, const Field& field, const storage::Column& column,
                           const std::uint8_t* record, const codepage::CodePage& page, const RowContext& where);

// What about a field's type no reading of ours covers: a letter no writer
// uses ("type 'Z' (0x5A)") or a binary type of a size its layout does not
// have ("type 'I' (0x49) of 5 bytes"); empty when its values read.
std::string unknownLayout(const Field& field, Dialect dialect);

// The memo block a memo field points at, 0 for none.
std::uint32_t memoBlock(const Header& header, const Field& field, const std::uint8_t* record, const RowContext& where);

// The memo's value from its bytes in the memo file.
storage::Value memoValue(const storage::Column& column, const std::string& bytes, const codepage::CodePage& page);

// Encodes a value already in the column's canonical form (storage::coerce)
// into the field's bytes in `record`. dBASE III/IV/7 types only (level 7's
// I, O and @ included; + is given its value by the table). Throws
// TableError (Value) naming the field and table when it does not fit: text
// too long or with a character the code page lacks, a number too wide.
void encodeField(const Field& field, const storage::Value& value, const codepage::CodePage& page,
                 std::uint8_t* record, const std::string& table);

// Splits a timestamp in canonical form ("yyyy-mm-dd hh:mm:ss[.fff]", as
// storage::coerce writes it) into days since 1970-01-01 and milliseconds.
bool parseTimestamp(const std::string& text, std::int64_t& days, std::int64_t& millis);

// The bytes a memo value is stored as (text in the code page, or a blob).
std::string memoBytes(const Field& field, const storage::Column& column, const storage::Value& value,
                      const codepage::CodePage& page, MemoStyle style, const std::string& table);

// Writes a memo block number (0: none) into a dBASE III/IV/7 memo field.
void encodeMemoBlock(const Field& field, std::uint32_t block, std::uint8_t* record, Dialect dialect);

// Whether bit `bit` (a Field's nullBit or varLengthBit; -1 for none) of
// Visual FoxPro's _NullFlags is set in `record`.
bool nullFlagSet(const Header& h, int bit, const std::uint8_t* record);

// The text dBASE stores for `value` in N(width, decimals): right-aligned,
// rounded half away from zero. Empty when it does not fit.
std::string formatNumber(const storage::Value& value, int width, int decimals);
// The same text written to the `width` bytes at `out`; false, with nothing
// written, when it does not fit.
bool putNumber(const storage::Value& value, int width, int decimals, char* out);

// True when an N(w,0) field holds exactly the bytes encodeField writes for
// the integer it reads as (digits right-aligned after spaces, no leading
// zero, no '+'). Those bytes stand for that integer alone: another
// integer's bytes differ from them exactly when its value does.
bool holdsEncodedInteger(const Field& field, const std::uint8_t* record);

}  // namespace dbase
