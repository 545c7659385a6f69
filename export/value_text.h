// The target types and text forms of values that more than one output
// format shares. Internal to the export unit.
#pragma once

#include <cstdint>
#include <string>

#include "export/target.h"

namespace tableexport {

// A number in positional notation with the fewest digits that read back as
// the same double: 1234.5, 0.1, 100000000000000000000 (never 1E20), NaN,
// Infinity, -Infinity.
void appendNumber(std::string& out, double value);

void appendInteger(std::string& out, std::int64_t value);

// "\x" and two lower-case hexadecimal digits per byte, as PostgreSQL writes
// bytea.
void appendHex(std::string& out, const storage::Bytes& bytes);

// The PostgreSQL type of a column: the nearest one that holds each of its
// values exactly (numeric(p,s) for dBASE N, double precision for stored
// doubles, date, time, timestamp, boolean, text, bytea …).
std::string postgresqlType(const storage::Column& column, Family family);
// The declared type in SQLite: the same names where SQLite's type affinity
// keeps the value as it is bound, REAL and BLOB where it would not.
std::string sqliteType(const storage::Column& column, Family family);

// `name` between double quotes, inner quotes doubled.
std::string quotedName(const std::string& name);

}  // namespace tableexport
