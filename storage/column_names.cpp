#include "storage/column_names.h"
#include "storage/ascii_case.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

namespace storage {

void nameRepeatedColumns(std::vector<Column>& columns) {
  std::set<std::string> taken;
  for (const Column& c : columns) taken.insert(asciiLower(c.name));
  std::set<std::string> seen;
  for (Column& c : columns) {
    if (seen.insert(asciiLower(c.name)).second) continue;
    std::string name;
    for (int k = 1; taken.count(asciiLower(name = c.name + "_" + std::to_string(k))); ++k) {
    }
    c.name = name;
    taken.insert(asciiLower(name));
    seen.insert(asciiLower(name));
  }
}

std::string quotedIdentifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

}  // namespace storage
