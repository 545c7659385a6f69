#include "engine/vtab.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/catalog.h"
#include "engine/column_types.h"
#include "engine/row_progress.h"
#include "engine/text_order.h"
#include "storage/column_names.h"
#include "storage/errors.h"

namespace engine {

namespace {

// What the module is registered with.
struct ModuleContext {
  std::vector<TableSlot*>* slots;
  std::string* comparisonFailure;  // see registerKindCollations()
};

struct TableVtab : sqlite3_vtab {
  TableSlot* slot = nullptr;
  std::string* comparisonFailure = nullptr;
  std::string textCollation;  // of the table's text order
  bool inTransaction = false;
  bool committed = false;
  std::uint64_t writes = 0;  // rows written through this table: hashes of it are stale
  // Reused by each row xUpdate passes on.
  std::vector<storage::Value> row;
  std::vector<bool> unchanged;
};

// The rows of a table grouped by the values of one column, for an equality
// join on that column: the inner side of a join becomes a hash lookup in
// place of a scan per outer row. Built at the second lookup of a statement
// on that column and kept, in the table's slot, until the statement ends:
// a correlated subquery opens a cursor of its own for every outer row.
//
// Compact, as it holds a whole table: each row's id and the values of the
// columns the statement reads, one after another, and a sorted list of the
// 64-bit hashes of each row's keys. Two keys of one hash only add a
// candidate, which SQLite's own check of the equality turns away.
class ColumnHash {
 public:
  // Holds the values of the columns in `used` (bit 63: every column from
  // the 64th on, as SQLite's colUsed has it); the others read as NULL.
  ColumnHash(storage::Table& table, int column, std::uint64_t writes, std::uint64_t used);
  int column() const { return column_; }
  std::uint64_t writes() const { return writes_; }
  // Rows (by their place in the hash) that may equal `v`, a superset of
  // those SQLite finds equal (it checks every row it gets); none for NULL.
  std::vector<std::uint32_t> candidates(sqlite3_value* v) const;
  storage::RowId rowId(std::uint32_t row) const { return ids_[row]; }
  storage::Value value(std::uint32_t row, int column) const {
    const int at = placeOf_[static_cast<size_t>(column)];
    return at < 0 ? storage::Value::null() : values_[static_cast<size_t>(row) * kept_ + static_cast<size_t>(at)];
  }

 private:
  int column_;
  std::uint64_t writes_;
  std::vector<int> placeOf_;  // per column of the table: its place among a row's kept values, or -1
  size_t kept_ = 0;
  std::vector<storage::RowId> ids_;
  std::vector<storage::Value> values_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> keys_;  // hash of a key, row; sorted
};

// Walks the candidates of one lookup.
class HashedRows : public storage::Cursor {
 public:
  HashedRows(std::shared_ptr<const ColumnHash> hash, std::vector<std::uint32_t> rows)
      : hash_(std::move(hash)), rows_(std::move(rows)) {}
  bool next() override { return ++at_ < rows_.size(); }
  storage::RowId rowId() const override { return hash_->rowId(rows_[at_]); }
  storage::Value value(int column) override { return hash_->value(rows_[at_], column); }

