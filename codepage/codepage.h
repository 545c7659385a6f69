// Conversion between the single-byte (or DBCS) code pages of table files and
// UTF-8, through ICU, or through a table of our own for the few code pages
// ICU lacks (own_tables.h: "620", Mazovia). Where ICU's table of a page
// differs from the page's published mapping (a handful of bytes of the DOS
// and HP pages), the published character is used both ways. A character
// that the code page cannot hold is an error, never a silent substitute:
// the caller names the table and column.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace codepage {

class CodePage {
 public:
  // `name` is an ICU converter name or alias ("cp1252", "ibm-850", "cp866")
  // or the name of one of our own tables ("620"). Throws
  // std::invalid_argument when neither knows it.
  explicit CodePage(const std::string& name);
  ~CodePage();
  CodePage(CodePage&&) noexcept;
  CodePage& operator=(CodePage&&) noexcept;

  const std::string& name() const { return name_; }

  // Bytes of this code page to UTF-8. Every byte has a meaning in the code
  // pages we use; undefined bytes become U+FFFD.
  std::string decode(std::string_view bytes) const;
  // UTF-8 to bytes of this code page. Returns false (and leaves `out`
  // unspecified) when a character cannot be represented or `utf8` is invalid.
  bool encode(std::string_view utf8, std::string& out) const;

 private:
  bool encodeCorrected(std::string_view utf8, std::string& out) const;
  bool encodeWithIcu(std::string_view utf8, std::string& out) const;
  struct Converter;
  std::string name_;
  std::unique_ptr<Converter> converter_;
};

// The converter of code page `number` as Windows and the table formats mean
// it, where ICU's "cpNNN" or "ibm-NNN" is IBM's variant of it: Thai 874,
// Japanese 932, Chinese 936 and 950, Korean 949 ("windows-949", whose
// bytes other readers and python3's codecs agree on). Empty for the others.
std::string windowsVariantOf(int number);

// The first character of `utf8` that `page` cannot hold, for messages ("ŧ"),
// or "" when all fit.
std::string firstUnencodable(const CodePage& page, std::string_view utf8);

}  // namespace codepage
