// storage/os_file.h on the wide-character Win32 API.
//
// Every file is opened sharing read, write and delete with other programs,
// as the programs that own these folders expect; locks are LockFileEx
// ranges, mandatory on Windows, so callers lock and unlock the same ranges.
#include "storage/os_file.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

namespace storage {
namespace {

namespace fs = std::filesystem;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// One ReadFile or WriteFile moves at most this much; the loops go on.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t asInt(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

std::string utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                    nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

OsError::Cause causeOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return OsError::Cause::NotFound;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return OsError::Cause::Exists;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
      return OsError::Cause::NameTooLong;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return OsError::Cause::DiskFull;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
      return OsError::Cause::Denied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return OsError::Cause::InUse;
    case ERROR_CANT_RESOLVE_FILENAME:
    case ERROR_CANT_ACCESS_FILE:
      return OsError::Cause::Link;
    default:
      return OsError::Cause::Other;
  }
}

// The system's text for an error code, in UTF-8, without its final period
// and line break.
std::string reasonOf(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                 reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::wstring reason = n && text ? std::wstring(text, n) : std::wstring();
  if (text) LocalFree(text);
  while (!reason.empty() && (reason.back() == L'\r' || reason.back() == L'\n' || reason.back() == L'.' ||
                             reason.back() == L' '))
    reason.pop_back();
  if (reason.empty()) return "error " + std::to_string(code);
  return utf8(reason) + " (error " + std::to_string(code) + ")";
}

[[noreturn]] void failWith(DWORD code, const std::string& what, const fs::path& file) {
  os_detail::fail(causeOf(code), what, file, reasonOf(code));
}

// A handle closed when it goes out of scope.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE handle) : h(handle) {}
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h, INVALID_HANDLE_VALUE); }
};

// Only these reparse points are links to somewhere else; others (files kept
// in the cloud, deduplicated files) are the file itself.
bool isLinkTag(DWORD tag) { return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT; }

DWORD reparseTag(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return 0;
  return (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? info.ReparseTag : 0;
}

std::int64_t nanosecondsSinceUnixEpoch(FILETIME t) {
  constexpr std::int64_t kEpochDifference = 116444736000000000;  // 1601 to 1970, in 100 ns
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  return (ticks - kEpochDifference) * 100;
}

FileIdentity identityOf(HANDLE h) {
  FileIdentity id;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return id;
  id.exists = true;
  id.volume = info.dwVolumeSerialNumber;
  id.fileId = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  id.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  id.modified = nanosecondsSinceUnixEpoch(info.ftLastWriteTime);
  FILE_BASIC_INFO basic{};
  if (GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    FILETIME change{static_cast<DWORD>(basic.ChangeTime.QuadPart), static_cast<DWORD>(basic.ChangeTime.QuadPart >> 32)};
    id.changed = nanosecondsSinceUnixEpoch(change);
  }
  // ReFS gives 128-bit ids, of which the 64-bit index is not unique: the
  // long form, folded, where the system has it.
  FILE_ID_INFO longId{};
  if (GetFileInformationByHandleEx(h, FileIdInfo, &longId, sizeof longId)) {
    std::uint64_t halves[2];
    static_assert(sizeof halves == sizeof longId.FileId);
    std::memcpy(halves, &longId.FileId, sizeof halves);
    id.volume = longId.VolumeSerialNumber;
    id.fileId = halves[0] ^ halves[1];
  }
  return id;
}

// Opens `path` as a regular file with the checks of OsFile::open; throws.
HANDLE openChecked(const fs::path& path, DWORD access, DWORD disposition, DWORD flags, OsFile::Follow follow,
                   bool writing, std::uint32_t names = 1) {
  const DWORD noFollow = follow == OsFile::Follow::Never ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  Handle h(CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, flags | noFollow, nullptr));
  if (!h.valid()) {
    const DWORD code = GetLastError();
    if (code == ERROR_ACCESS_DENIED && (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY) &&
        GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
      os_detail::fail(OsError::Cause::NotRegular, "open", path, "it is a folder");
    failWith(code, "open", path);
  }
  if (noFollow) {
    const DWORD tag = reparseTag(h.h);
    if (isLinkTag(tag)) os_detail::fail(OsError::Cause::Link, "open", path, "it is a symbolic link");
    if (tag != 0) {  // a reparse point that is not a link: the file behind it
      Handle followed(CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
      if (!followed.valid()) failWith(GetLastError(), "open", path);
      CloseHandle(h.release());
      h.h = followed.release();
    }
  }
  if (GetFileType(h.h) != FILE_TYPE_DISK)
    os_detail::fail(OsError::Cause::NotRegular, "open", path, "it is a device, not a file");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.h, &info)) failWith(GetLastError(), "examine", path);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    os_detail::fail(OsError::Cause::NotRegular, "open", path, "it is a folder");
  if (writing && follow == OsFile::Follow::Never && info.nNumberOfLinks > names)
    os_detail::fail(OsError::Cause::HardLinked, "open", path, "the file has more than one name");
  return h.release();
}