 private:
  std::shared_ptr<const ColumnHash> hash_;
  std::vector<std::uint32_t> rows_;
  std::size_t at_ = static_cast<std::size_t>(-1);
};

struct TableCursor : sqlite3_vtab_cursor {
  std::unique_ptr<storage::Cursor> rows;
  bool eof = true;
};

// The lookups of one statement on one table, whichever cursor makes them:
// how many each column had, and its hash once built.
struct StatementLookups {
  std::map<int, int> lookups;
  std::map<std::pair<int, std::uint64_t>, std::shared_ptr<const ColumnHash>> hashes;  // by column and columns used
};

constexpr int kLowerBound = 0x100, kLowerInclusive = 0x200, kUpperBound = 0x400, kUpperInclusive = 0x800;
// A lookup of argv[0] in the hash of the column idxNum >> kHashColumnShift.
constexpr int kHashLookup = 0x1000, kHashColumnShift = 16;
// A range on the secondary index idxNum >> kIndexShift (storage::Table::
// secondaryIndexes()) instead of the key; the low bits as for the key.
constexpr int kSecondaryIndex = 0x2000, kIndexShift = 16;

// Keys under which SQLite's `=` (binary collation, numeric affinity on
// either side) could find two values equal: numbers by value, whatever
// their type, texts by their bytes and, when they read as a number, by that
// number too.
std::string numberKey(double d) {
  if (std::nearbyint(d) == d && std::fabs(d) < 9.2e18) return "i" + std::to_string(static_cast<std::int64_t>(d));
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "r%.17g", d);
  return buffer;
}
std::optional<double> readsAsNumber(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const double d = std::strtod(begin, &end);
  if (end == begin) return std::nullopt;
  while (*end == ' ') ++end;
  if (*end != '\0') return std::nullopt;
  return d;
}
template <typename F>
void keysOf(const storage::Value& v, F&& each) {
  if (v.isNull()) return;
  if (v.isInteger()) return each("i" + std::to_string(v.asInteger()));
  if (v.isReal()) return each(numberKey(v.asReal()));
  if (v.isText()) {
    each("t" + v.asText());
    if (auto d = readsAsNumber(v.asText())) each(numberKey(*d));
    return;
  }
  each("b" + std::string(v.asBlob().begin(), v.asBlob().end()));
}

ColumnHash::ColumnHash(storage::Table& table, int column, std::uint64_t writes, std::uint64_t used)
    : column_(column), writes_(writes) {
  const int columns = static_cast<int>(table.columns().size());
  placeOf_.assign(static_cast<size_t>(columns), -1);
  for (int c = 0; c < columns; ++c)
    if (c == column || (used >> std::min(c, 63) & 1) != 0) placeOf_[static_cast<size_t>(c)] = static_cast<int>(kept_++);
  const std::hash<std::string> hashOf;
  auto cursor = table.scan({});
  while (cursor->next()) {
    const auto row = static_cast<std::uint32_t>(ids_.size());
    ids_.push_back(cursor->rowId());
    for (int c = 0; c < columns; ++c)
      if (placeOf_[static_cast<size_t>(c)] >= 0) values_.push_back(cursor->value(c));
    keysOf(value(row, column), [&](const std::string& key) { keys_.emplace_back(hashOf(key), row); });
  }
  std::sort(keys_.begin(), keys_.end());
  ids_.shrink_to_fit();
  values_.shrink_to_fit();
  keys_.shrink_to_fit();
}

storage::Table& tableOf(sqlite3_vtab* vtab) { return *static_cast<TableVtab*>(vtab)->slot->table; }

// A comparison of this statement met a text it could not read as its
// column's kind: the statement stops here, before it writes anything more.
void raiseComparisonFailure(sqlite3_vtab* vtab) {
  std::string* failure = static_cast<TableVtab*>(vtab)->comparisonFailure;
  if (failure->empty()) return;
  std::string message;
  message.swap(*failure);
  throw std::runtime_error(message);
}

// No exception may cross into SQLite: every callback funnels failures here.
template <typename F>
int guarded(sqlite3_vtab* vtab, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    sqlite3_free(vtab->zErrMsg);
    vtab->zErrMsg = sqlite3_mprintf("%s", e.what());
    return SQLITE_ERROR;
  }
}

}  // namespace

storage::Value fromSqlite(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: return storage::Value::integer(sqlite3_value_int64(v));
    case SQLITE_FLOAT: return storage::Value::real(sqlite3_value_double(v));
    case SQLITE_TEXT:
      return storage::Value::text(std::string(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                                              static_cast<size_t>(sqlite3_value_bytes(v))));
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
      return storage::Value::blob(storage::Bytes(p, p + sqlite3_value_bytes(v)));
    }
    default: return storage::Value::null();
  }
}

