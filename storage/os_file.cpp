// What the POSIX and Windows implementations of os_file.h share: the write
// and read loops, the whole-file helpers, the fault injector and the
// handle's moves.
#include "storage/os_file.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace storage {

// ---------------------------------------------------------------------------
// Fault injection

namespace {

// The mutex guards the other three members. The counts are indexed by the numeric value of
// FaultKind, so the array must have one slot for each enumerator.
struct FaultState {
  std::mutex mutex;
  std::optional<Fault> armed;
  std::array<std::uint64_t, 3> counts{};
  bool environmentRead = false;
};

// Built on the first call, which C++ makes thread-safe, so it is ready however early in the
// process a counted call comes.
FaultState& faultState() {
  static FaultState state;
  return state;
}

// "write:12:kill"; anything else arms nothing.
std::optional<Fault> faultFromEnvironment() {
  const char* text = std::getenv("TESSALINE_FAULT");
  if (!text) return std::nullopt;
  const std::string spec(text);
  const auto first = spec.find(':'), second = spec.find(':', first == std::string::npos ? first : first + 1);
  if (first == std::string::npos || second == std::string::npos) return std::nullopt;
  const std::string kind = spec.substr(0, first), action = spec.substr(second + 1);
  Fault fault{};
  if (kind == "write") fault.kind = FaultKind::Write;
  else if (kind == "sync") fault.kind = FaultKind::Sync;
  else if (kind == "rename") fault.kind = FaultKind::Rename;
  else return std::nullopt;
  if (action == "fail") fault.action = FaultAction::Fail;
  else if (action == "kill") fault.action = FaultAction::Kill;
  else return std::nullopt;
  try {
    // For "write:12:kill" the colons are at 5 and 8, so this takes the two characters from 6,
    // "12". A number that is missing or too large makes stoull throw, which arms nothing.
    fault.at = std::stoull(spec.substr(first + 1, second - first - 1));
  } catch (...) {
    return std::nullopt;
  }
  // beforeCall increments before it compares, so the first call is number 1 and a fault at 0 would
  // never fire.
  if (fault.at == 0) return std::nullopt;
  return fault;
}

// Set when a fault is armed (or may be, from the environment): the calls
// of a process without one cost one load each.
std::atomic<bool> faultsOn{true};

}  // namespace

void setFault(std::optional<Fault> fault) {
  FaultState& state = faultState();
  std::lock_guard lock(state.mutex);
  state.armed = fault;
  state.counts = {};
  // From here on the environment is not consulted, so even setFault(std::nullopt) overrides
  // TESSALINE_FAULT.
  state.environmentRead = true;
  faultsOn = true;  // counted from now on, for faultCount
}

// Stays at 0 in a process where neither the environment nor setFault turned the faults on, because
// beforeCall then returns before it counts.
std::uint64_t faultCount(FaultKind kind) {
  FaultState& state = faultState();
  std::lock_guard lock(state.mutex);
  return state.counts[static_cast<std::size_t>(kind)];
}

namespace os_detail {

void beforeCall(FaultKind kind, const std::filesystem::path& file) {
  // Relaxed order is enough: the flag only says whether to look further, and the state itself is
  // read under the mutex.
  if (!faultsOn.load(std::memory_order_relaxed)) return;
  FaultState& state = faultState();
  std::unique_lock lock(state.mutex);
  if (!state.environmentRead) {
    state.environmentRead = true;
    state.armed = faultFromEnvironment();
    if (!state.armed) {
      // Nothing is armed, so later calls stop at the load above, until setFault turns counting on
      // again.
      faultsOn = false;
      return;
    }
  }
  const std::uint64_t n = ++state.counts[static_cast<std::size_t>(kind)];
  // With a Write fault at 12, writes 1 to 11 return here, and so does each sync or rename; the
  // twelfth write goes on.
  if (!state.armed || state.armed->kind != kind || state.armed->at != n) return;
  const FaultAction action = state.armed->action;
  // Disarmed before acting, so a fault fires once. Counting goes on, and the cleanup that follows
  // a failure runs undisturbed.
  state.armed.reset();
  lock.unlock();
  if (action == FaultAction::Kill) killProcessNow();
  // In the order of FaultKind, whose value is the index.
  static constexpr const char* kWhat[] = {"write", "flush", "rename"};
  fail(OsError::Cause::DiskFull, kWhat[static_cast<std::size_t>(kind)], file, "the disk is full (an injected fault)");
}

void fail(OsError::Cause cause, const std::string& what, const std::filesystem::path& file, const std::string& reason) {
  throw OsError(cause, "cannot " + what + " " + utf8FromPath(file) + ": " + reason, reason);
}

}  // namespace os_detail

