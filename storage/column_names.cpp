#include "storage/column_names.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

namespace storage {

namespace {

std::string folded(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

void nameRepeatedColumns(std::vector<Column>& columns) {
  std::set<std::string> taken;
  for (const Column& c : columns) taken.insert(folded(c.name));
  std::set<std::string> seen;
  for (Column& c : columns) {
    if (seen.insert(folded(c.name)).second) continue;
    std::string name;
    for (int k = 1; taken.count(folded(name = c.name + "_" + std::to_string(k))); ++k) {
    }
    c.name = name;
    taken.insert(folded(name));
    seen.insert(folded(name));
  }
}

}  // namespace storage
