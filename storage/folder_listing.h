// The names in a folder, listed again only when the folder may have changed.
//
// Opening a table looks for its files by name without regard to case (memo,
// indexes, lock files, what an interrupted write left), which takes a
// listing of its folder, several times a statement. A listing is kept and
// handed out again while the folder is the same folder (device, inode) with
// the same modification and status-change times and, on a local file
// system, the kernel has reported no change to its entries (inotify): that
// catches a file another program adds, removes or renames, however soon
// after the last listing. Where such reports do not cover every writer (a
// network mount, or no watch to be had), a listing is kept only when the
// folder had not changed for a few seconds before it was made: changes
// closer together than its times can tell then cannot hide. On Windows every
// call lists the folder afresh.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace storage {

// The entries of `folder` (not "." and ".."), in the order the listing gave
// them; none when it cannot be read. Safe to call from any thread.
std::shared_ptr<const std::vector<std::string>> folderNames(const std::filesystem::path& folder);

}  // namespace storage