DWORD accessFor(OsFile::Access access) {
  return access == OsFile::Access::ReadWrite ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
}

// The range of a lock: a length of 0 runs to the end of every possible
// file (the range may not pass 2^64 - 1).
std::pair<DWORD, DWORD> lockLength(std::uint64_t offset, std::uint64_t length) {
  if (length == 0) length = UINT64_MAX - offset;
  return {static_cast<DWORD>(length), static_cast<DWORD>(length >> 32)};
}

OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

// The rename of a handle's file over `to`, with POSIX semantics (Windows 10
// 1607 and later, on NTFS): it succeeds while other programs hold `to` open
// sharing delete. Declared here: older SDK headers lack these names.
constexpr FILE_INFO_BY_HANDLE_CLASS kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
struct RenameInfoEx {
  DWORD Flags;
  HANDLE RootDirectory;
  DWORD FileNameLength;
  WCHAR FileName[1];
};

bool renameWithPosixSemantics(const fs::path& from, const fs::path& to) {
  Handle h(CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return false;
  const std::wstring target = fs::absolute(to).wstring();
  std::vector<std::uint8_t> buffer(sizeof(RenameInfoEx) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
  info->Flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, target.data(), info->FileNameLength);
  return SetFileInformationByHandle(h.h, kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size()));
}

}  // namespace

// ---------------------------------------------------------------------------
// Names

fs::path pathFromUtf8(std::string_view utf8Name) {
  if (utf8Name.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8Name.data(), static_cast<int>(utf8Name.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8Name.data(), static_cast<int>(utf8Name.size()), wide.data(), n);
  return fs::path(wide);
}

std::string utf8FromPath(const fs::path& path) { return utf8(path.wstring()); }

// ---------------------------------------------------------------------------
// What a file is

FileIdentity FileIdentity::of(const fs::path& path) {
  Handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return {};
  return identityOf(h.h);
}

FileIdentity FileIdentity::ofEntry(const fs::path& path) {
  Handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return {};
  return identityOf(h.h);
}

EntryType entryType(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return EntryType::Absent;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    Handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h.valid() && isLinkTag(reparseTag(h.h))) return EntryType::Link;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryType::Folder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryType::Other;
  return EntryType::File;
}

bool markedReadOnly(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

bool folderWritable(const fs::path& folder) {
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  // The folder's read-only attribute means nothing on Windows (Explorer
  // uses it for customised folders); the folder's access list and a
  // read-only volume show at the first file created.
  return true;
}

// ---------------------------------------------------------------------------
// One open file

OsFile::~OsFile() { close(); }


OsFile OsFile::open(const fs::path& path, Access access, Follow follow, std::uint32_t names) {
  HANDLE h = openChecked(path, accessFor(access), OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, follow,
                         access == Access::ReadWrite, names);
  return OsFile(asInt(h), path, identityOf(h), names);
}

std::optional<OsFile> OsFile::openIfExists(const fs::path& path, Access access, Follow follow) {
  try {
    return open(path, access, follow);
  } catch (const OsError& error) {
    if (error.cause() == OsError::Cause::NotFound || error.cause() == OsError::Cause::NameTooLong)
      return std::nullopt;
    throw;
  }
}

OsFile OsFile::createNew(const fs::path& path, Permissions) {  // the folder's access list decides
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) failWith(GetLastError(), "create", path);
  return OsFile(asInt(h), path);
}

OsFile OsFile::createReplacing(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE && (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)) {
    switch (entryType(path)) {
      case EntryType::File: removeFile(path); break;
      case EntryType::Link: os_detail::fail(OsError::Cause::Link, "create", path, "a symbolic link is in the way");
      default:
        os_detail::fail(OsError::Cause::NotRegular, "create", path,
                        "something that is not a regular file is in the way");
    }
    h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) failWith(GetLastError(), "create", path);
  return OsFile(asInt(h), path);
}

