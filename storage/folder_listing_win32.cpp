#include "storage/folder_listing.h"

#include <system_error>

#include "storage/os_file.h"

namespace storage {

// Windows has no change reports this program watches yet, and a folder's
// times there may not change when another program renames a file in it:
// every call lists the folder afresh, which is always right.
std::shared_ptr<const std::vector<std::string>> folderNames(const std::filesystem::path& folder) {
  auto names = std::make_shared<std::vector<std::string>>();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names->push_back(utf8FromPath(it->path().filename()));
  return names;
}

}  // namespace storage
