#include "formats/dbase/language_driver.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "codepage/codepage.h"
#include "storage/ascii_case.h"
#include "storage/os_file.h"

namespace dbase {

namespace {

struct DriverEntry {
  std::uint8_t id;
  const char* codePage;
};

// dBASE/BDE drivers (0x01-0x59, 0x86-0x88) and FoxPro marks (0x03, 0x64-0x7E,
// 0x96-0x98, 0xC8-0xCC). 0x57 is "ANSI": read as cp1252, a superset of the
// ISO-8859-1 some writers mean by it.
constexpr DriverEntry kDrivers[] = {
    {0x01, "ibm-437"},      {0x02, "ibm-850"},        {0x03, "windows-1252"},
    {0x04, "macintosh"},    {0x08, "ibm-865"},        {0x09, "ibm-437"},
    {0x0A, "ibm-850"},      {0x0B, "ibm-437"},        {0x0D, "ibm-437"},
    {0x0E, "ibm-850"},      {0x0F, "ibm-437"},        {0x10, "ibm-850"},
    {0x11, "ibm-437"},      {0x12, "ibm-850"},        {0x13, "windows-932"},
    {0x14, "ibm-850"},      {0x15, "ibm-437"},        {0x16, "ibm-850"},
    {0x17, "ibm-865"},      {0x18, "ibm-437"},        {0x19, "ibm-437"},
    {0x1A, "ibm-850"},      {0x1B, "ibm-437"},        {0x1C, "ibm-863"},
    {0x1D, "ibm-850"},      {0x1F, "ibm-852"},        {0x22, "ibm-852"},
    {0x23, "ibm-852"},      {0x24, "ibm-860"},        {0x25, "ibm-850"},
    {0x26, "ibm-866"},      {0x37, "ibm-850"},        {0x40, "ibm-852"},
    {0x4D, "windows-936"},  {0x4E, "windows-949"},    {0x4F, "windows-950"},
    {0x50, "windows-874"},  {0x57, "windows-1252"},   {0x58, "windows-1252"},
    {0x59, "windows-1252"}, {0x64, "ibm-852"},        {0x65, "ibm-866"},
    {0x66, "ibm-865"},      {0x67, "ibm-861"},        {0x68, "895"},
    {0x69, "620"},          {0x6A, "ibm-737"},        {0x6B, "ibm-857"},
    {0x6C, "ibm-863"},      {0x78, "windows-950"},    {0x79, "windows-949"},
    {0x7A, "windows-936"},  {0x7B, "windows-932"},        {0x7C, "windows-874"},
    {0x7D, "windows-1255"}, {0x7E, "windows-1256"},   {0x86, "ibm-737"},
    {0x87, "ibm-852"},      {0x88, "ibm-857"},        {0x96, "x-mac-cyrillic"},
    {0x97, "x-mac-centraleurroman"}, {0x98, "x-mac-greek"}, {0xC8, "windows-1250"},
    {0xC9, "windows-1251"}, {0xCA, "windows-1254"},   {0xCB, "windows-1253"},
    {0xCC, "windows-1257"}, {0xF0, "UTF-8"},
};

// Preferred driver byte for a new table, per code page.
constexpr DriverEntry kPreferred[] = {
    {0x01, "ibm-437"},      {0x02, "ibm-850"},      {0x03, "windows-1252"}, {0x64, "ibm-852"},
    {0x65, "ibm-866"},      {0x66, "ibm-865"},      {0x67, "ibm-861"},      {0x6A, "ibm-737"},
    {0x6B, "ibm-857"},      {0x24, "ibm-860"},      {0x1C, "ibm-863"},      {0xC8, "windows-1250"},
    {0xC9, "windows-1251"}, {0xCA, "windows-1254"}, {0xCB, "windows-1253"}, {0xCC, "windows-1257"},
    {0x7D, "windows-1255"}, {0x7E, "windows-1256"}, {0x7B, "windows-932"},      {0x7A, "windows-936"},
    {0x79, "windows-949"},  {0x78, "windows-950"},  {0x7C, "windows-874"},  {0x04, "macintosh"},
};

// BDE driver names are "DB" + code page + a locale code + a digit
// (DB850ES0, DBWINWE0); the locale code names the dictionary order. Which of
// them sort by plain bytes is our reading of the driver names: the US drivers
// are the "ascii" ones (GDAL and python-dbf call 0x57 "ANSI"/"ascii ANSI").
struct OrderEntry {
  const char* code;
  const char* language;
};
constexpr OrderEntry kOrders[] = {
    {"US", ""},   {"UK", "en"}, {"WE", "root"}, {"ES", "es"}, {"DE", "de"},    {"FR", "fr"}, {"CF", "fr_CA"},
    {"IT", "it"}, {"NL", "nl"}, {"DA", "da"},   {"NO", "nb"}, {"SV", "sv"},    {"FI", "fi"}, {"PT", "pt"},
    {"RU", "ru"}, {"CZ", "cs"}, {"HD", "hu"},   {"PO", "pl"}, {"JP", "ja"},    {"GR", "el"}, {"TR", "tr"},
    {"SL", "sl"}, {"RO", "ro"}, {"ZH", "zh"},   {"KO", "ko"}, {"TW", "zh_Hant"}, {"TH", "th"},
};

// The locale code of the dBASE/BDE driver bytes (docs/formats/dbase.md §5).
struct DriverOrder {
  std::uint8_t id;
  const char* code;
};
constexpr DriverOrder kDriverOrders[] = {
    {0x01, "US"}, {0x02, "US"}, {0x08, "DA"}, {0x09, "NL"}, {0x0A, "NL"}, {0x0B, "FI"}, {0x0D, "FR"},
    {0x0E, "FR"}, {0x0F, "DE"}, {0x10, "DE"}, {0x11, "IT"}, {0x12, "IT"}, {0x13, "JP"}, {0x14, "ES"},
    {0x15, "SV"}, {0x16, "SV"}, {0x17, "NO"}, {0x18, "ES"}, {0x19, "UK"}, {0x1A, "UK"}, {0x1B, "US"},
    {0x1C, "CF"}, {0x1D, "CF"}, {0x1F, "CZ"}, {0x22, "HD"}, {0x23, "PO"}, {0x24, "PT"}, {0x25, "PT"},
    {0x26, "RU"}, {0x37, "US"}, {0x40, "RO"}, {0x4D, "ZH"}, {0x4E, "KO"}, {0x4F, "TW"}, {0x50, "TH"},
    {0x57, "US"}, {0x58, "WE"}, {0x59, "ES"}, {0x86, "GR"}, {0x87, "SL"}, {0x88, "TR"},
};

std::string orderForCode(const std::string& code) {
  for (const OrderEntry& e : kOrders)
    if (code == e.code) return e.language;
  return {};
}

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "1252" -> "windows-1252", "866" -> "ibm-866", "10007" -> its Mac name.
std::string codePageForNumber(const std::string& number) {
  if (number.size() == 4 && number[0] == '1' && number[1] == '2') return "windows-" + number;
  if (number == "10000") return "macintosh";
  if (number == "10007") return "x-mac-cyrillic";
  if (number == "10029") return "x-mac-centraleurroman";
  if (number == "10006") return "x-mac-greek";
  if (number == "65001") return "UTF-8";
  if (number.size() <= 5)
    if (const std::string windows = codepage::windowsVariantOf(std::stoi(number)); !windows.empty()) return windows;
  return "ibm-" + number;
}

// Canonical converter name, so "cp1252" and "windows-1252" compare equal.
std::string canonical(const std::string& codePage) {
  std::string u = storage::asciiUpper(codePage);
  for (const char* prefix : {"WINDOWS-", "IBM-", "CP"})
    if (u.rfind(prefix, 0) == 0 && allDigits(u.substr(std::string(prefix).size())))
      return codePageForNumber(u.substr(std::string(prefix).size()));
  if (u == "UTF8") return "UTF-8";
  return codePage;
}

}  // namespace

std::string codePageForDriverId(std::uint8_t id) {
  for (const auto& d : kDrivers)
    if (d.id == id) return d.codePage;
  return {};
}

std::string codePageForDriverName(const std::string& name) {
  // DB + code page ("437", "850", "WIN" for 1252) + locale; FoxPro names start "FOX".
  const std::string u = storage::asciiUpper(name);
  if (u.size() < 5 || u.rfind("DB", 0) != 0) return {};
  const std::string page = u.substr(2, 3);
  if (page == "WIN") return "windows-1252";
  if (allDigits(page)) return codePageForNumber(page);
  return {};
}

std::string codePageForCpgText(const std::string& text) {
  std::string t = storage::asciiUpper(text);
  t.erase(std::remove_if(t.begin(), t.end(), [](unsigned char c) { return std::isspace(c) && c != ' '; }), t.end());
  while (!t.empty() && t.back() == ' ') t.pop_back();
  while (!t.empty() && t.front() == ' ') t.erase(t.begin());
  if (t.rfind("ANSI ", 0) == 0) t = t.substr(5);
  if (t.rfind("OEM ", 0) == 0) t = t.substr(4);
  if (t.empty()) return {};
  if (allDigits(t)) {
    if (t.rfind("8859", 0) == 0 && t.size() > 4) return "ISO-8859-" + t.substr(4);
    return codePageForNumber(t);
  }
  return canonical(t);
}

std::string dictionaryOrderForDriverId(std::uint8_t id) {
  for (const DriverOrder& d : kDriverOrders)
    if (d.id == id) return orderForCode(d.code);
  return {};
}

std::string dictionaryOrderForDriverName(const std::string& name) {
  const std::string n = storage::asciiUpper(name);
  if (n.size() < 7 || n.compare(0, 2, "DB") != 0) return {};
  return orderForCode(n.substr(5, 2));
}

std::uint8_t driverIdForCodePage(const std::string& codePage) {
  const std::string wanted = canonical(codePage);
  for (const auto& d : kPreferred)
    if (storage::asciiUpper(d.codePage) == storage::asciiUpper(wanted)) return d.id;
  if (storage::asciiUpper(wanted) == "UTF-8") return 0xF0;
  return 0;
}

std::string tableCodePage(const std::optional<std::filesystem::path>& cpg, const std::string& driverName,
                          std::uint8_t driverId, const std::string& fallback) {
  std::string page;
  if (cpg) {
    // A few bytes name the code page; more is not a .cpg file of ours to read.
    std::optional<std::string> text;
    try {
      text = storage::readWholeFile(*cpg, 4096);
    } catch (const storage::OsError&) {
      // Unreadable, or a FIFO or a huge file under its name: as if absent.
    }
    if (text) page = codePageForCpgText(*text);
  }
  if (page.empty() && !driverName.empty()) page = codePageForDriverName(driverName);
  if (page.empty()) page = codePageForDriverId(driverId);
  return page.empty() ? fallback : page;
}

}  // namespace dbase
