/*
 * Sorts the index files beside a table into those that are its own, those whose owner stays open,
 * and those left out of the result. indexFilesOf() lists the folder once, gathers candidates and
 * rival tables, then puts each candidate through tests of base name, key expressions, the table's
 * fields, the rivals' fields and, last, the sampled evidence. For the field tests an expression
 * goes through withoutAliases() before fieldNamesIn(), because an arrow left in it makes the
 * latter give up. Names, stems and extensions are compared in upper case.
 */
#include "formats/dbase/index_ownership.h"

#include <algorithm>
#include <cctype>

#include "storage/ascii_case.h"
#include "storage/errors.h"
#include "storage/journal.h"
#include "storage/value.h"
#include "storage/folder_listing.h"

namespace dbase {

std::optional<std::vector<std::string>> fieldNamesIn(const std::string& expression) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < expression.size();) {
    const unsigned char c = static_cast<unsigned char>(expression[i]);
    if (std::isalpha(c) || c == '_') {
      std::size_t j = i;
      while (j < expression.size() && (std::isalnum(static_cast<unsigned char>(expression[j])) || expression[j] == '_')) ++j;
      std::size_t k = j;
      while (k < expression.size() && expression[k] == ' ') ++k;
      // A word followed by a parenthesis, with or without blanks between, is a function:
      // UPPER(NAME)+CITY gives NAME and CITY. A field named twice is listed twice.
      if (k >= expression.size() || expression[k] != '(') names.push_back(storage::asciiUpper(expression.substr(i, j - i)));
      i = j;
    } else if (std::isdigit(c) || std::isspace(c) || c == '(' || c == ')' || c == ',' || c == '+') {
      // Digits that do not belong to a word are passed over, so STR(QTY,10,2) gives QTY alone.
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return names;
}

std::string withoutAliases(const std::string& expression, const std::string& tableAlias) {
  std::string out;
  for (std::size_t i = 0; i < expression.size();) {
    const std::size_t arrow = expression.find("->", i);
    if (arrow == std::string::npos) {
      out += expression.substr(i);
      break;
    }
    // Walks back over the word before the arrow, but never past i, so text already handled is not
    // copied twice.
    std::size_t start = arrow;
    while (start > i && (std::isalnum(static_cast<unsigned char>(expression[start - 1])) || expression[start - 1] == '_')) --start;
    const std::string alias = storage::asciiUpper(expression.substr(start, arrow - start));
    out += expression.substr(i, start - i);
    // FIELD->NAME+CUST->CITY becomes NAME+CUST->CITY. The alias was put in upper case above, so
    // tableAlias has to come in upper case to match.
    if (alias != "FIELD" && alias != "_FIELD" && alias != tableAlias) out += expression.substr(start, arrow + 2 - start);
    i = arrow + 2;
  }
  return out;
}


OwnedIndexFiles indexFilesOf(const std::filesystem::path& table, const Header& header, const std::string& extension,
                             bool skipOwnName,
                             const std::function<std::vector<std::string>(const std::filesystem::path&)>& keyExpressions,
                             const IndexEvidence& evidence) {
  OwnedIndexFiles result;
  // A bare file name has no parent path; its folder is the current one.
  const std::filesystem::path folder = table.has_parent_path() ? table.parent_path() : std::filesystem::path(".");
  const std::string stem = storage::asciiUpper(table.stem().string()), wanted = storage::asciiUpper(extension);
  std::vector<std::filesystem::path> candidates, otherTables;
  std::error_code ec;
  for (const std::string& name : *storage::folderNames(folder)) {
    const std::filesystem::path entry = folder / name;
    const std::string ext = storage::asciiUpper(entry.extension().string());
    // Tables are gathered along with the index files, since they are the other possible owners.
    if (ext != wanted && ext != ".DBF") continue;
    if (!std::filesystem::is_regular_file(entry, ec)) continue;
    const bool ownName = storage::asciiUpper(entry.stem().string()) == stem;
    if (ext == wanted && !(ownName && skipOwnName)) candidates.push_back(entry);
    if (ext == ".DBF" && !ownName) otherTables.push_back(entry);
  }
  if (candidates.empty()) return result;
  // Makes the order of the results independent of the order of the folder listing.
  std::sort(candidates.begin(), candidates.end());
  const auto fieldsOf = [](const Header& h) {
    std::vector<std::string> names;
    for (const Field& f : h.fields) names.push_back(storage::asciiUpper(f.name));
    return names;
  };
  const std::vector<std::string> ours = fieldsOf(header);
  const auto hasAll = [](const std::vector<std::string>& fields, const std::vector<std::string>& names) {
    return std::all_of(names.begin(), names.end(),
                       [&](const std::string& n) { return std::find(fields.begin(), fields.end(), n) != fields.end(); });
  };
  // The fields of the folder's other tables, read once when a file needs them.
  struct Other {
    std::string stem;
    std::filesystem::path path;
    Header header;
  };
  std::optional<std::vector<Other>> others;
  for (const std::filesystem::path& path : candidates) {
    const std::string fileStem = storage::asciiUpper(path.stem().string());
    const bool ownName = fileStem == stem;
    std::vector<std::string> expressions;
    try {
      expressions = keyExpressions(path);
    } catch (const storage::TableError& e) {
      // Only a file of the table's own name is reported when it cannot be read; others are passed
      // over, as nothing ties them to this table.
      if (ownName) result.unclear.push_back({path, e.what(), true});  // named after this table, but unreadable
      continue;
    }
    if (ownName) {
      result.files.push_back(path);
      continue;
    }
    std::vector<std::string> names;
    // hasAll() is true for an empty list of names, so a file without expressions, or with one that
    // names no field, must be ruled out by this flag.
    bool fieldsAlone = !expressions.empty();
    std::string shown;
    for (const std::string& e : expressions) {
      const std::optional<std::vector<std::string>> in = fieldNamesIn(withoutAliases(e, stem));
      if (!in || in->empty()) fieldsAlone = false;
      else names.insert(names.end(), in->begin(), in->end());
      shown += (shown.empty() ? "" : ", ") + storage::printable(e);
    }
    if (!fieldsAlone || !hasAll(ours, names)) continue;
    if (!others) {
      others.emplace();
      for (const std::filesystem::path& t : otherTables) try {
          const storage::JournaledFile file(t, false);
          others->push_back({storage::asciiUpper(t.stem().string()), t, readHeader(file)});
        } catch (const storage::TableError&) {
          // A file that is not a table indexes nothing.
        }
    }
    // A .dbf whose header could not be read is not among the others, so neither its name nor its
    // fields can claim the file.
    bool othersOwn = false;
    std::string alsoFits;
    std::vector<const Other*> fitting;
    for (const Other& other : *others) {
      if (other.stem == fileStem) othersOwn = true;
      else if (hasAll(fieldsOf(other.header), names)) {
        alsoFits += (alsoFits.empty() ? "" : ", ") + other.stem;
        // The pointer stays valid because the list of other tables does not change once it is
        // filled.
        fitting.push_back(&other);
      }
    }
    if (othersOwn) continue;
    // Several tables have those fields: the one whose records the index's
    // entries hold, if the entries say so clearly.
    if (!fitting.empty() && evidence) {
      const int ours = evidence(path, table, header);
      int best = 0;
      for (const Other* other : fitting) best = std::max(best, evidence(path, other->path, other->header));
      // With 40 matches here and at most 3 elsewhere the rivals are dropped and the file is this
      // table's; with 3 against 40 it is skipped. Equal counts, 0 and 0 included, settle nothing
      // and leave the rivals standing.
      if (ours > best) fitting.clear(), alsoFits.clear();
      else if (best > ours) continue;  // another table's
    }
    // Rivals remain here after a tie or when no evidence function was given, so the file is
    // reported with their names instead of being assigned.
    if (!alsoFits.empty()) {
      result.unclear.push_back({path,
                                "index file " + path.filename().string() + " (key " + shown + ") may index this table or " +
                                    alsoFits + ", which have those fields too",
                                false});
      continue;
    }
    result.files.push_back(path);
  }
  return result;
}

}  // namespace dbase