namespace {

std::vector<std::uint32_t> ColumnHash::candidates(sqlite3_value* v) const {
  std::vector<std::uint32_t> found;
  const std::hash<std::string> hashOf;
  keysOf(fromSqlite(v), [&](const std::string& key) {
    const std::uint64_t h = hashOf(key);
    auto it = std::lower_bound(keys_.begin(), keys_.end(), std::pair<std::uint64_t, std::uint32_t>{h, 0});
    for (; it != keys_.end() && it->first == h; ++it) found.push_back(it->second);
  });
  // A text that reads as a number can find a row under both keys.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

void toSqlite(sqlite3_context* ctx, const storage::Value& v) {
  if (v.isNull()) sqlite3_result_null(ctx);
  else if (v.isInteger()) sqlite3_result_int64(ctx, v.asInteger());
  else if (v.isReal()) sqlite3_result_double(ctx, v.asReal());
  else if (v.isText()) sqlite3_result_text64(ctx, v.asText().data(), v.asText().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  else sqlite3_result_blob64(ctx, v.asBlob().data(), v.asBlob().size(), SQLITE_TRANSIENT);
}

int xConnect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out, char** err) {
  const auto* context = static_cast<const ModuleContext*>(aux);
  std::vector<TableSlot*>* slots = context->slots;
  const long index = argc > 3 ? std::strtol(argv[3], nullptr, 10) : -1;
  if (index < 0 || static_cast<size_t>(index) >= slots->size()) {
    *err = sqlite3_mprintf("tessaline: no such table slot");
    return SQLITE_ERROR;
  }
  TableSlot* slot = (*slots)[static_cast<size_t>(index)];
  std::string schema = "CREATE TABLE x(";
  const auto& columns = slot->table->columns();
  const std::string textOrder = textCollation(slot->table->textOrder());
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) schema += ", ";
    schema += storage::quotedIdentifier(columns[i].name) + " " + columnDeclaration(columns[i].kind, textOrder);
  }
  // SQLite wants a column: a table of no fields (dBASE allows them) gets a
  // hidden one, always NULL, that SELECT * does not show.
  if (columns.empty()) schema += "\"no fields\" HIDDEN";
  schema += ")";
  // A table of more fields than SQLite's columns (a header that claims
  // thousands of them) is named with both counts, not SQLite's inner name.
  const int maxColumns = sqlite3_limit(db, SQLITE_LIMIT_COLUMN, -1);
  if (columns.size() > static_cast<size_t>(maxColumns)) {
    *err = sqlite3_mprintf("cannot read table %s: it has %d fields, more than the %d a statement can read",
                           slot->path.string().c_str(), static_cast<int>(columns.size()), maxColumns);
    return SQLITE_ERROR;
  }
  int rc = sqlite3_declare_vtab(db, schema.c_str());
  if (rc != SQLITE_OK) {
    *err = sqlite3_mprintf("cannot declare table %s: %s", slot->path.string().c_str(), sqlite3_errmsg(db));
    return rc;
  }
  auto* vtab = new TableVtab();
  vtab->slot = slot;
  vtab->comparisonFailure = context->comparisonFailure;
  vtab->textCollation = textOrder;
  *out = vtab;
  return SQLITE_OK;
}

int xDisconnect(sqlite3_vtab* vtab) {
  delete static_cast<TableVtab*>(vtab);
  return SQLITE_OK;
}

bool isRangeOp(unsigned char op) {
  return op == SQLITE_INDEX_CONSTRAINT_GT || op == SQLITE_INDEX_CONSTRAINT_GE || op == SQLITE_INDEX_CONSTRAINT_LT ||
         op == SQLITE_INDEX_CONSTRAINT_LE;
}

bool isComparisonOp(unsigned char op) {
  return op == SQLITE_INDEX_CONSTRAINT_EQ || isRangeOp(op) || op == SQLITE_INDEX_CONSTRAINT_NE ||
         op == SQLITE_INDEX_CONSTRAINT_IS || op == SQLITE_INDEX_CONSTRAINT_ISNOT;
}

// Kinds whose collation reads text as a value of the kind (column_types.h).
bool hasOwnCollation(storage::ColumnKind kind) {
  return kind != storage::ColumnKind::Text && kind != storage::ColumnKind::Memo && collationOf(kind) != "BINARY";
}

// Kinds whose equality ColumnHash reproduces.
bool hashable(storage::ColumnKind kind) {
  return !hasOwnCollation(kind) && (kind == storage::ColumnKind::Text || kind == storage::ColumnKind::Integer ||
                                    kind == storage::ColumnKind::Number);
}