OsFile OsFile::openOrCreate(const fs::path& path) {
  HANDLE h = openChecked(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, Follow::Never,
                         true);
  return OsFile(asInt(h), path, identityOf(h));
}

OsFile OsFile::scratch(const fs::path& folder, const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  const fs::path dir = folder.empty() ? fs::path(L".") : folder;
  for (int attempt = 0;; ++attempt) {
    const fs::path path = dir / (pathFromUtf8(prefix).wstring() + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(counter++) + L"-" + std::to_wstring(GetTickCount64()));
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) return OsFile(asInt(h), path);
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS || attempt > 100) failWith(code, "create a scratch file in", dir);
  }
}


void OsFile::close() {
  if (handle_ == kClosed) return;
  CloseHandle(asHandle(handle_));
  handle_ = kClosed;
}

std::size_t OsFile::readSome(std::uint64_t offset, void* data, std::size_t length) const {
  OVERLAPPED o = at(offset);
  DWORD done = 0;
  if (!ReadFile(asHandle(handle_), data, static_cast<DWORD>(std::min(length, kMaxTransfer)), &done, &o)) {
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return 0;
    failWith(code, "read", path_);
  }
  return done;
}

std::size_t OsFile::writeSome(std::uint64_t offset, const void* data, std::size_t length) {
  OVERLAPPED o = at(offset);
  DWORD done = 0;
  if (!WriteFile(asHandle(handle_), data, static_cast<DWORD>(std::min(length, kMaxTransfer)), &done, &o))
    failWith(GetLastError(), "write", path_);
  return done;
}

std::size_t OsFile::writeSomeVectored(std::uint64_t offset, std::span<const Piece> pieces) {
  std::size_t total = 0;
  for (const Piece& piece : pieces) {
    const std::size_t done = writeSome(offset + total, piece.data, piece.length);
    total += done;
    if (done < piece.length) break;  // the loop in os_file.cpp goes on from here
  }
  return total;
}

std::uint64_t OsFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(asHandle(handle_), &size)) failWith(GetLastError(), "examine", path_);
  return static_cast<std::uint64_t>(size.QuadPart);
}

FileIdentity OsFile::identity() const {
  FileIdentity id = identityOf(asHandle(handle_));
  if (!id.exists) failWith(GetLastError(), "examine", path_);
  return id;
}

std::uint64_t OsFile::linkCount() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(asHandle(handle_), &info)) failWith(GetLastError(), "examine", path_);
  return info.nNumberOfLinks;
}

bool OsFile::markedReadOnly() const {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(asHandle(handle_), &info)) failWith(GetLastError(), "examine", path_);
  return info.dwFileAttributes & FILE_ATTRIBUTE_READONLY;
}

void OsFile::letEveryoneWrite() {}  // the folder's access list decides on Windows

void OsFile::truncate(std::uint64_t size) {
  if (linkCount() > names_) os_detail::fail(OsError::Cause::HardLinked, "resize", path_, "the file has more than one name");
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(asHandle(handle_), FileEndOfFileInfo, &end, sizeof end))
    failWith(GetLastError(), "resize", path_);
}

void OsFile::sync() {
  os_detail::beforeCall(FaultKind::Sync, path_);
  if (!FlushFileBuffers(asHandle(handle_))) failWith(GetLastError(), "sync", path_);
}

void OsFile::startWriteback(std::uint64_t, std::uint64_t) {}

bool OsFile::tryLock(std::uint64_t offset, std::uint64_t length, Lock kind) {
  OVERLAPPED o = at(offset);
  const auto [low, high] = lockLength(offset, length);
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (kind == Lock::Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (LockFileEx(asHandle(handle_), flags, 0, low, high, &o)) return true;
  const DWORD code = GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING || code == ERROR_SHARING_VIOLATION) return false;
  failWith(code, "lock a range of", path_);
}

void OsFile::unlock(std::uint64_t offset, std::uint64_t length) {
  OVERLAPPED o = at(offset);
  const auto [low, high] = lockLength(offset, length);
  // Fails only for a range that is not locked as given, which the callers'
  // pairing of lock and unlock rules out; closing the handle frees all.
  UnlockFileEx(asHandle(handle_), 0, low, high, &o);
}

