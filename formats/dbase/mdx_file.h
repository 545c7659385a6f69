// dBASE IV/5 production indexes (.MDX): reading the tags, walking their
// B-trees, evaluating their key expressions on records, and writing a whole
// index from a table's records.
//
// Layout (docs/formats/dbase.md §6.2, checked against files read back by
// Perl's XBase::Index): 512-byte pages; page 0 holds the header (544 bytes)
// and the 32-byte tag entries; each tag has a header block and B-tree blocks
// of `blockPages` pages. A B-tree block holds a key count, 4 reserved bytes,
// then entries of (uint32 pointer, key) padded to `entrySize`; in a leaf the
// pointer is a record number, in an interior block a child page, and the 4
// bytes after the last entry hold the rightmost child (0 in a leaf).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/dbase/dbf_header.h"

namespace storage {
class JournaledFile;
}

namespace dbase {

struct MdxTag {
  std::string name;
  std::string expression;
  std::string forExpression;  // empty without a FOR clause
  char keyType = 'C';         // C, N (12-byte BCD) or D (double: Julian day)
  int keyLength = 0;
  bool unique = false;
  bool descending = false;
  std::uint32_t headerPage = 0;
  std::uint32_t rootPage = 0;
};

struct MdxEntry {
  std::vector<std::uint8_t> key;
  std::uint32_t record = 0;  // from 1
};

// Whose keys an expression makes: dBASE's (.MDX, .NDX: a number or date
// alone is a BCD or double key) or Clipper's (.ntx: every key is text, a
// number alone as its digits, a date as YYYYMMDD, a logical as T or F).
enum class KeyDialect { DBase, Clipper };

// A tag's key expression, as far as we evaluate them: a field, UPPER(c),
// DTOS(d), STR(n[,len[,dec]]) and concatenations of those with `+`; in
// Clipper's dialect also a logical field alone, SUBSTR(c,start[,len]) and
// LEFT(c,len) inside the field, and DESCEND() of any of the text ones.
class KeyExpression {
 public:
  // Nothing when the expression uses anything else; `why` then says what.
  static std::optional<KeyExpression> parse(const std::string& text, const Header& header, std::string* why,
                                            KeyDialect dialect = KeyDialect::DBase);

  // C, N, D or L (Clipper's keys of a logical field alone).
  char keyType() const { return type_; }
  int keyLength() const { return length_; }
  // The key of `record` (its bytes, flag byte first). Throws TableError
  // (NotSupported) for a value we cannot put in a key the way dBASE would.
  std::vector<std::uint8_t> key(const std::uint8_t* record) const;

