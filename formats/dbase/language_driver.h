// Language drivers: how a dBASE table names the code page of its text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace dbase {

// Code page (an ICU converter name) for a language-driver byte (header byte
// 29), "" when the byte names none (0) or one we do not know. For the two
// DOS code pages ICU has no converter for (Kamenický, Mazovia) the result is
// their number ("895", "620"): opening a converter for it fails, which the
// table reports as unsupported.
std::string codePageForDriverId(std::uint8_t id);

// Code page for a level-7 driver name ("DBWINUS0", "DB866RU0"), or "".
std::string codePageForDriverName(const std::string& name);

// Code page named by a .cpg file's text ("CP1252", "UTF-8", "ANSI 1252",
// "88591"), or "".
std::string codePageForCpgText(const std::string& text);

// The code page of a table: the one its .cpg file (`cpg`, when it has one)
// names, else its level-7 driver name's, else its driver byte's, else `fallback`.
std::string tableCodePage(const std::optional<std::filesystem::path>& cpg, const std::string& driverName,
                          std::uint8_t driverId, const std::string& fallback);

// The dictionary order (an ICU collation locale: "es", "de", "root") of a
// driver that names one, or "" for byte order of the table's code page: the
// US "ascii" drivers (DB437US0, DB850US0, DBWINUS0), FoxPro's code-page-only
// marks, no driver at all, and drivers we do not know.
std::string dictionaryOrderForDriverId(std::uint8_t id);
// The same for a level-7 driver name ("DBWINES0" -> "es").
std::string dictionaryOrderForDriverName(const std::string& name);

// The driver byte a new table written in `codePage` should carry (0 if none).
std::uint8_t driverIdForCodePage(const std::string& codePage);

}  // namespace dbase
