// os_file.h on POSIX (Linux first: OFD locks, O_TMPFILE, renameat2 and
// sync_file_range where it has them).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "storage/os_file.h"

namespace storage {

// A POSIX path is a string of bytes, so the text goes in and comes back out unchanged; nothing
// here checks that it is valid UTF-8.
std::filesystem::path pathFromUtf8(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }
std::string utf8FromPath(const std::filesystem::path& path) { return path.string(); }

namespace os_detail {

namespace {
// Sorts errno values by what a caller can do about them. A folder missing on the way (ENOTDIR)
// counts as not found, and a quota or file size limit counts as a full disk.
OsError::Cause causeOf(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return OsError::Cause::NotFound;
    case EEXIST: return OsError::Cause::Exists;
    case ENAMETOOLONG: return OsError::Cause::NameTooLong;
    case ELOOP: return OsError::Cause::Link;
    case EISDIR:
    case ENXIO: return OsError::Cause::NotRegular;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return OsError::Cause::DiskFull;
    case EACCES:
    case EPERM:
    case EROFS: return OsError::Cause::Denied;
    case ETXTBSY:
    case EBUSY: return OsError::Cause::InUse;
    default: return OsError::Cause::Other;
  }
}
}  // namespace

void failWithLastError(const std::string& what, const std::filesystem::path& file) {
  // errno is copied first, since building the message can call library functions that overwrite
  // it. Callers must likewise reach this function before any other call that may set errno.
  const int error = errno;
  fail(causeOf(error), what, file, std::strerror(error));
}

// Ends the process as abruptly as the system allows: SIGKILL cannot be caught, and _Exit behind it
// runs no destructors or exit handlers and flushes no streams.
void killProcessNow() {
  ::kill(::getpid(), SIGKILL);
  std::_Exit(137);
}

}  // namespace os_detail

namespace {

using os_detail::fail;
using os_detail::failWithLastError;
using Cause = OsError::Cause;

int fdOf(std::intptr_t handle) { return static_cast<int>(handle); }

// A path as a folder and a name in it: a path longer than the system takes
// whole is looked up from its folder, so a long folder path costs nothing
// more for a journal's name than for its table's.
class At {
 public:
  // With a PATH_MAX of 4096, a 4090-byte folder and a 20-byte name are too long together. The
  // folder is then opened on its own and only the name is passed to the call. The folder's own
  // path must still fit.
  explicit At(const std::filesystem::path& path) {
    if (path.native().size() < PATH_MAX || !path.has_parent_path()) {
      // Points into the caller's path, which must therefore outlive this object.
      name_ = path.c_str();
      return;
    }
    folder_ = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) {
      name_ = path.c_str();  // the call then reports the path's own error
      return;
    }
    filename_ = path.filename().native();
    name_ = filename_.c_str();
  }
  ~At() {
    if (folder_ >= 0) ::close(folder_);
  }
  // Not copyable: the object owns the folder's descriptor, and name_ may point into its own
  // filename_.
  At(const At&) = delete;
  At& operator=(const At&) = delete;
  // With AT_FDCWD the *at calls treat name() as an ordinary path, relative to the working folder
  // or absolute.
  int folder() const { return folder_ >= 0 ? folder_ : AT_FDCWD; }
  const char* name() const { return name_; }

 private:
  int folder_ = -1;
  std::string filename_;
  const char* name_ = nullptr;
};

// The folder's descriptor is needed only for the lookup, so it is closed again on return; the
// file's descriptor does not depend on it.
int openAt(const std::filesystem::path& path, int flags, mode_t mode = 0) {
  const At at(path);
  return ::openat(at.folder(), at.name(), flags, mode);
}

// Looks at the permission bits alone. Whether this process may write is another question, which
// depends on its user and on the file system.
bool noWriteBits(const struct stat& st) { return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0; }

// Device and inode number together tell which file it is, whatever its name; size and times tell
// whether it has changed.
FileIdentity identityOf(const struct stat& st) {
  FileIdentity id;
  id.exists = true;
  id.volume = static_cast<std::uint64_t>(st.st_dev);
  id.fileId = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds are joined into one count of nanoseconds: 2 s and 5 ns give
  // 2000000005.
  id.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  id.readOnly = noWriteBits(st);
  return id;
}