 private:
  struct Part {
    enum Kind { Field, Upper, Dtos, Str, Substr } kind;
    const dbase::Field* field;
    int length;
    int decimals;  // of STR(); for SUBSTR() and LEFT(), the offset of the first byte
    bool descend = false;  // inside Clipper's DESCEND(): each byte b as 256 - b
  };
  std::vector<Part> parts_;
  char type_ = 'C';
  int length_ = 0;
  KeyDialect dialect_ = KeyDialect::DBase;
};

// Clipper's key of a number: STR(value, length, decimals) with its leading
// blanks as zeros; a negative one has its sign made a zero and then every
// digit d written as the byte '0' - 4 - d (',' for 0 down to '#' for 9), so
// that bytes sort as the numbers do (read from Harbour's dbfntx1.c,
// hb_ntxNumToStr).
std::string clipperNumberKey(double value, int length, int decimals);

// Keys in index order: byte order for C, by value for N and D.
int compareKeys(char keyType, const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

// Encodings of N and D keys (docs/formats/dbase.md §6.2: N is 12-byte BCD with
// an exponent byte, D a little-endian double holding the Julian day number).
std::vector<std::uint8_t> numericKey(double value);
double numericKeyValue(const std::uint8_t* key);

class MdxFile {
 public:
  // Reads the header and tag table. Throws TableError (Corruption) naming
  // the file for bytes that make no sense.
  explicit MdxFile(const storage::JournaledFile& file);

  const std::vector<MdxTag>& tags() const { return tags_; }
  const std::string& fileName() const { return fileName_; }
  std::uint8_t version() const { return version_; }             // header byte 0
  std::size_t tagEntryBytes() const { return tagEntryBytes_; }  // header byte 26
  // Every leaf entry of the tag, left to right. Throws TableError
  // (Corruption) for a page out of the file or visited twice.
  std::vector<MdxEntry> walk(const MdxTag& tag) const;

 private:
  const storage::JournaledFile& file_;
  std::string fileName_;
  std::uint32_t blockBytes_ = 1024;
  std::uint8_t version_ = 2;
  std::size_t tagEntryBytes_ = 32;
  std::vector<MdxTag> tags_;
};

// Why `mdx` is not rebuilt for a dBASE level 7 table; empty when it has the
// dBASE IV layout that buildMdx writes (version 2, 32-byte tag entries),
// whose C, N and D keys level 7 shares. Level 7's own layout is known only
// from FPC TDbf's reader and writer (dbf_idxfile.pas): version byte 3,
// 43-byte tag entries with 33-byte names, 4-byte keys for I and +, 8-byte
// keys for O and @ in an order-preserving encoding of its own. No .MDX that
// dBASE wrote for a level 7 table was found among public sample files, and
// Perl's XBase::Index reads only 11-byte tag names, so none of that is
// checked: such a file, and any key of those types, is refused.
std::string unverifiedLevel7Layout(const MdxFile& mdx);

// The bytes of a whole .MDX for `tags` (name, expression, unique,
// descending; key type and length come from the expression) over
// `recordCount` records read through `readRecord` (index from 0, deleted
// ones included: dBASE keeps their keys until a PACK). A unique tag keeps
// the first record of each key, as dBASE does. Throws TableError
// (NotSupported) naming the tag for an expression we cannot evaluate.
// Reads `count` records from index `first` (from 0) into `out`; returns how many it read.
using RecordReader = std::function<std::size_t(std::uint64_t first, std::uint64_t count, std::uint8_t* out)>;
std::vector<std::uint8_t> buildMdx(const std::string& tableStem, const Header& header, const std::vector<MdxTag>& tags,
                                   std::uint64_t recordCount, const RecordReader& readRecord,
                                   const std::string& tableName);

// What is wrong with the tags of `mdx` for the table's records: keys out of
// order, pointing at records that do not exist, holding another key than
// their record's, records missing. One line per problem; empty when sound.
std::vector<std::string> checkMdx(const MdxFile& mdx, const Header& header, std::uint64_t recordCount,
                                  const RecordReader& readRecord);

// The .MDX beside `table` (any case of its name), if there is one.
std::optional<std::filesystem::path> mdxBeside(const std::filesystem::path& table);

// Why a table whose header claims a production index that is not there is not
// changed. The BDE will not open such a table and dBASE offers to clear the
// flag (docs/formats/dbase.md §6.2); the file may only be on its way back (a
// copy, a restore) and would then be stale, so we change neither.
std::string missingMdxReason(const std::filesystem::path& table, const Header& header);

// `table`'s production index checked against its records, for a check of
// the folder: a dBASE IV/5/7 table whose header claims an .MDX that is not
// there, or whose .MDX does not match its records, has problems (as
// checkMdx words them). `checkedFile` names the .MDX when one was checked
// (not a level-7 layout: see unverifiedLevel7Layout).
// Never changes a byte.
struct ProductionIndexCheck {
  std::vector<std::string> problems;
  std::string checkedFile;
};
ProductionIndexCheck checkProductionIndex(const std::filesystem::path& table);

// The .NDX files in `table`'s folder, with their key expressions (bytes
// 24-123 of the header; empty when the file is too short to hold one).
struct NdxFile {
  std::filesystem::path path;
  std::string key;
};
std::vector<NdxFile> ndxFilesBeside(const std::filesystem::path& table);

// True when `expression` names one of the fields of `header` (as a word).
bool expressionNamesAField(const std::string& expression, const Header& header);

}  // namespace dbase
