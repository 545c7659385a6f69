// The one place where the program meets the operating system's files.
//
// Everything else reads and writes table families, journals, scripts and
// lock files through this header. It is OS-neutral: os_file_posix.cpp
// implements it for Linux and the other POSIX systems, os_file_win32.cpp on
// the wide-character Win32 API. The parts both share (the write loops and
// their one rule for a write that makes no progress, the messages, the fault
// injector) live once, in os_file.cpp.
//
// Conventions of every call:
// - Paths are std::filesystem::path; the program keeps names as UTF-8
//   (std::string) and converts only through pathFromUtf8/utf8FromPath.
// - Failures throw OsError (a TableError of Kind::IO, or Kind::Access for a
//   refused permission) whose message names the file and says what was
//   attempted: "cannot write C:\school\alumnos.db: the disk is full". Its
//   cause() lets callers tell the few cases they handle apart.
// - Nothing here retries or waits: a lock that is taken, a file in the way
//   are reported at once, and the caller decides.
// - Opening a table family file for writing (Follow::Never) refuses a
//   symbolic link, anything that is not a regular file, and a file with more
//   than one hard link, before any byte changes. Every open is non-blocking:
//   a FIFO or a device under a table's name is refused, never waited on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/errors.h"

namespace storage {

// ---------------------------------------------------------------------------
// Names

// The path for a UTF-8 name (a folder typed by the user, a table name from a
// script). POSIX: the bytes as they are. Windows: UTF-8 to UTF-16; never the
// ANSI code page.
std::filesystem::path pathFromUtf8(std::string_view utf8);
// The UTF-8 form of a path, for messages, scripts and the journal's header.
// POSIX: the bytes as they are. Windows: UTF-16 to UTF-8.
std::string utf8FromPath(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Errors

class OsError : public TableError {
 public:
  enum class Cause {
    NotFound,     // no file (or no folder) of that name
    Exists,       // a file of that name is in the way (new files, no-replace renames)
    NameTooLong,  // the file system refuses a name this long
    Link,         // a symbolic link (or junction) where a file was to be written
    NotRegular,   // a folder, FIFO, device or socket where a file was expected
    HardLinked,   // a file with more than one name, which must not be written
    DiskFull,     // no room left (also: a write that made no progress)
    Denied,       // no permission, or a file marked read-only
    InUse,        // Windows: another program holds the file open in a way that forbids this
    Other,
  };
  OsError(Cause cause, const std::string& message, std::string reason)
      : TableError(cause == Cause::Denied ? Kind::Access : Kind::IO, message), cause_(cause), reason_(std::move(reason)) {}
  Cause cause() const { return cause_; }
  // The system's words alone ("No space left on device"), for a caller
  // that words the rest of its message itself.
  const std::string& reason() const { return reason_; }

 private:
  Cause cause_;
  std::string reason_;
};

// ---------------------------------------------------------------------------
// What a file is

// Enough to notice that another program deleted, replaced or rewrote a file
// between two statements, and to recognise the file a journal was written
// for. POSIX: st_dev, st_ino, st_mtim. Windows: the volume serial number and
// the 64-bit (or 128-bit folded) file index of
// GetFileInformationByHandle(Ex), and the times of FILE_BASIC_INFO (100 ns
// units, given here in nanoseconds).
struct FileIdentity {
  bool exists = false;
  std::uint64_t volume = 0;
  std::uint64_t fileId = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // last write, nanoseconds since the epoch
  // Last change of the file's entry or attributes, nanoseconds (POSIX
  // st_ctim; Windows FILE_BASIC_INFO.ChangeTime): tells a file copied back
  // with its old times and size.
  std::int64_t changed = 0;
  bool readOnly = false;  // as markedReadOnly() tells

  // The file now at `path`, following links as opening it for reading does;
  // `exists` is false when there is none (or it cannot be examined).
  static FileIdentity of(const std::filesystem::path& path);
  // The entry at `path` itself, a link not followed (lstat; Windows
  // FILE_FLAG_OPEN_REPARSE_POINT).
  static FileIdentity ofEntry(const std::filesystem::path& path);
  bool operator==(const FileIdentity&) const = default;
  // The same file (volume and id), whatever its size and time.
  bool sameFileAs(const FileIdentity& other) const {
    return exists && other.exists && volume == other.volume && fileId == other.fileId;
  }
};

enum class EntryType { Absent, File, Folder, Link, Other };
// What the folder entry at `path` itself is, without following a link
// (lstat). A name the file system refuses (too long) is Absent.
EntryType entryType(const std::filesystem::path& path);

// True when `path` (following links) is a file whose permission bits or
// attributes let no one write it. POSIX: no write bit for user, group or
// other (root would be let through by the system; the program still treats
// it as read-only). Windows: FILE_ATTRIBUTE_READONLY.
bool markedReadOnly(const std::filesystem::path& path);

// Why the program must not write the existing file at `path`, worded to
// follow its name in a message ("is read-only", "is a symbolic link, which
// the program does not write through", "has more than one name (hard
// links), which the program does not write"); empty when it may. Found by
// opening it for writing as OsFile::open does, then markedReadOnly.
std::string whyNotWritable(const std::filesystem::path& path);
// The same wording for an open for writing that failed with `error` ("is
// not a regular file" too); empty when the failure is of another kind (a
// missing file, an error of the disk).
std::string writeRefusal(const OsError& error);
// Whether this process may create and remove files in `folder` (POSIX
// access(W_OK); Windows: the folder exists and its volume is not read-only).
bool folderWritable(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------
// One open file

class OsFile {
 public:
  enum class Access { Read, ReadWrite };
  // Follow::Never is for every file the program writes: a symbolic link is
  // refused with Cause::Link (POSIX O_NOFOLLOW; Windows
  // FILE_FLAG_OPEN_REPARSE_POINT and a check of the reparse tag), and, for
  // ReadWrite, a file with more than one link with Cause::HardLinked.
  // Follow::Links is for reading only.
  enum class Follow { Never, Links };
  enum class Lock { Shared, Exclusive };

  OsFile() = default;
  ~OsFile();  // closes; never throws
  OsFile(OsFile&& other) noexcept;
  OsFile& operator=(OsFile&& other) noexcept;
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;

  // Opens an existing regular file (refusing anything else with
  // Cause::NotRegular; non-blocking, so a FIFO never hangs the open).
  // Windows: CreateFileW with FILE_SHARE_READ | FILE_SHARE_WRITE |
  // FILE_SHARE_DELETE, so other programs keep their access and a rename or
  // delete by another program is not refused because of us.
  // `names` is how many hard links a file opened for writing may have: 1,
  // or 2 where the program itself gave it a second name and says so.
  static OsFile open(const std::filesystem::path& path, Access access, Follow follow = Follow::Never,
                     std::uint32_t names = 1);
  // As open(), but nullopt when there is no such file (Cause::NotFound and
  // Cause::NameTooLong); other failures still throw.
  static std::optional<OsFile> openIfExists(const std::filesystem::path& path, Access access,
                                            Follow follow = Follow::Never);
  // Creates a new file for reading and writing; Cause::Exists when any
  // entry, a dangling link included, has that name (O_CREAT | O_EXCL |
  // O_NOFOLLOW; Windows CREATE_NEW, which does not follow a final link).
  // The folder entry is not yet durable: see createDurable. POSIX mode
  // 0644, as table files always were, or with Permissions::UserDefault
  // 0666 less the umask, as for a document the user saves (Windows: the
  // folder's inherited ACL either way).
  enum class Permissions { Table, UserDefault };
  static OsFile createNew(const std::filesystem::path& path, Permissions permissions = Permissions::Table);
  // As createNew, but a regular file already of that name (a leftover of an
  // interrupted write) is removed first, never written through; a link or
  // anything else in the way is refused (Cause::Link, Cause::NotRegular).
  static OsFile createReplacing(const std::filesystem::path& path);
  // Opens the file for reading and writing, creating it (mode 0666 less the
  // umask) when absent; links refused as for open(). For shared lock files.
  static OsFile openOrCreate(const std::filesystem::path& path);
  // An unnamed file in `folder` for scratch data, gone when closed or when
  // the process dies. Linux: O_TMPFILE, else a file named `prefix` and six
  // random characters, unlinked at once. Windows: such a named file with
  // FILE_FLAG_DELETE_ON_CLOSE and FILE_ATTRIBUTE_TEMPORARY.
  static OsFile scratch(const std::filesystem::path& folder, const std::string& prefix);

  bool isOpen() const;
  const std::filesystem::path& path() const { return path_; }
  void close();  // closes now; errors on close are ignored (data is synced first where it matters)

  // Reads up to `length` bytes at `offset`, looping over short reads; fewer
  // only at the end of the file. Windows: ReadFile with an OVERLAPPED offset
  // (the handle is not opened for overlapped I/O: the offset only positions).
  std::size_t readAt(std::uint64_t offset, void* data, std::size_t length) const;
  // Writes all `length` bytes at `offset`, looping over short writes. A
  // write that returns 0 is a full disk (Cause::DiskFull naming the file).
  void writeAt(std::uint64_t offset, const void* data, std::size_t length);
  // Writes the pieces one after another from `offset` (POSIX pwritev, at
  // most 64 pieces per call; Windows: one WriteFile per piece, which is the
  // same bytes). The pieces may be consumed (their starts moved on by a short
  // write).
  struct Piece {
    const void* data;
    std::size_t length;
  };
  void writeVectored(std::uint64_t offset, std::span<Piece> pieces);

  // Current size on disk (fstat / GetFileSizeEx).
  std::uint64_t size() const;
  // The open file's identity (fstat / GetFileInformationByHandle).
  FileIdentity identity() const;
  // The identity open() found when it examined the file (no call of its
  // own): for a caller that wants the size and mode as they were then.
  // Empty for a file this handle created.
  const FileIdentity& openedAs() const { return openedAs_; }
  // The number of names the file has (st_nlink / nNumberOfLinks).
  std::uint64_t linkCount() const;
  // True when no one may write it (see markedReadOnly).
  bool markedReadOnly() const;
  // Lets every user write the file when this process owns it (the shared
  // lock file, which users of one folder share). POSIX: fchmod 0666 when our
  // euid owns it, refused when the file has more than one link. Windows: a
  // no-op (the folder's ACL decides).
  void letEveryoneWrite();

  // Sets the size: cuts or extends with zeros (ftruncate /
  // SetFileInformationByHandle FileEndOfFileInfo). Refused
  // (Cause::HardLinked) on a file with more names than open() allowed.
  void truncate(std::uint64_t size);
  // Makes the file's bytes and size durable (fsync; FlushFileBuffers).
  void sync();
  // A hint to start writing a range to the disk now, so that sync() later
  // finds little to wait for; failures are ignored (Linux sync_file_range;
  // a no-op elsewhere).
  void startWriteback(std::uint64_t offset, std::uint64_t length);

  // Byte-range locks, never waiting: true when taken, false when another
  // holder conflicts; OsError for any other failure (Cause::Denied for a
  // kind the handle may not take, such as an exclusive lock through a
  // handle opened for reading on POSIX). A length of 0 means
  // from `offset` to any end (POSIX's convention; Windows locks up to
  // 2^64 - 1). POSIX: open-file-
  // description locks (F_OFD_SETLK) on Linux, which belong to this handle
  // and are not lost when another handle of the same file closes (plain
  // fcntl locks elsewhere). They are advisory there. Windows: LockFileEx
  // with LOCKFILE_FAIL_IMMEDIATELY; locks are MANDATORY (a locked range
  // cannot be read or written through other handles, ours included), a
  // range may be locked beyond the end of the file, two locks by one handle
  // do not merge, and unlock must name exactly a range that was locked, so
  // callers lock and unlock the same (offset, length) pairs and never
  // upgrade in place (unlock, then lock again).
  bool tryLock(std::uint64_t offset, std::uint64_t length, Lock kind);
  void unlock(std::uint64_t offset, std::uint64_t length);
  // True when some other handle (any process, or another handle of ours on
  // Linux OFD) holds a lock overlapping the range that conflicts with `kind`
  // (F_OFD_GETLK). Windows: found by trying LockFileEx on the range and
  // unlocking it at once.
  bool lockedByOthers(std::uint64_t offset, std::uint64_t length, Lock kind) const;
  // The whole-file advisory lock that Linux xBase runtimes take for the
  // same mark (flock, LOCK_NB). Windows: always true, there is no such lock
  // (byte ranges carry the convention).
  bool tryLockWholeFile(Lock kind);

 private:
  OsFile(std::intptr_t handle, std::filesystem::path path, FileIdentity openedAs = {}, std::uint32_t names = 1)
      : handle_(handle), path_(std::move(path)), openedAs_(openedAs), names_(names) {}
  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;  // the descriptor or HANDLE, opaque here
  std::filesystem::path path_;
  FileIdentity openedAs_;
  std::uint32_t names_ = 1;  // the hard links a write may find

  // The OS part of the loops in os_file.cpp: one call each, retried only on
  // an interrupted call; they throw on a failure. readSome returns 0 at the
  // end of the file; writeSome and writeSomeVectored return the bytes
  // written, 0 when the system made no progress.
  std::size_t readSome(std::uint64_t offset, void* data, std::size_t length) const;
  std::size_t writeSome(std::uint64_t offset, const void* data, std::size_t length);
  std::size_t writeSomeVectored(std::uint64_t offset, std::span<const Piece> pieces);
};

// ---------------------------------------------------------------------------
// Files as a whole, and folders

// The whole file (following links, non-blocking, regular files only);
// nullopt when there is none. Bounded by `limit` bytes: more is an error
// naming the file, so a huge file under a small file's name cannot take
// the memory.
std::optional<std::string> readWholeFile(const std::filesystem::path& path,
                                         std::uint64_t limit = std::uint64_t{64} << 20);

// Writes `bytes` to a new file at `path` and makes it durable: the file
// created (as createNew, refusing anything in the way, dangling links
// included; or, with `replaceLeftover`, as createReplacing), written,
// synced, then its folder synced. On failure the partial file is removed.
void createDurable(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                   bool replaceLeftover = false);

// A new file beside `target` under a hidden name of its own
// (".<name>.<digits>"), with the permissions a document the user saves
// gets: for output that takes `target`'s name only once whole
// (replaceFile, renameNoReplace). Returns its path with it.
std::pair<std::filesystem::path, OsFile> createHiddenBeside(const std::filesystem::path& target);

// Renames `from` over `to` atomically, replacing `to` if it exists. The
// caller makes it durable with syncFolder (once for several renames). POSIX: rename(2). Windows: MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH (SetFileInformationByHandle
// FileRenameInfoEx with POSIX semantics where available); refused with
// Cause::InUse while another handle without FILE_SHARE_DELETE holds `to`.
void replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Puts the bytes of `from` into the existing file `to` in place: written
// over it, cut to the size of `from`, synced; `from` stays. For a replace
// that Windows refuses while another handle (ours, or another program's)
// holds `to` open. Not atomic: only for a caller that can do it again after
// a crash, such as a replace under a complete intent file, which keeps
// naming `from` until `from` is removed after this returns.
void overwriteInPlace(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames `from` to `to` only when no entry named `to` exists (dangling
// links included); Cause::Exists otherwise. Not yet durable: syncFolder. Linux:
// renameat2(RENAME_NOREPLACE), falling back to link + unlink where the file
// system lacks it. Windows: MoveFileExW without MOVEFILE_REPLACE_EXISTING.
void renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// A second name `to` for the file `from` (link(2); CreateHardLinkW).
// Cause::Exists when `to` is taken.
void hardLink(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes the entry (a link itself, never its target). False when there was
// nothing to remove; throws on any other failure. Windows: DeleteFileW,
// which, with FILE_SHARE_DELETE handles open elsewhere, leaves the name
// until they close: callers must not expect to reuse the name at once.
bool removeFile(const std::filesystem::path& path);
// Makes the creation, removal or renaming of entries in `folder` durable
// (fsync of the folder; Windows: a no-op, NTFS journals its metadata).
// Failures are ignored: they show at the next sync of a file.
void syncFolder(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------
// Memory

// `size` bytes of zeroed memory aligned on `size` (a power of two), so that
// the system can back them with one huge page; null when there is no
// memory. POSIX: mmap with MADV_HUGEPAGE as a hint. Windows: VirtualAlloc
// (reserve twice the size, then commit the aligned part).
void* mapAlignedMemory(std::size_t size);
void unmapAlignedMemory(void* memory, std::size_t size);

// ---------------------------------------------------------------------------
// Fault injection, for the crash and full-disk runs in-process
//
// Counts the writes (writeAt, writeVectored, truncate; createDurable
// through writeAt), syncs (sync, syncFolder) and renames (replaceFile,
// renameNoReplace, hardLink, removeFile) of the whole process; at the Nth of a kind, does the action
// instead of the call. Set by a test through setFault, or for a whole
// process by the environment variable TESSALINE_FAULT="KIND:N:ACTION"
// (KIND write|sync|rename, N from 1, ACTION fail|kill), read at the first
// counted call.
enum class FaultKind { Write, Sync, Rename };
enum class FaultAction {
  Fail,  // the call throws OsError(Cause::DiskFull) naming the file, as a full disk would
  Kill,  // the process ends at once, as a power cut or kill -9 would (POSIX: SIGKILL; Windows: TerminateProcess)
};
struct Fault {
  FaultKind kind;
  std::uint64_t at;  // the Nth call of that kind from now, counting from 1
  FaultAction action;
};
// Arms one fault (or none), and starts the counts again from zero.
void setFault(std::optional<Fault> fault);
// The calls of a kind counted since the last setFault (for a test that first
// measures how many there are).
std::uint64_t faultCount(FaultKind kind);

// ---------------------------------------------------------------------------
// For the implementations of this header only

namespace os_detail {
// Counts the call and carries out an armed fault at it (os_file.cpp). Every
// counted call of the OS implementations starts with it.
void beforeCall(FaultKind kind, const std::filesystem::path& file);
// "cannot WHAT FILE: REASON" as OsError.
[[noreturn]] void fail(OsError::Cause cause, const std::string& what, const std::filesystem::path& file,
                       const std::string& reason);
// The same for the system's last error (errno; GetLastError), its cause
// derived from the code.
[[noreturn]] void failWithLastError(const std::string& what, const std::filesystem::path& file);
// Ends the process at once, flushing nothing (for FaultAction::Kill).
[[noreturn]] void killProcessNow();
}  // namespace os_detail

}  // namespace storage
