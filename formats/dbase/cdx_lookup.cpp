#include "formats/dbase/cdx_lookup.h"

#include <algorithm>
#include <cctype>

#include "formats/dbase/compound_index.h"
#include "storage/ascii_case.h"
#include "storage/errors.h"
#include "storage/journal.h"

namespace dbase {

using storage::TableError;

CdxLookups::CdxLookups(const LookupTable& table) : IndexLookupsOf(table) {}

CdxLookups::~CdxLookups() = default;

void CdxLookups::refresh() {
  const Header& header = table_.header;
  const bool foxPro = header.dialect == Dialect::FoxPro || header.dialect == Dialect::VisualFoxPro;
  const std::optional<std::filesystem::path> path = foxPro ? cdxBeside(table_.path) : std::nullopt;
  const storage::FileIdentity now = path ? storage::FileIdentity::of(*path) : storage::FileIdentity{};
  if (now == seen_ && (file_ || !path)) return;
  seen_ = now;
  usable_.clear();
  index_.reset();
  reader_.reset();
  file_.reset();
  if (!path) return;
  try {
    file_ = std::make_unique<storage::JournaledFile>(*path, false);
    reader_ = std::make_unique<CdxReader>(*file_);
    index_ = std::make_unique<CompoundIndex>(*file_, header, table_.page, CompoundIndex::ForReading{});
    const std::vector<CompoundIndex::TagKeys> computed = index_->computed();
    const std::vector<CompoundIndex::TagSummary> summaries = index_->tags();
    for (const CdxTag& tag : reader_->tags()) {
      const auto c = std::find_if(computed.begin(), computed.end(), [&](const auto& k) { return k.name == tag.name; });
      if (c == computed.end() || c->filtered || tag.unique || tag.descending) continue;
      // A key of one field named alone (by its own name or its long one).
      const CompoundIndex::TagSummary& summary = summaries[static_cast<std::size_t>(c - computed.begin())];
      const bool bare = std::all_of(tag.expression.begin(), tag.expression.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == ' ';
      });
      if (!bare || summary.fields.size() != 1) continue;
      for (std::size_t col = 0; col < table_.columns.size(); ++col) {
        const Field& f = header.fields[static_cast<std::size_t>(table_.columnField[col])];
        if (table_.columnField[col] != summary.fields.front()) continue;
        // The key encodings compound_index.cpp writes, and XBase::Index reads back.
        const bool plain = (f.type == 'C' && tag.keyLength == f.length + (c->nullMarker ? 1 : 0)) || f.type == 'N' ||
                           f.type == 'F' || f.type == 'D' || f.type == 'I';
        if (plain)
          usable_.push_back({{tag.name, {static_cast<int>(col)}}, tag, static_cast<std::size_t>(c - computed.begin()),
                             c->blank, c->nullMarker});
        break;
      }
    }
  } catch (const TableError&) {
    usable_.clear();  // an index we cannot read is not used; writes and the check report it
  }
}

// The key `v` has in the tag: the value written into a blank record, keyed
// as the tag keys records.
std::optional<std::string> CdxLookups::encode(const CdxUsable& u, const storage::Value& v) const {
  return keyOfValue<std::string>(table_, u.info.columns.front(), v, true,
                                 [&](const std::uint8_t* record) { return index_->keyOf(u.computed, record); });
}

std::string CdxLookups::trustName(const CdxUsable& u) const { return u.tag.name; }

// The version of the file refresh() read.
storage::FileIdentity CdxLookups::indexFile(const CdxUsable&) const { return seen_; }

// A tag without FOR clause holds one entry per record, deleted ones included
// (FoxPro keeps their keys until a PACK), with the key the record has now.
// Another program may change the table and not its index: every entry is
// checked against its record once for each version of the two files.
bool CdxLookups::matches(const CdxUsable& u, std::uint64_t recordCount, const RecordReader& read) {
  return checked(u, [&] {
    return oneEntryPerRecord(reader_->walk(u.tag, u.blank), recordCount, table_.header.recordLength, read,
                             [&](const std::uint8_t* record, const std::string& key) {
                               return index_->keyOf(u.computed, record) == key;
                             });
  });
}

std::optional<std::vector<std::uint32_t>> CdxLookups::records(const storage::SecondaryIndexInfo& index,
                                                              const storage::KeyRange& range,
                                                              std::uint64_t recordCount, const RecordReader& read) {
  refresh();
  const CdxUsable* u = find(index);
  if (!u) return std::nullopt;
  const Field& f = table_.header.fields[static_cast<std::size_t>(
      table_.columnField[static_cast<std::size_t>(u->info.columns.front())])];
  auto bounds = keyBounds<std::string>(range, f.type == 'C', table_.textByteOrder,
                                       [&](const storage::Value& v) { return encode(*u, v); });
  if (!bounds) return std::nullopt;
  // The all-NUL keys of NULLs come before every value's 0x80: a range open
  // below starts after them.
  if (!bounds->lower && u->nullMarker) bounds->lower = std::string(1, '\x80');
  try {
    if (!matches(*u, recordCount, read)) return std::nullopt;
    return liveRecords(recordsOf(reader_->range(u->tag, u->blank, bounds->lower, bounds->upper)),
                       table_.header.recordLength, read, recordCount);
  } catch (const TableError&) {
    return std::nullopt;
  }
}

}  // namespace dbase