// Closes `fd` and reports `cause` for `path`.
[[noreturn]] void refuse(int fd, Cause cause, const std::string& what, const std::filesystem::path& path,
                         const std::string& reason) {
  ::close(fd);
  fail(cause, what, path, reason);
}

// The checks every open makes on the file it got: a regular file, and one
// name only when it is to be written.
FileIdentity checkOpened(int fd, bool forWriting, const std::filesystem::path& path, std::uint32_t names = 1) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the fstat error is kept across it for the message.
    const int error = errno;
    ::close(fd);
    errno = error;
    failWithLastError("examine", path);
  }
  if (!S_ISREG(st.st_mode)) refuse(fd, Cause::NotRegular, "open", path, "it is not a regular file");
  // Reading accepts any number of names. For writing, a caller that expects a second name passes
  // names = 2, and a third is still refused.
  if (forWriting && st.st_nlink > names)
    refuse(fd, Cause::HardLinked, "write", path,
           "it has " + std::to_string(st.st_nlink) + " names (hard links); the program writes no file that has more than one");
  // O_NONBLOCK stays: it changes nothing for a regular file's reads,
  // writes and locks, and clearing it would cost two calls an open.
  return identityOf(st);
}

int openFlags(OsFile::Access access, OsFile::Follow follow) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait for one. With it the open
  // returns at once, and checkOpened then refuses the FIFO.
  int flags = (access == OsFile::Access::Read ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK;
  // O_NOFOLLOW concerns only the last part of the path; links among the folders above it are still
  // followed.
  if (follow == OsFile::Follow::Never) flags |= O_NOFOLLOW;
  return flags;
}

// Call it straight after the failed open, while errno still holds that error. Links and
// non-regular files get a reason in plain words; the rest get the system's text.
[[noreturn]] void failOpen(const std::filesystem::path& path, OsFile::Access access) {
  const int error = errno;
  if (error == ELOOP) fail(Cause::Link, "write", path, "it is a symbolic link; the program writes no file through a link");
  if (error == ENXIO || error == EISDIR) fail(Cause::NotRegular, "open", path, "it is not a regular file");
  errno = error;
  failWithLastError(access == OsFile::Access::Read ? "open" : "open for writing", path);
}

void statOrFail(int fd, struct stat& st, const std::filesystem::path& path) {
  if (::fstat(fd, &st) != 0) failWithLastError("examine", path);
}


// False when another holder conflicts; throws for any other failure.
bool setRangeLock(int fd, short type, std::uint64_t offset, std::uint64_t length, const std::filesystem::path& path) {
  // Zeroed as a whole because the OFD commands require l_pid to be 0.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  // A length of 0 means from the offset to the end of the file, however far it grows.
  fl.l_len = static_cast<off_t>(length);
#ifdef F_OFD_SETLK
  // An OFD lock belongs to the open file, not to the process. Two handles on one file conflict
  // even within one process, and closing one does not drop the locks of the other, as it would
  // with F_SETLK.
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
#else
  if (::fcntl(fd, F_SETLK, &fl) == 0) return true;
#endif
  // POSIX lets a system report a conflicting lock with either of these two errors.
  if (errno == EAGAIN || errno == EACCES) return false;
  // An exclusive lock needs a descriptor open for writing; on a read-only one fcntl answers EBADF.
  if (errno == EBADF) fail(Cause::Denied, "lock", path, "it is open for reading only");
  failWithLastError("lock", path);
}

}  // namespace

// ---------------------------------------------------------------------------
// Names and entries

FileIdentity FileIdentity::of(const std::filesystem::path& path) {
  struct stat st;
  if (path.empty()) return {};
  const At at(path);
  if (::fstatat(at.folder(), at.name(), &st, 0) != 0) return {};
  return identityOf(st);
}

