// Reading a FoxPro compound index (.cdx): its tags, every entry of a tag
// with the tree checked on the way, the entries of a key range, and the
// check of every tag against the table's records.
//
// The file may come from anywhere, so every page number is checked against
// the file's size, every walk is bounded, and bytes that make no sense are
// a TableError (Corruption) naming the file and the tag, never a crash or a
// hang. The layout is described in compound_index.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace storage {
class JournaledFile;
}

namespace dbase {

struct CdxTag {
  std::string name;
  std::uint32_t header = 0;  // offset of its 1024-byte header
  std::uint32_t root = 0;
  int keyLength = 0;
  bool unique = false;
  bool descending = false;
  std::string expression;
  std::string forExpression;  // empty without a FOR clause
};

struct CdxEntry {
  std::string key;  // keyLength bytes, trailing blanks restored
  std::uint32_t record = 0;
  bool operator==(const CdxEntry&) const = default;
};

class CdxReader {
 public:
  // Reads the tag directory and the header of every tag.
  explicit CdxReader(const storage::JournaledFile& file);
  // A compact .idx: its one tag, named after the file, whose header is the
  // file's first 1024 bytes.
  struct SingleTag {};
  CdxReader(const storage::JournaledFile& file, SingleTag);

  const std::vector<CdxTag>& tags() const { return tags_; }
  const CdxTag* tag(const std::string& name) const;

  // Every entry of `tag`, left to right, trailing blanks restored as
  // `blank` (a space for text keys, NUL for numbers and dates). Checks that
  // each page lies inside the file and is met once, that only the root is
  // marked so, that an interior entry holds the last key and record below
  // it, that sibling links join the leaves in order, that counts and free
  // space fit their page, and that keys come in order (strictly in a unique
  // tag).
  std::vector<CdxEntry> walk(const CdxTag& tag, char blank) const;

  // The entries whose keys lie between `lower` and `upper` (inclusive; a
  // missing bound leaves that side open), in key order: down from the root
  // to the first leaf that can hold one, then along the leaves.
  std::vector<CdxEntry> range(const CdxTag& tag, char blank, const std::optional<std::string>& lower,
                              const std::optional<std::string>& upper) const;

 private:
  struct Leaf;
  std::vector<std::uint8_t> page(const CdxTag& tag, std::uint32_t offset) const;
  Leaf leaf(const CdxTag& tag, std::uint32_t offset, const std::vector<std::uint8_t>& node, char blank) const;
  [[noreturn]] void corrupt(const CdxTag& tag, const std::string& what) const;
  void readTag(CdxTag tag);  // its header, at tag.header

  const storage::JournaledFile& file_;
  std::vector<CdxTag> tags_;
};

// The structural index beside a FoxPro table checked against its records:
// every tag whose keys we compute holds exactly the records' keys (FOR
// clauses applied), in order, with a sound tree. `notVerified` names the
// tags we cannot compute keys for ("file.cdx:TAG"); `checkedFile` the .cdx
// when there is one. Never changes a byte.
struct CompoundIndexCheck {
  std::vector<std::string> problems;
  std::vector<std::string> notVerified;
  std::string checkedFile;
};
// `fallbackCodePage`: as for openDbaseTable().
CompoundIndexCheck checkCompoundIndex(const std::filesystem::path& table, const std::string& fallbackCodePage);
// The same for the compound index `cdx` of the table, whatever its name (a
// .cdx not named after it, index_ownership.h), or with `singleTag` for a
// compact .idx.
CompoundIndexCheck checkCompoundIndexFile(const std::filesystem::path& table, const std::filesystem::path& cdx,
                                          const std::string& fallbackCodePage, bool singleTag);

// What is wrong with an index's entries for a table of `recordCount`
// records: `expected` holds the key of every record the index should hold
// (in record order). A unique index holds one record of each key, not
// necessarily the first. At most ten problems, then how many more.
std::vector<std::string> entryProblems(const std::vector<CdxEntry>& entries,
                                       const std::vector<std::pair<std::uint32_t, std::string>>& expected, bool unique,
                                       std::uint64_t recordCount);

// The .cdx beside `table` (any case of its name), if there is one.
std::optional<std::filesystem::path> cdxBeside(const std::filesystem::path& table);

}  // namespace dbase