// ---------------------------------------------------------------------------
// Loops

std::size_t OsFile::readAt(std::uint64_t offset, void* data, std::size_t length) const {
  auto* p = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < length) {
    const std::size_t n = readSome(offset + done, p + done, length - done);
    // Zero means the end of the file, not an error: asked for 100 bytes with 60 left, the loop
    // reads 60, then gets 0 and returns 60.
    if (n == 0) break;
    done += n;
  }
  return done;
}

void OsFile::writeAt(std::uint64_t offset, const void* data, std::size_t length) {
  // Counted once per writeAt, however many calls of writeSome the loop needs.
  os_detail::beforeCall(FaultKind::Write, path_);
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (length > 0) {
    const std::size_t n = writeSome(offset, p, length);
    // Without this a write that makes no progress would loop forever. Bytes written by earlier
    // rounds stay in the file.
    if (n == 0) os_detail::fail(OsError::Cause::DiskFull, "write", path_, "the disk is full");
    p += n;
    offset += n;
    length -= n;
  }
}

void OsFile::writeVectored(std::uint64_t offset, std::span<Piece> pieces) {
  os_detail::beforeCall(FaultKind::Write, path_);
  std::size_t first = 0;
  while (first < pieces.size()) {
    const std::size_t n = writeSomeVectored(offset, pieces.subspan(first));
    if (n == 0) os_detail::fail(OsError::Cause::DiskFull, "write", path_, "the disk is full");
    offset += n;
    // Takes the n written bytes off the front of the pieces. With pieces of 10 and 20 bytes and n
    // = 15, the first is used up and the second moves on by 5, leaving 15. Empty pieces that
    // follow are skipped, as a write of nothing could look like a full disk.
    for (std::size_t left = n; left > 0;) {
      Piece& piece = pieces[first];
      const std::size_t step = std::min(left, piece.length);
      piece.data = static_cast<const std::uint8_t*>(piece.data) + step;
      piece.length -= step;
      left -= step;
      if (piece.length == 0) ++first;
    }
    while (first < pieces.size() && pieces[first].length == 0) ++first;
  }
}

// ---------------------------------------------------------------------------
// Whether to write

std::string writeRefusal(const OsError& error) {
  switch (error.cause()) {
    case OsError::Cause::Denied: return "is read-only";
    case OsError::Cause::Link: return "is a symbolic link, which the program does not write through";
    case OsError::Cause::HardLinked: return "has more than one name (hard links), which the program does not write";
    case OsError::Cause::NotRegular: return "is not a regular file";
    default: return {};
  }
}

std::string whyNotWritable(const std::filesystem::path& path) {
  try {
    // Opening changes no bytes. The defaults refuse links and files with a second name, and those
    // refusals arrive in the catch below.
    const OsFile file = OsFile::open(path, OsFile::Access::ReadWrite);
    // Asked even though the open succeeded, since the system lets root open a file that has no
    // write bit.
    return file.markedReadOnly() ? "is read-only" : "";
  } catch (const OsError& e) {
    const std::string refusal = writeRefusal(e);
    return refusal.empty() ? "is read-only" : refusal;
  }
}

// ---------------------------------------------------------------------------
// Whole files

