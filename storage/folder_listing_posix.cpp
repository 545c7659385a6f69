#include "storage/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace storage {

namespace {

using FolderKey = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

std::int64_t nanoseconds(const struct timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

// How long a folder must have been still before a listing of it is kept
// where no change reports cover it: more than the coarsest file times (FAT
// keeps modification times to 2 seconds).
constexpr std::int64_t kQuietBeforeListing = 3000000000LL;

// File systems whose other writers (other machines) the kernel does not
// report changes of.
bool remoteFileSystem(const std::filesystem::path& folder) {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return true;
  switch (static_cast<std::uint32_t>(fs.f_type)) {
    case 0x6969u:      // NFS
    case 0x517Bu:      // SMB
    case 0xFF534D42u:  // CIFS
    case 0xFE534D42u:  // SMB2
    case 0x65735546u:  // FUSE
    case 0x01021997u:  // 9P
    case 0x00C36400u:  // Ceph
    case 0x5346414Fu:  // AFS
    case 0x73757245u:  // Coda
    case 0x47504653u:  // GPFS
    case 0x0BD00BD0u:  // Lustre
      return true;
    default:
      return false;
  }
}

struct Listing {
  std::int64_t modified = 0, statusChanged = 0;
  std::int64_t listedAt = 0;
  int watch = -1;        // inotify watch descriptor, when change reports cover the folder
  bool changed = false;  // a change was reported since the listing
  std::shared_ptr<const std::vector<std::string>> names;
};

class Listings {
 public:
  std::shared_ptr<const std::vector<std::string>> names(const std::filesystem::path& folder) {
    const std::lock_guard lock(mutex_);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return empty();
    const FolderKey key{st.st_dev, st.st_ino};
    drainReports();
    Listing& listing = listings_[key];
    const bool same = listing.names && !listing.changed && listing.modified == nanoseconds(st.st_mtim) &&
                      listing.statusChanged == nanoseconds(st.st_ctim);
    if (same && (listing.watch >= 0 || listing.modified + kQuietBeforeListing < listing.listedAt))
      return listing.names;
    // Watch first, so that a change made while the folder is being listed
    // shows at the next call.
    if (listing.watch < 0) listing.watch = watch(folder, key);
    drainReports();
    listing.changed = false;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    listing.listedAt = nanoseconds(now);
    listing.modified = nanoseconds(st.st_mtim);
    listing.statusChanged = nanoseconds(st.st_ctim);
    listing.names = list(folder);
    return listing.names;
  }

 private:
  static std::shared_ptr<const std::vector<std::string>> empty() {
    static const auto none = std::make_shared<const std::vector<std::string>>();
    return none;
  }

  static std::shared_ptr<const std::vector<std::string>> list(const std::filesystem::path& folder) {
    auto names = std::make_shared<std::vector<std::string>>();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const struct dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names->push_back(name);
    }
    ::closedir(dir);
    return names;
  }

  int watch(const std::filesystem::path& folder, const FolderKey& key) {
    if (remoteFileSystem(folder)) return -1;
    if (reports_ < 0) reports_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (reports_ < 0) return -1;
    const int watch = ::inotify_add_watch(reports_, folder.c_str(),
                                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (watch >= 0) watched_[watch] = key;
    return watch;
  }

  // Marks the folders that change reports name; all of them when the
  // kernel dropped reports.
  void drainReports() {
    if (reports_ < 0) return;
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t got = ::read(reports_, buffer, sizeof buffer);
      if (got <= 0) return;  // EAGAIN: none left
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          for (auto& [key, listing] : listings_) listing.changed = true;
          continue;
        }
        const auto it = watched_.find(event->wd);
        if (it == watched_.end()) continue;
        Listing& listing = listings_[it->second];
        listing.changed = true;
        if (event->mask & IN_IGNORED) {  // the folder went: its watch with it
          listing.watch = -1;
          watched_.erase(it);
        }
      }
    }
  }

  std::mutex mutex_;
  int reports_ = -1;
  std::map<FolderKey, Listing> listings_;
  std::map<int, FolderKey> watched_;
};

}  // namespace

std::shared_ptr<const std::vector<std::string>> folderNames(const std::filesystem::path& folder) {
  static Listings listings;
  return listings.names(folder.empty() ? std::filesystem::path(".") : folder);
}

}  // namespace storage