// `v` in the form the key column `column` holds its values; nullopt when it
// has none (a date with a time of day, against a date). Throws when the
// column's kind cannot read it at all.
std::optional<storage::Value> keyValue(const storage::Column& column, sqlite3_value* v) {
  if (!hasOwnCollation(column.kind) || sqlite3_value_type(v) == SQLITE_NULL) return fromSqlite(v);
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  const std::string text(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
  const std::string read = readAs(column.kind, text);
  if (read.empty()) {
    if (column.kind == storage::ColumnKind::Date && !readAs(storage::ColumnKind::Timestamp, text).empty()) return std::nullopt;
    throw std::runtime_error(unreadableMessage(column.kind, text) + " for field " + column.name);
  }
  return column.kind == storage::ColumnKind::Logical ? storage::Value::integer(read == "1") : storage::Value::text(read);
}

int xBestIndex(sqlite3_vtab* vtab, sqlite3_index_info* info) {
  return guarded(vtab, [&] {
    storage::Table& table = tableOf(vtab);
    const auto& columns = table.columns();
    const double rows = static_cast<double>(std::max<std::int64_t>(table.estimatedRowCount(), 1));
    const int keyColumns = table.keyColumnCount();
    // A value known now that the column's kind cannot read fails the
    // statement before any row is read, empty tables included.
    std::vector<bool> ownCollation(static_cast<size_t>(info->nConstraint));
    for (int c = 0; c < info->nConstraint; ++c) {
      const auto& k = info->aConstraint[c];
      if (k.iColumn < 0 || static_cast<size_t>(k.iColumn) >= columns.size()) continue;
      const storage::Column& column = columns[static_cast<size_t>(k.iColumn)];
      const std::string collation = collationOf(column.kind, static_cast<TableVtab*>(vtab)->textCollation);
      ownCollation[static_cast<size_t>(c)] = sqlite3_stricmp(sqlite3_vtab_collation(info, c), collation.c_str()) == 0;
      sqlite3_value* rhs = nullptr;
      if (ownCollation[static_cast<size_t>(c)] && hasOwnCollation(column.kind) && isComparisonOp(k.op) &&
          sqlite3_vtab_rhs_value(info, c, &rhs) == SQLITE_OK && rhs) {
        keyValue(column, rhs);
      }
    }
    // A key lookup compares as the column does, so only constraints under
    // the column's own collation can narrow the scan.
    auto usable = [&](int c) { return info->aConstraint[c].usable && ownCollation[static_cast<size_t>(c)]; };
    int argv = 0, equalities = 0, flags = 0;
    auto use = [&](int constraint) { info->aConstraintUsage[constraint].argvIndex = ++argv; };
    // Equalities on the leading columns of a key or index, in its order, then
    // a range on its next column. With `apply`, the constraints are marked
    // for xFilter; without, only counted.
    auto narrow = [&](const std::vector<int>& keyColumns, bool apply) {
      int eq = 0, bounds = 0;
      for (int column : keyColumns) {
        int found = -1;
        for (int c = 0; c < info->nConstraint; ++c) {
          const auto& k = info->aConstraint[c];
          if (usable(c) && k.iColumn == column && k.op == SQLITE_INDEX_CONSTRAINT_EQ) found = c;
        }
        if (found < 0) break;
        if (apply) use(found);
        ++eq;
      }
      if (eq < static_cast<int>(keyColumns.size())) {
        for (int c = 0; c < info->nConstraint; ++c) {
          const auto& k = info->aConstraint[c];
          if (!usable(c) || k.iColumn != keyColumns[static_cast<size_t>(eq)] || !isRangeOp(k.op)) continue;
          const bool lower = k.op == SQLITE_INDEX_CONSTRAINT_GT || k.op == SQLITE_INDEX_CONSTRAINT_GE;
          const int bound = lower ? kLowerBound : kUpperBound;
          if (bounds & bound) continue;
          bounds |= bound;
          if (k.op == SQLITE_INDEX_CONSTRAINT_GE) bounds |= kLowerInclusive;
          if (k.op == SQLITE_INDEX_CONSTRAINT_LE) bounds |= kUpperInclusive;
          if (apply) use(c);
        }
      }
      return std::pair{eq, bounds};
    };
    std::vector<int> key(static_cast<size_t>(keyColumns));
    for (int column = 0; column < keyColumns; ++column) key[static_cast<size_t>(column)] = column;
    std::tie(equalities, flags) = narrow(key, true);
    // Arguments must reach xFilter as equalities, lower, upper: renumber.
    auto renumberBounds = [&] {
      if (!(flags & (kLowerBound | kUpperBound))) return;
      int next = equalities;
      for (int pass = 0; pass < 2; ++pass) {
        for (int c = 0; c < info->nConstraint; ++c) {
          const auto& k = info->aConstraint[c];
          if (info->aConstraintUsage[c].argvIndex <= equalities || !isRangeOp(k.op)) continue;
          const bool lower = k.op == SQLITE_INDEX_CONSTRAINT_GT || k.op == SQLITE_INDEX_CONSTRAINT_GE;
          if (lower == (pass == 0)) info->aConstraintUsage[c].argvIndex = ++next;
        }
      }
    };
    renumberBounds();
    info->idxNum = equalities | flags;
    // No key to use: an equality whose value comes from another table (a
    // join) is looked up in a hash of the column, built once per statement.
    // Values known now are left to the scan, which costs the same.
    if (equalities == 0 && flags == 0) {
      for (int c = 0; c < info->nConstraint; ++c) {
        const auto& k = info->aConstraint[c];
        sqlite3_value* rhs = nullptr;
        if (!usable(c) || k.op != SQLITE_INDEX_CONSTRAINT_EQ || k.iColumn < 0 ||
            !hashable(columns[static_cast<size_t>(k.iColumn)].kind) ||
            (sqlite3_vtab_rhs_value(info, c, &rhs) == SQLITE_OK && rhs))
          continue;
        use(c);
        info->idxNum = kHashLookup | (k.iColumn << kHashColumnShift);
        // The hash keeps only the columns the statement reads of it.
        info->idxStr = sqlite3_mprintf("hash %llx", static_cast<unsigned long long>(info->colUsed));
        info->needToFreeIdxStr = 1;
        info->estimatedRows = 10;
        info->estimatedCost = 20;
        return SQLITE_OK;
      }
      // Then the secondary index that fixes the most leading columns.
      const auto indexes = table.secondaryIndexes();
      int best = -1, bestScore = 0;
      for (size_t i = 0; i < indexes.size(); ++i) {
        const auto [eq, bounds] = narrow(indexes[i].columns, false);
        const int score = 2 * eq + (bounds ? 1 : 0);
        if (score > bestScore) best = static_cast<int>(i), bestScore = score;
      }
      if (best >= 0) {
        const auto& chosen = indexes[static_cast<size_t>(best)];
        std::tie(equalities, flags) = narrow(chosen.columns, true);
        renumberBounds();
        info->idxNum = kSecondaryIndex | (best << kIndexShift) | equalities | flags;
        info->idxStr = sqlite3_mprintf("index %s", chosen.name.c_str());
        info->needToFreeIdxStr = 1;
        const double share = equalities == static_cast<int>(chosen.columns.size()) ? 20 : 10;
        info->estimatedRows = static_cast<sqlite3_int64>(rows / share) + 1;
        info->estimatedCost = rows / share + 15;
        return SQLITE_OK;
      }
    }
    if (equalities == keyColumns && keyColumns > 0) {
      info->estimatedRows = 1;
      info->estimatedCost = 10;
    } else if (equalities > 0 || flags) {
      info->estimatedRows = static_cast<sqlite3_int64>(rows / 10) + 1;
      info->estimatedCost = rows / 10 + 10;
    } else {
      info->estimatedRows = static_cast<sqlite3_int64>(rows);
      info->estimatedCost = rows * 2 + 100;
    }
    return SQLITE_OK;
  });
}

int xOpen(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  *out = new TableCursor();
  return SQLITE_OK;
}

int xClose(sqlite3_vtab_cursor* cursor) {
  delete static_cast<TableCursor*>(cursor);
  return SQLITE_OK;
}

int xNext(sqlite3_vtab_cursor* cur) {
  auto* c = static_cast<TableCursor*>(cur);
  return guarded(cur->pVtab, [&] {
    raiseComparisonFailure(cur->pVtab);
    c->eof = !c->rows->next();
    noteRowVisited();
    return SQLITE_OK;
  });
}

int xFilter(sqlite3_vtab_cursor* cur, int idxNum, const char* idxStr, int argc, sqlite3_value** argv) {
  auto* c = static_cast<TableCursor*>(cur);
  return guarded(cur->pVtab, [&] {
    raiseComparisonFailure(cur->pVtab);
    // The first lookup scans (SQLite checks the equality on every row): a
    // value looked up once, from a subquery say, needs no hash in memory.
    if (idxNum & kHashLookup) {
      auto* vtab = static_cast<TableVtab*>(cur->pVtab);
      const int column = idxNum >> kHashColumnShift;
      std::shared_ptr<void>& shared = vtab->slot->statementLookups;
      if (!shared) shared = std::make_shared<StatementLookups>();
      auto& lookups = *static_cast<StatementLookups*>(shared.get());
      if (lookups.lookups[column]++ == 0) {
        c->rows = tableOf(cur->pVtab).scan({});
        c->eof = !c->rows->next();
        return SQLITE_OK;
      }
      std::uint64_t used = ~0ull;
      if (idxStr && std::strncmp(idxStr, "hash ", 5) == 0) used = std::strtoull(idxStr + 5, nullptr, 16);
      std::shared_ptr<const ColumnHash>& hash = lookups.hashes[{column, used}];
      if (!hash || hash->writes() != vtab->writes)
        hash = std::make_shared<const ColumnHash>(*vtab->slot->table, column, vtab->writes, used);
      c->rows = std::make_unique<HashedRows>(hash, argc > 0 ? hash->candidates(argv[0]) : std::vector<std::uint32_t>{});
      c->eof = !c->rows->next();
      return SQLITE_OK;
    }
    storage::Table& table = tableOf(cur->pVtab);
    const auto& columns = table.columns();
    // The columns the range is on: the key's, or the chosen index's.
    std::vector<storage::SecondaryIndexInfo> indexes;
    std::vector<int> rangeColumns;
    if (idxNum & kSecondaryIndex) {
      indexes = table.secondaryIndexes();
      const auto chosen = static_cast<size_t>(idxNum >> kIndexShift);
      if (chosen < indexes.size() && idxStr && "index " + indexes[chosen].name == idxStr)
        rangeColumns = indexes[chosen].columns;
      else
        idxNum = 0;  // the indexes changed since the plan: scan it all
    }
    const int equalities = idxNum & 0xff;
    for (int k = static_cast<int>(rangeColumns.size()); k <= equalities; ++k) rangeColumns.push_back(k);
    storage::KeyRange range;
    bool keyForm = true;  // every value has the key's form; otherwise scan it all
    auto value = [&](int column, int a) {
      std::optional<storage::Value> v = keyValue(columns[static_cast<size_t>(column)], argv[a]);
      keyForm = keyForm && v;
      return v.value_or(storage::Value::null());
    };
    int a = 0;
    for (; a < equalities && a < argc; ++a) range.equal.push_back(value(rangeColumns[static_cast<size_t>(a)], a));
    // The range bounds the key column after the equalities.
    const int next = rangeColumns[static_cast<size_t>(equalities)];
    if ((idxNum & kLowerBound) && a < argc) range.lower = storage::KeyBound{value(next, a++), (idxNum & kLowerInclusive) != 0};
    if ((idxNum & kUpperBound) && a < argc) range.upper = storage::KeyBound{value(next, a++), (idxNum & kUpperInclusive) != 0};
    if (!keyForm) range = {};
    // A NULL bound matches nothing under SQL comparison.
    auto isNull = [](const storage::Value& v) { return v.isNull(); };
    if (std::any_of(range.equal.begin(), range.equal.end(), isNull) || (range.lower && range.lower->value.isNull()) ||
        (range.upper && range.upper->value.isNull())) {
      c->rows.reset();
      c->eof = true;
      return SQLITE_OK;
    }
    if ((idxNum & kSecondaryIndex) && !range.empty())
      c->rows = table.scanIndex(indexes[static_cast<size_t>(idxNum >> kIndexShift)], range);
    else
      c->rows = table.scan(range);
    c->eof = !c->rows->next();
    return SQLITE_OK;
  });
}

int xEof(sqlite3_vtab_cursor* cur) { return static_cast<TableCursor*>(cur)->eof; }

int xColumn(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int column) {
  auto* c = static_cast<TableCursor*>(cur);
  return guarded(cur->pVtab, [&] {
    // A column an UPDATE does not set is left unread: xUpdate sees it as
    // unchanged and the table keeps its bytes (a memo whose file is missing
    // included).
    if (sqlite3_vtab_nochange(ctx)) return SQLITE_OK;
    if (static_cast<std::size_t>(column) >= tableOf(cur->pVtab).columns().size()) return SQLITE_OK;  // "no fields": NULL
    toSqlite(ctx, c->rows->value(column));
    return SQLITE_OK;
  });
}

int xRowid(sqlite3_vtab_cursor* cur, sqlite3_int64* rowid) {
  auto* c = static_cast<TableCursor*>(cur);
  return guarded(cur->pVtab, [&] {
    *rowid = c->rows->rowId();
    return SQLITE_OK;
  });
}

int xUpdate(sqlite3_vtab* vtab, int argc, sqlite3_value** argv, sqlite3_int64* rowid) {
  return guarded(vtab, [&] {
    raiseComparisonFailure(vtab);
    storage::Table& table = tableOf(vtab);
    auto* v = static_cast<TableVtab*>(vtab);
    ++v->writes;
    if (argc == 1) {
      table.remove(sqlite3_value_int64(argv[0]));
      return SQLITE_OK;
    }
    std::vector<storage::Value>& row = v->row;
    std::vector<bool>& unchanged = v->unchanged;
    row.clear();
    unchanged.assign(static_cast<size_t>(argc - 2), false);
    for (int i = 2; i < argc; ++i) {
      // A column the statement does not set: the table ignores its value.
      unchanged[static_cast<size_t>(i - 2)] = sqlite3_value_nochange(argv[i]) != 0;
      row.push_back(unchanged[static_cast<size_t>(i - 2)] ? storage::Value::null() : fromSqlite(argv[i]));
    }
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
      *rowid = table.insert(row);
      noteRowVisited();
      return SQLITE_OK;
    }
    if (sqlite3_value_int64(argv[0]) != sqlite3_value_int64(argv[1])) {
      throw storage::TableError(storage::TableError::Kind::NotSupported,
                                "Row ids of table " + v->slot->path.filename().string() + " cannot be changed");
    }
    table.update(sqlite3_value_int64(argv[0]), row, unchanged);
    return SQLITE_OK;
  });
}