std::optional<std::string> readWholeFile(const std::filesystem::path& path, std::uint64_t limit) {
  std::optional<OsFile> file = OsFile::openIfExists(path, OsFile::Access::Read, OsFile::Follow::Links);
  if (!file) return std::nullopt;
  const std::uint64_t size = file->size();
  // Checked before the string is allocated; a file of exactly `limit` bytes is accepted.
  if (size > limit)
    os_detail::fail(OsError::Cause::Other, "read", path,
                    "it holds " + std::to_string(size) + " bytes, more than the " + std::to_string(limit) +
                        " such a file may have");
  std::string bytes(static_cast<std::size_t>(size), '\0');
  // Cuts the string to what was read, in case the file shrank after its size was taken.
  bytes.resize(file->readAt(0, bytes.data(), bytes.size()));
  return bytes;
}

std::pair<std::filesystem::path, OsFile> createHiddenBeside(const std::filesystem::path& target) {
  // Keeps names apart when two calls in this process read the same clock value.
  static std::atomic<unsigned> counter{0};
  const auto seed = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  for (int attempt = 0;; ++attempt) {
    const std::filesystem::path name =
        folder / pathFromUtf8("." + utf8FromPath(target.filename()) + "." + std::to_string((seed + counter++) % 1000000007ull));
    try {
      return {name, OsFile::createNew(name, OsFile::Permissions::UserDefault)};
    } catch (const OsError& e) {
      // Only a taken name is worth another try, with the next counter value; other errors leave at
      // once. Attempts run from 0 to 100, so the 101st collision is thrown.
      if (e.cause() != OsError::Cause::Exists || attempt == 100) throw;
    }
  }
}

void createDurable(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, bool replaceLeftover) {
  // Outside the try on purpose: if creation fails, whatever holds the name is not ours and must
  // not be removed.
  OsFile file = replaceLeftover ? OsFile::createReplacing(path) : OsFile::createNew(path);
  try {
    file.writeAt(0, bytes.data(), bytes.size());
    file.sync();
  } catch (...) {
    // Closed before the removal, because on Windows an open handle can keep the name in place.
    file.close();
    try {
      removeFile(path);
    } catch (...) {
      // The first error is the one to report.
    }
    throw;
  }
  file.close();
  // The folder comes last, once the bytes are durable. A bare file name has no parent path, so the
  // current folder stands in.
  syncFolder(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

void overwriteInPlace(const std::filesystem::path& from, const std::filesystem::path& to) {
  const OsFile source = OsFile::open(from, OsFile::Access::Read);
  OsFile target = OsFile::open(to, OsFile::Access::ReadWrite);
  const std::uint64_t size = source.size();
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  for (std::uint64_t at = 0; at < size;) {
    // The minimum is taken in 64 bits and narrowed afterwards, so a large remainder is not cut. A
    // source of 2.5 MiB goes in steps of 1, 1 and 0.5 MiB.
    const std::size_t n = source.readAt(at, buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at)));
    // The source became shorter during the copy; without this check `at` would stop advancing and
    // the loop would not end.
    if (n == 0) os_detail::fail(OsError::Cause::Other, "read", from, "it ended before its size");
    target.writeAt(at, buffer.data(), n);
    at += n;
  }
  // Drops the old tail when the target was longer than the source, and precedes the sync so that
  // the new size is made durable too.
  target.truncate(size);
  target.sync();
}

// Moving hands the open file over; what closes it is each system's close().
OsFile::OsFile(OsFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)),
      path_(std::move(other.path_)),
      openedAs_(other.openedAs_),
      names_(other.names_) {}

OsFile& OsFile::operator=(OsFile&& other) noexcept {
  // On self-assignment, close() would close the very file that is to be kept.
  if (this != &other) {
    close();
    // Leaves `other` marked closed, so that one object alone owns the handle and closes it.
    handle_ = std::exchange(other.handle_, kClosed);
    path_ = std::move(other.path_);
    openedAs_ = other.openedAs_;
    names_ = other.names_;
  }
  return *this;
}

bool OsFile::isOpen() const { return handle_ != kClosed; }

}  // namespace storage
