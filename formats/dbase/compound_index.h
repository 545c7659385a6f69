// The structural compound index (.cdx) of a FoxPro table: checked before a
// write, and rebuilt from the records when the write commits; tags added to
// or dropped from it (made anew, for a table that has none) by data
// definition, which writes the whole file.
//
// Every tag is rebuilt with its own name, key expression and options. Only
// tags we can compute keys for are rebuilt: key expressions of field names,
// UPPER(field), DTOS(field), STR(field[, length[, decimals]]) and
// concatenations of them with +, machine collation, and keys over one field
// that may be NULL (Visual FoxPro). A FOR clause is kept when
// it is made of DELETED(), logical fields and comparisons of a field with a
// constant, joined by .NOT., .AND., .OR. and parentheses; the tag then holds
// only the records it is true for. Any other tag stops the write before it
// starts.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "formats/dbase/dbf_header.h"

namespace codepage {
class CodePage;
}
namespace storage {
class JournaledFile;
}

namespace dbase {

class CompoundIndex {
 public:
  // Reads the tag directory and the header of every tag. Throws TableError
  // naming the file: NotSupported for a tag we cannot rebuild (naming the
  // tag and its expression or collation), Corruption for bytes that make no
  // sense.
  CompoundIndex(storage::JournaledFile& file, const Header& header, const codepage::CodePage& page);
  // For reading the index rather than rebuilding it: a tag we cannot compute
  // keys for is left out of computed() instead of refused.
  struct ForReading {};
  CompoundIndex(storage::JournaledFile& file, const Header& header, const codepage::CodePage& page, ForReading);

  // The tags whose keys we compute, in the directory's order.
  struct TagKeys {
    std::string name;
    bool filtered = false;  // has a FOR clause
    char blank = ' ';       // what trailing blanks of its keys are: spaces, or NULs for numbers and dates
    bool nullMarker = false;  // keys start with 0x80, or are all NULs for a NULL
  };
  std::vector<TagKeys> computed() const;
  // The key of `record` in tag number `tag` of computed(), or nothing when
  // the tag's FOR clause leaves the record out.
  std::optional<std::string> keyOf(std::size_t tag, const std::uint8_t* record) const;

  // A compact .idx (FoxPro's single-key index): one tag, named after the
  // file, whose header is the file's first 1024 bytes in the layout of a
  // compound index's tag, its tree after it and no tag directory; build()
  // and rebuild() write it so. Throws as the first constructor, and
  // NotSupported for an .idx that is not compact.
  struct SingleTag {};
  CompoundIndex(storage::JournaledFile& file, const Header& header, const codepage::CodePage& page, SingleTag);
  CompoundIndex(storage::JournaledFile& file, const Header& header, const codepage::CodePage& page, SingleTag, ForReading);

  // An index of no tags yet, to be written as the new file `path`.
  CompoundIndex(const std::filesystem::path& path, const Header& header, const codepage::CodePage& page);

  // Reads `count` records from record `first` (from 0) into the buffer
  // (header.recordLength bytes each); throws if it cannot read them all.
  using ReadRecords = std::function<void(std::uint64_t first, std::size_t count, std::uint8_t* records)>;

  // Writes every tag anew from the table's `recordCount` records, deleted
  // ones included (as FoxPro keeps them until a PACK) unless the tag's FOR
  // clause leaves them out. Inside a transaction that holds the file.
  // Needs the first constructor.
  void rebuild(std::uint64_t recordCount, const ReadRecords& read);
  // The same, as the bytes of a whole new file.
  std::vector<std::uint8_t> build(std::uint64_t recordCount, const ReadRecords& read) const;

  struct TagSummary {
    std::string name, expression, filter;
    std::vector<int> fields;  // indexes in header.fields its key and FOR clause use
  };
  std::vector<TagSummary> tags() const;

  // A new tag keyed on `expression` (of the forms above, the key length
  // following from it). Throws TableError (NotSupported) naming the tag for
  // an expression we cannot compute. Takes effect at the next build.
  void addTag(const std::string& name, const std::string& expression, bool unique);
  // False when there is no tag of that name (any case).
  bool dropTag(const std::string& name);

 private:
  struct KeyPart {
    enum Kind { Bytes, Upper, Dtos, Str, Number, Date, Integer, Logical } kind;
    int field;  // index in header.fields
    int length;
    int decimals;
  };
  // A FOR clause, as a tree.
  struct Condition {
    enum Kind { Deleted, Not, And, Or, IsTrue, Compare } kind;
    enum Operator { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual } op = Equal;
    int field = -1;
    std::string bytes;  // a character constant, in the table's code page
    double number = 0;  // a number constant; 1 or 0 for .T. and .F.
    std::vector<Condition> operands;
  };
  struct Tag {
    std::string name;
    std::vector<std::uint8_t> header;  // 1024 bytes, as found
    std::string expression;
    int keyLength = 0;
    bool unique = false;
    bool characterKey = true;  // trailing blanks are spaces, else NULs
    bool nullMarker = false;   // option 0x02: a byte before the key marks NULL
    int nullField = -1;        // the key's field that may be NULL, if any
    std::vector<KeyPart> parts;
    std::string filterText;
    std::vector<Condition> filter;  // empty, or its one root
  };

  CompoundIndex(storage::JournaledFile& file, const Header& header, const codepage::CodePage& page, bool forReading,
                bool singleTag);

  void initUpper();
  // A tag from its 1024-byte header; throws for one we cannot rebuild.
  Tag parseTag(std::string name, std::vector<std::uint8_t> header) const;
  Condition parseFilter(const Tag& tag) const;  // throws NotSupported for what we cannot evaluate
  // The field `name` names (any case), by its own name or by the long name
  // the table's database container gives it; -1 for none, and then `why`
  // tells why the container could not be read, if it could not.
  int fieldIndex(const std::string& name, std::string& why) const;
  bool holds(const Condition& c, const std::uint8_t* record) const;

  void key(const Tag& tag, const std::uint8_t* record, std::uint8_t* out) const;  // tag.keyLength bytes

  storage::JournaledFile* file_ = nullptr;
  std::string path_;  // for messages
  const Header& header_;
  const codepage::CodePage& page_;
  std::array<std::uint8_t, 256> upper_;
  std::vector<std::uint8_t> directoryHeader_;
  std::vector<Tag> tags_;
  bool singleTag_ = false;  // a compact .idx
  // Read from the database container when a tag first needs them.
  mutable std::optional<std::vector<std::string>> longNames_;
  mutable std::string containerError_;
};

}  // namespace dbase