int xBegin(sqlite3_vtab* vtab) {
  auto* v = static_cast<TableVtab*>(vtab);
  return guarded(vtab, [&] {
    v->slot->table->begin();
    v->inTransaction = true;
    v->committed = false;
    return SQLITE_OK;
  });
}

// The durable step happens here: SQLite ignores what xCommit returns, but a
// failed xSync makes it roll the whole statement back.
int xSync(sqlite3_vtab* vtab) {
  auto* v = static_cast<TableVtab*>(vtab);
  return guarded(vtab, [&] {
    raiseComparisonFailure(vtab);
    if (v->inTransaction && !v->committed) {
      v->slot->table->commit();
      v->committed = true;
    }
    return SQLITE_OK;
  });
}

int xCommit(sqlite3_vtab* vtab) {
  auto* v = static_cast<TableVtab*>(vtab);
  const int rc = xSync(vtab);
  v->inTransaction = false;
  return rc;
}

int xRollback(sqlite3_vtab* vtab) {
  auto* v = static_cast<TableVtab*>(vtab);
  return guarded(vtab, [&] {
    if (v->inTransaction && !v->committed) v->slot->table->rollback();
    v->inTransaction = false;
    return SQLITE_OK;
  });
}

sqlite3_module makeModule() {
  sqlite3_module m{};
  m.iVersion = 1;
  m.xCreate = xConnect;
  m.xConnect = xConnect;
  m.xBestIndex = xBestIndex;
  m.xDisconnect = xDisconnect;
  m.xDestroy = xDisconnect;
  m.xOpen = xOpen;
  m.xClose = xClose;
  m.xFilter = xFilter;
  m.xNext = xNext;
  m.xEof = xEof;
  m.xColumn = xColumn;
  m.xRowid = xRowid;
  m.xUpdate = xUpdate;
  m.xBegin = xBegin;
  m.xSync = xSync;
  m.xCommit = xCommit;
  m.xRollback = xRollback;
  return m;
}

const sqlite3_module kModule = makeModule();

}  // namespace

int registerTableModule(sqlite3* db, std::vector<TableSlot*>* slots, std::string* comparisonFailure) {
  return sqlite3_create_module_v2(db, "tessaline", &kModule, new ModuleContext{slots, comparisonFailure},
                                  [](void* p) { delete static_cast<ModuleContext*>(p); });
}

}  // namespace engine