// Describes the entry itself: for a symbolic link, the link and not its target.
FileIdentity FileIdentity::ofEntry(const std::filesystem::path& path) {
  struct stat st;
  if (path.empty()) return {};
  const At at(path);
  if (::fstatat(at.folder(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return identityOf(st);
}

EntryType entryType(const std::filesystem::path& path) {
  struct stat st;
  const At at(path);
  // Only errors that show there can be no such entry count as Absent. Any other, such as a folder
  // that may not be searched, gives Other, so that a caller does not take the name for free.
  if (::fstatat(at.folder(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT || errno == ENAMETOOLONG || errno == ENOTDIR ? EntryType::Absent : EntryType::Other;
  if (S_ISREG(st.st_mode)) return EntryType::File;
  if (S_ISDIR(st.st_mode)) return EntryType::Folder;
  if (S_ISLNK(st.st_mode)) return EntryType::Link;
  return EntryType::Other;
}

// Follows links, and answers false when the file is missing or cannot be examined.
bool markedReadOnly(const std::filesystem::path& path) {
  struct stat st;
  const At at(path);
  return ::fstatat(at.folder(), at.name(), &st, 0) == 0 && noWriteBits(st);
}

// access judges by the real user id, not the effective one. An empty folder stands for the working
// folder.
bool folderWritable(const std::filesystem::path& folder) {
  return ::access(folder.empty() ? "." : folder.c_str(), W_OK) == 0;
}

// ---------------------------------------------------------------------------
// OsFile

OsFile::~OsFile() { close(); }


void OsFile::close() {
  if (handle_ != kClosed) ::close(fdOf(handle_));
  // Marked closed so that a second close, or the destructor after it, does nothing. The system
  // reuses descriptor numbers, and closing one twice could close some other file.
  handle_ = kClosed;
}

OsFile OsFile::open(const std::filesystem::path& path, Access access, Follow follow, std::uint32_t names) {
  const int fd = openAt(path, openFlags(access, follow));
  if (fd < 0) failOpen(path, access);
  const FileIdentity found = checkOpened(fd, access == Access::ReadWrite, path, names);
  // The allowed number of names goes along with the handle, because truncate checks it again
  // later.
  return OsFile(fd, path, found, names);
}

std::optional<OsFile> OsFile::openIfExists(const std::filesystem::path& path, Access access, Follow follow) {
  const int fd = openAt(path, openFlags(access, follow));
  // Only a name that cannot exist gives nullopt; a link, a folder or a denied file still throws.
  if (fd < 0 && (errno == ENOENT || errno == ENAMETOOLONG || errno == ENOTDIR)) return std::nullopt;
  if (fd < 0) failOpen(path, access);
  const FileIdentity found = checkOpened(fd, access == Access::ReadWrite, path);
  return OsFile(fd, path, found);
}

// O_EXCL makes the open fail if the name is taken, even by a dangling link. What it returns is a
// new regular file with one name, so checkOpened is not needed. The process's umask still takes
// bits away from either mode.
OsFile OsFile::createNew(const std::filesystem::path& path, Permissions permissions) {
  const int fd =
      openAt(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions == Permissions::Table ? 0644 : 0666);
  if (fd < 0) failWithLastError("create", path);
  return OsFile(fd, path);
}

OsFile OsFile::createReplacing(const std::filesystem::path& path) {
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openAt(path, kFlags, 0644);
  if (fd < 0 && errno == EEXIST) {
    // Only a regular file is removed. Removing and creating are two steps: if another process
    // takes the name in between, O_EXCL makes the second open fail, and there is no third try.
    switch (entryType(path)) {
      case EntryType::File: removeFile(path); break;
      case EntryType::Link: fail(Cause::Link, "create", path, "a symbolic link is in the way");
      default: fail(Cause::NotRegular, "create", path, "something that is not a regular file is in the way");
    }
    fd = openAt(path, kFlags, 0644);
  }
  if (fd < 0) failWithLastError("create", path);
  return OsFile(fd, path);
}

OsFile OsFile::openOrCreate(const std::filesystem::path& path) {
  // Without O_EXCL an existing file is opened with its contents kept, so it must pass the same
  // checks as in open.
  const int fd = openAt(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) failOpen(path, Access::ReadWrite);
  const FileIdentity found = checkOpened(fd, true, path);
  return OsFile(fd, path, found);
}

OsFile OsFile::scratch(const std::filesystem::path& folder, const std::string& prefix) {
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
#ifdef O_TMPFILE
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // The file has no name in the folder; the path given here serves only for messages.
  if (fd >= 0) return OsFile(fd, dir / "(scratch file)");
#endif
  // Without O_TMPFILE (or on a file system without it): a named file,
  // unlinked at once.
  std::string name = (dir / (prefix + "XXXXXX")).string();
  // mkostemp writes the name it chose over the six X's, so it needs a string it may change.
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) failWithLastError("create a scratch file in", dir);
  ::unlink(name.c_str());
  // After the unlink the open descriptor alone keeps the file alive, and its space is freed when
  // the handle closes.
  return OsFile(named, dir / "(scratch file)");
}

// One read at a given offset, leaving the descriptor's own position alone. It can return less than
// asked, and 0 at the end of the file; only a signal's interruption is retried.
std::size_t OsFile::readSome(std::uint64_t offset, void* data, std::size_t length) const {
  for (;;) {
    const ssize_t n = ::pread(fdOf(handle_), data, length, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) failWithLastError("read", path_);
  }
}

// May write only part of the data; the caller goes on from the returned count.
std::size_t OsFile::writeSome(std::uint64_t offset, const void* data, std::size_t length) {
  for (;;) {
    const ssize_t n = ::pwrite(fdOf(handle_), data, length, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) failWithLastError("write", path_);
  }
}

std::size_t OsFile::writeSomeVectored(std::uint64_t offset, std::span<const Piece> pieces) {
  constexpr std::size_t kMostPieces = 64;  // well under IOV_MAX (1024)
  iovec vectors[kMostPieces];
  // Takes at most 64 pieces a call: of 100, the last 36 are left over. The result counts bytes and
  // can end in the middle of a piece, so the caller must work out where to go on.
  const std::size_t count = std::min(pieces.size(), kMostPieces);
  // iovec has no const form; pwritev only reads through these pointers.
  for (std::size_t i = 0; i < count; ++i) vectors[i] = iovec{const_cast<void*>(pieces[i].data), pieces[i].length};
  for (;;) {
    const ssize_t n = ::pwritev(fdOf(handle_), vectors, static_cast<int>(count), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) failWithLastError("write", path_);
  }
}

std::uint64_t OsFile::size() const {
  struct stat st;
  statOrFail(fdOf(handle_), st, path_);
  return static_cast<std::uint64_t>(st.st_size);
}

FileIdentity OsFile::identity() const {
  struct stat st;
  statOrFail(fdOf(handle_), st, path_);
  return identityOf(st);
}

std::uint64_t OsFile::linkCount() const {
  struct stat st;
  statOrFail(fdOf(handle_), st, path_);
  return static_cast<std::uint64_t>(st.st_nlink);
}

bool OsFile::markedReadOnly() const {
  struct stat st;
  statOrFail(fdOf(handle_), st, path_);
  return noWriteBits(st);
}

// A umask of 022 cuts a new file's 0666 to 0644, and fchmod, which ignores the umask, restores it.
// This is best effort: a file of another user or with several names is left alone, and errors are
// not reported.
void OsFile::letEveryoneWrite() {
  struct stat st;
  if (::fstat(fdOf(handle_), &st) != 0 || st.st_nlink > 1) return;
  if (st.st_uid == ::geteuid() && (st.st_mode & 0666) != 0666) ::fchmod(fdOf(handle_), 0666);
}

void OsFile::truncate(std::uint64_t size) {
  // Counted afresh, since another process may have added a name after the open.
  if (linkCount() > names_)
    fail(Cause::HardLinked, "truncate", path_, "it has more than one name (hard links); the program cuts no such file");
  // Comes after the refusal above, so that a refused truncate is not counted as a write by the
  // fault injector.
  os_detail::beforeCall(FaultKind::Write, path_);
  if (::ftruncate(fdOf(handle_), static_cast<off_t>(size)) != 0) failWithLastError("truncate", path_);
}

void OsFile::sync() {
  os_detail::beforeCall(FaultKind::Sync, path_);
  if (::fsync(fdOf(handle_)) != 0) failWithLastError("flush", path_);
}

// Asks the system to begin writing these pages without waiting for them. It promises nothing about
// what is on disk, so sync is still needed; errors are ignored because this is only a head start.
void OsFile::startWriteback(std::uint64_t offset, std::uint64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  ::sync_file_range(fdOf(handle_), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)length;
#endif
}

bool OsFile::tryLock(std::uint64_t offset, std::uint64_t length, Lock kind) {
  return setRangeLock(fdOf(handle_), kind == Lock::Shared ? F_RDLCK : F_WRLCK, offset, length, path_);
}

void OsFile::unlock(std::uint64_t offset, std::uint64_t length) {
  try {
    setRangeLock(fdOf(handle_), F_UNLCK, offset, length, path_);
  } catch (const OsError&) {
    // Nothing to give back, or the handle is going: its locks go with it.
  }
}

// Asks without taking the lock, so the answer may be out of date by the time it is used. Locks of
// this same handle do not count when the OFD query is used.
bool OsFile::lockedByOthers(std::uint64_t offset, std::uint64_t length, Lock kind) const {
  struct flock fl {};
  fl.l_type = kind == Lock::Shared ? F_RDLCK : F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
#ifdef F_OFD_GETLK
  const int query = F_OFD_GETLK;
#else
  const int query = F_GETLK;
#endif
  // A query that fails is taken as held: the caller then waits or refuses.
  return ::fcntl(fdOf(handle_), query, &fl) != 0 || fl.l_type != F_UNLCK;
}

// Never waits, and gives false for any failure, not just for a lock held elsewhere. The lock goes
// when the handle closes.
bool OsFile::tryLockWholeFile(Lock kind) {
  return ::flock(fdOf(handle_), (kind == Lock::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0;
}

// ---------------------------------------------------------------------------
// Renames, links, folders

void replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  os_detail::beforeCall(FaultKind::Rename, to);
  const At source(from), target(to);
  if (::renameat(source.folder(), source.name(), target.folder(), target.name()) != 0) failWithLastError("replace", to);
}

void renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  os_detail::beforeCall(FaultKind::Rename, to);
  const At source(from), target(to);
#ifdef RENAME_NOREPLACE
  if (::renameat2(source.folder(), source.name(), target.folder(), target.name(), RENAME_NOREPLACE) == 0) return;
  // These two errors mean that the file system or the kernel lacks the flag; any other, EEXIST
  // included, is final.
  if (errno != EINVAL && errno != ENOSYS) failWithLastError("create", to);
#endif
  // Where the file system lacks it: link refuses an existing name too.
  if (::linkat(source.folder(), source.name(), target.folder(), target.name(), 0) != 0) failWithLastError("create", to);
  ::unlinkat(source.folder(), source.name(), 0);
}

// Counted as a rename by the fault injector. With no flags linkat does not follow a link, so a
// symbolic link would itself get the second name.
void hardLink(const std::filesystem::path& from, const std::filesystem::path& to) {
  os_detail::beforeCall(FaultKind::Rename, to);
  const At source(from), target(to);
  if (::linkat(source.folder(), source.name(), target.folder(), target.name(), 0) != 0) failWithLastError("link " + utf8FromPath(from) + " to", to);
}

// Removes one name; the data stays while other names or open handles remain. False means that the
// name was already gone, while any other failure throws.
bool removeFile(const std::filesystem::path& path) {
  os_detail::beforeCall(FaultKind::Rename, path);
  const At at(path);
  if (::unlinkat(at.folder(), at.name(), 0) == 0) return true;
  if (errno == ENOENT) return false;
  failWithLastError("remove", path);
}

// Makes new, renamed and removed names in the folder durable, which syncing a file alone need not
// do. Call it after the change it is to cover.
void syncFolder(const std::filesystem::path& folder) {
  try {
    os_detail::beforeCall(FaultKind::Sync, folder);
  } catch (const OsError&) {
    return;  // a failed folder sync is ignored, injected or not
  }
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// ---------------------------------------------------------------------------
// Memory

void* mapAlignedMemory(std::size_t size) {
  // Twice the size always holds one aligned block. For 2 MiB, a start at 5 MiB rounds up to 6 MiB;
  // the 1 MiB before it and the 1 MiB after the block are given back. A start already aligned
  // gives back only the second half.
  void* mapped = ::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + size - 1) & ~(size - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  ::munmap(reinterpret_cast<void*>(aligned + size), start + size - aligned);
#ifdef MADV_HUGEPAGE
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);  // a hint: without it, small pages
#endif
  return reinterpret_cast<void*>(aligned);
}

// Takes the size given to mapAlignedMemory; the surplus around the block is already gone.
void unmapAlignedMemory(void* memory, std::size_t size) { ::munmap(memory, size); }

}  // namespace storage