bool OsFile::lockedByOthers(std::uint64_t offset, std::uint64_t length, Lock kind) const {
  auto* self = const_cast<OsFile*>(this);
  if (!self->tryLock(offset, length, kind)) return true;
  self->unlock(offset, length);
  return false;
}

bool OsFile::tryLockWholeFile(Lock) { return true; }

// ---------------------------------------------------------------------------
// Files as a whole, and folders

void replaceFile(const fs::path& from, const fs::path& to) {
  os_detail::beforeCall(FaultKind::Rename, to);
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
  DWORD code = GetLastError();
  if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) {
    if (renameWithPosixSemantics(from, to)) return;
    const DWORD attributes = GetFileAttributesW(to.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_READONLY))
      os_detail::fail(OsError::Cause::InUse, "replace", to, "another program holds it open");
  }
  failWith(code, "replace", to);
}

void renameNoReplace(const fs::path& from, const fs::path& to) {
  os_detail::beforeCall(FaultKind::Rename, to);
  // A dangling link under `to` is an entry too: MoveFileExW would refuse it
  // as well, with the same error.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) failWith(GetLastError(), "rename", from);
}

void hardLink(const fs::path& from, const fs::path& to) {
  os_detail::beforeCall(FaultKind::Rename, to);
  if (!CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) failWith(GetLastError(), "link", to);
}

bool removeFile(const fs::path& path) {
  os_detail::beforeCall(FaultKind::Rename, path);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (causeOf(code) == OsError::Cause::NotFound) return false;
    failWith(code, "remove", path);
  }
  // A link to a folder is removed as a folder; the link itself, never the target.
  const bool ok = (attributes & FILE_ATTRIBUTE_DIRECTORY) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
                      ? RemoveDirectoryW(path.c_str())
                      : DeleteFileW(path.c_str());
  if (ok) return true;
  const DWORD code = GetLastError();
  if (causeOf(code) == OsError::Cause::NotFound) return false;
  failWith(code, "remove", path);
}

void syncFolder(const fs::path& folder) {
  // NTFS journals its folders' entries; a folder handle cannot be flushed.
  os_detail::beforeCall(FaultKind::Sync, folder);
}

fs::path resolvedFolder(const fs::path& folder) {
  Handle h(CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) failWith(GetLastError(), "open the folder", folder);
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h.h, name.data(), static_cast<DWORD>(name.size()), VOLUME_NAME_DOS);
    if (n == 0) failWith(GetLastError(), "resolve the folder", folder);
    if (n < name.size()) {
      name.resize(n);
      break;
    }
    name.resize(n + 1);
  }
  // "\\?\C:\x" and "\\?\UNC\server\share\x", as a user writes them.
  if (name.rfind(L"\\\\?\\UNC\\", 0) == 0) name = L"\\\\" + name.substr(8);
  else if (name.rfind(L"\\\\?\\", 0) == 0 && name.size() < MAX_PATH + 4) name = name.substr(4);
  return fs::path(name);
}

// ---------------------------------------------------------------------------
// Memory

void* mapAlignedMemory(std::size_t size) {
  // Reserve twice the size, find the aligned part, give all back and take
  // that part alone; another thread may take it in between, so try again.
  for (int attempt = 0; attempt < 16; ++attempt) {
    void* wide = VirtualAlloc(nullptr, size * 2, MEM_RESERVE, PAGE_NOACCESS);
    if (!wide) return nullptr;
    const auto aligned = (reinterpret_cast<std::uintptr_t>(wide) + size - 1) & ~(std::uintptr_t{size} - 1);
    VirtualFree(wide, 0, MEM_RELEASE);
    if (void* memory = VirtualAlloc(reinterpret_cast<void*>(aligned), size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE))
      return memory;
  }
  return nullptr;
}

void unmapAlignedMemory(void* memory, std::size_t) {
  if (memory) VirtualFree(memory, 0, MEM_RELEASE);
}

// ---------------------------------------------------------------------------

namespace os_detail {

void failWithLastError(const std::string& what, const fs::path& file) { failWith(GetLastError(), what, file); }

void killProcessNow() {
  TerminateProcess(GetCurrentProcess(), 137);
  for (;;) {
  }
}

}  // namespace os_detail

}  // namespace storage
