#include "formats/dbase/ndx_check.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include "formats/dbase/byte_order.h"
#include "formats/dbase/cdx_reader.h"
#include "formats/dbase/dbf_header.h"
#include "storage/ascii_case.h"
#include "storage/errors.h"
#include "storage/journal.h"
#include "storage/value.h"

// Layout (docs/formats/dbase.md §6.1, checked with files read back by
// Perl's XBase::Index): 512-byte blocks; block 0 holds the root block (u32)
// at 0, key length (u16) at 12, key kind at 16 (0 text, 1 number or date),
// entry size at 18, the unique flag at 23 and the key expression from 24.
// A node holds its key count (u32) at 0, then entries of (child block,
// record number, key); leaves have no children, an interior node one child
// more than it has keys. Text keys are the field's bytes; number and date
// keys an IEEE double, little-endian, dates as their Julian day number.

namespace dbase {

namespace {

constexpr std::size_t kBlock = 512;
constexpr int kMaxDepth = 32;

// The key of a record, or nothing when it is not known (a blank date).
std::optional<std::string> keyOf(const Field& f, const std::uint8_t* record) {
  const auto* text = reinterpret_cast<const char*>(record + f.offset);
  if (f.type == 'C') return std::string(text, static_cast<std::size_t>(f.length));
  double value = 0;
  if (f.type == 'D') {
    int y = 0, m = 0, d = 0;
    if (!std::all_of(text, text + 8, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
        std::from_chars(text, text + 4, y).ec != std::errc() || std::from_chars(text + 4, text + 6, m).ec != std::errc() ||
        std::from_chars(text + 6, text + 8, d).ec != std::errc())
      return std::nullopt;
    value = static_cast<double>(storage::daysFromCivil(y, m, d) + 2440588);  // Julian day of 1970-01-01
  } else {
    std::string number(text, static_cast<std::size_t>(f.length));
    number.erase(0, number.find_first_not_of(' '));
    value = number.empty() ? 0 : std::strtod(number.c_str(), nullptr);  // blank keys as 0 in dBASE
  }
  std::string key(8, '\0');
  putLe64(reinterpret_cast<std::uint8_t*>(key.data()), std::bit_cast<std::uint64_t>(value));
  return key;
}

}  // namespace

NdxCheck checkNdx(const std::filesystem::path& ndx, const std::filesystem::path& table) {
  NdxCheck result;
  storage::JournaledFile dbf(table, false);
  const Header header = readHeader(dbf);
  storage::JournaledFile file(ndx, false);
  std::uint8_t h[kBlock] = {};
  const bool whole = file.read(0, h, kBlock) == kBlock;
  std::string expression(reinterpret_cast<const char*>(h + 24), strnlen(reinterpret_cast<const char*>(h + 24), 100));
  while (!expression.empty() && expression.back() == ' ') expression.pop_back();
  expression.erase(0, expression.find_first_not_of(' '));
  const Field* field = nullptr;
  for (const Field& f : header.fields)
    if (storage::asciiUpper(f.name) == storage::asciiUpper(expression)) field = &f;
  const std::size_t keyLength = le16(h + 12), entrySize = le16(h + 18);
  const bool text = le16(h + 16) == 0, unique = h[23] != 0;
  if (!whole || !field) return result;
  if (!(field->type == 'C' && text && keyLength == static_cast<std::size_t>(field->length)) &&
      !((field->type == 'N' || field->type == 'F' || field->type == 'D') && !text && keyLength == 8))
    return result;

  const std::uint64_t recordCount = std::min<std::uint64_t>(header.storedRecordCount, header.recordsIn(dbf.size()));
  std::vector<std::pair<std::uint32_t, std::string>> expected;
  std::vector<std::uint8_t> records(std::max<std::size_t>(1, (1u << 16) / header.recordLength) * header.recordLength);
  for (std::uint64_t first = 0; first < recordCount;) {
    const std::uint64_t wanted = std::min<std::uint64_t>(records.size() / header.recordLength, recordCount - first);
    const std::size_t got = dbf.read(header.headerLength + first * header.recordLength, records.data(),
                                     wanted * header.recordLength) / header.recordLength;
    if (got == 0) break;
    for (std::size_t r = 0; r < got; ++r) {
      std::optional<std::string> key = keyOf(*field, records.data() + r * header.recordLength);
      if (!key) return result;
      expected.emplace_back(static_cast<std::uint32_t>(first + r + 1), std::move(*key));
    }
    first += got;
  }
  result.verified = true;

  const std::string name = ndx.filename().string();
  std::vector<CdxEntry> entries;
  std::set<std::uint32_t> seen;
  const std::size_t blocks = file.size() / kBlock;
  const std::size_t perBlock = entrySize >= 8 + keyLength && entrySize <= kBlock - 4 ? (kBlock - 4) / entrySize : 0;
  std::function<void(std::uint32_t, int)> visit = [&](std::uint32_t block, int depth) {
    const auto bad = [&](const std::string& what) {
      throw storage::TableError(storage::TableError::Kind::Corruption, "block " + std::to_string(block) + " " + what);
    };
    if (block == 0 || block >= blocks) bad("is not a block of the file");
    if (depth > kMaxDepth) bad("lies deeper than any index");
    if (!seen.insert(block).second) bad("is met twice (a loop)");
    std::uint8_t node[kBlock];
    if (file.read(std::uint64_t{block} * kBlock, node, kBlock) != kBlock) bad("cannot be read");
    const std::uint32_t count = le32(node);
    const bool interior = le32(node + 4) != 0;  // the first entry's child
    if (count + (interior ? 1 : 0) > perBlock) bad("counts " + std::to_string(count) + " keys");
    for (std::uint32_t i = 0; i < count + (interior ? 1u : 0u); ++i) {
      const std::uint8_t* e = node + 4 + i * entrySize;
      if (interior) {
        visit(le32(e), depth + 1);
      } else {
        if (le32(e) != 0) bad("mixes children and records");
        entries.push_back({std::string(reinterpret_cast<const char*>(e + 8), keyLength), le32(e + 4)});
      }
    }
  };
  try {
    if (perBlock == 0) throw storage::TableError(storage::TableError::Kind::Corruption, "its entries do not fit a block");
    visit(le32(h), 0);
  } catch (const storage::TableError& e) {
    result.problems.push_back("damaged index file " + name + ": " + e.what());
    return result;
  }
  const auto value = [&](const std::string& key) {
    return std::bit_cast<double>(le64(reinterpret_cast<const std::uint8_t*>(key.data())));
  };
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const int order = text ? entries[i - 1].key.compare(entries[i].key)
                           : (value(entries[i - 1].key) < value(entries[i].key) ? -1
                                                                                 : value(entries[i - 1].key) > value(entries[i].key));
    if (order > 0 || (order == 0 && unique)) {
      result.problems.push_back(name + ": key " + std::to_string(i + 1) + " is out of order");
      break;
    }
  }
  for (const std::string& problem : entryProblems(entries, expected, unique, recordCount))
    result.problems.push_back(name + ": " + problem);
  return result;
}

}  // namespace dbase
