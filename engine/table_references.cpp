// Every table reference becomes the virtual table of its file, under the
// name the statement's columns qualify it by:
//   customer, customer.db, "customer.db", 'Customer.DB'  ->  "customer.db" AS "customer"
//   customer c                                           ->  "customer.db" c
// An INSERT target takes no alias, and neither does a base name used twice
// (x.db and x.dbf): those are qualified by their file name.
#include <algorithm>
#include <map>

#include "engine/translation_passes.h"

namespace engine {

using namespace sql;

std::vector<std::string> rewriteTableReferences(StatementShape& shape) {
  const std::vector<TableReference*> refs = shape.fileTables();
  // Names with an alias of their own do not count: in UPDATE x SET a =
  // (SELECT ... FROM x y WHERE y.k = x.k) the outer x still needs its name.
  std::map<std::string, int> baseUses;
  for (const TableReference* r : refs)
    if (r->alias.empty()) ++baseUses[lower(tableBaseName(r->written))];

  std::vector<std::string> files;
  // From the back, so that the positions of the ones before stay valid.
  for (auto it = refs.rbegin(); it != refs.rend(); ++it) {
    TableReference& ref = **it;
    files.push_back(ref.table.name);
    Tokens replacement{identifierToken(lower(ref.table.name))};
    const std::string base = tableBaseName(ref.written);
    if (ref.alias.empty() && !ref.insertTarget && baseUses[lower(base)] == 1) {
      replacement.insert(replacement.end(), {spaceToken(), wordToken("AS"), spaceToken(), identifierToken(base)});
      ref.sqliteName = base;
    }
    shape.replace(ref.begin, ref.end, replacement);
  }
  std::reverse(files.begin(), files.end());
  return files;
}

}  // namespace engine
