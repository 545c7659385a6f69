#include "engine/catalog.h"

#include <algorithm>
#include <cctype>

#include "storage/ascii_case.h"
#include "engine/errors.h"
#include "formats/dbase/dbase_table.h"
#include "formats/paradox/paradox_table.h"
#include "storage/errors.h"
#include "storage/journal.h"
#include "storage/os_file.h"

namespace fs = std::filesystem;

namespace engine {

namespace {

// The file in `folder` whose name equals `name` without regard to case.
// An exact match wins over a case-insensitive one.
fs::path findFile(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  const fs::path exact = folder / storage::pathFromUtf8(name);
  if (fs::is_regular_file(exact, ec)) return exact;
  const std::string wanted = storage::asciiLower(name);
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (storage::asciiLower(it->path().filename().string()) == wanted && it->is_regular_file(ec)) return it->path();
  }
  return {};
}

}  // namespace

std::unique_ptr<storage::Table> openTableFile(const fs::path& file, const storage::OpenOptions& options) {
  const std::string ext = storage::asciiLower(file.extension().string());
  if (ext == ".dbf") {
    return options.defaultCodePage.empty() ? dbase::openDbaseTable(file, options)
                                           : dbase::openDbaseTable(file, options, options.defaultCodePage);
  }
  return paradox::openParadoxTable(file, options);
}

Catalog::Catalog(fs::path folder, storage::OpenOptions options, TableOpener opener)
    : folder_(std::move(folder)), options_(std::move(options)), opener_(opener ? std::move(opener) : openTableFile) {}

fs::path Catalog::resolve(const std::string& name) const {
  std::error_code ec;
  if (folder_.empty() || !fs::is_directory(folder_, ec)) {
    throw EDBEngineError("Tables folder does not exist: " + (folder_.empty() ? std::string("(empty path)") : folder_.string()));
  }
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos || name == "." || name == "..") {
    throw EDBEngineError("Table name must be a file of the tables folder, not a path: " + name);
  }
  if (fs::path(name).has_extension()) {
    fs::path found = findFile(folder_, name);
    if (found.empty()) throw EDBEngineError("Table does not exist: " + name + " (in " + folder_.string() + ")");
    return found;
  }
  // A bare name means a Paradox table; a dBASE table of that name is the fallback.
  for (const char* ext : {".db", ".dbf"}) {
    fs::path found = findFile(folder_, name + ext);
    if (!found.empty()) return found;
  }
  throw EDBEngineError("Table does not exist: " + name + " (no " + name + ".db or " + name + ".dbf in " +
                       folder_.string() + ")");
}

std::vector<fs::path> Catalog::candidates(const std::string& name) const {
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return {};
  const std::string ext = storage::asciiLower(fs::path(name).extension().string());
  if (ext == ".db" || ext == ".dbf") return {folder_ / name};
  if (ext.empty()) return {folder_ / (name + ".db"), folder_ / (name + ".dbf")};
  return {};
}

void Catalog::removeRemainsOf(const std::string& name) {
  for (const fs::path& file : candidates(name)) {
    if (storage::remainsOfTable(file).ours.empty()) continue;
    try {
      storage::TableLock lock(file);
      lock.acquire(storage::LockMode::Exclusive);
      storage::removeRemainsOfTable(file);
    } catch (const storage::TableError&) {
    }
  }
}

namespace {

// A journal or intent file of a write that did not finish: opening the
// table puts it back, which only the holder of the exclusive lock may do.
bool interruptedWrite(const fs::path& file) {
  return storage::asciiLower(file.extension().string()) == ".dbf" ? dbase::hasInterruptedWrite(file)
                                                    : paradox::hasInterruptedWrite(file);
}

}  // namespace

TableSlot& Catalog::open(const fs::path& file) {
  const std::string key = storage::asciiLower(file.filename().string());
  auto& slot = slots_[key];
  if (!slot) {
    slot = std::make_unique<TableSlot>();
    slot->vtabName = key;
  }
  if (!slot->lock || (slot->path != file && slot->lock->mode() == storage::LockMode::None))
    slot->lock = std::make_unique<storage::TableLock>(file);
  if (slot->table && slot->path == file && slot->seen == storage::FileIdentity::of(file)) return *slot;
  storage::TableLock& lock = *slot->lock;
  const storage::LockMode held = lock.mode();
  if (held != storage::LockMode::None) {
    openUnderLock(*slot, file, held);
    return *slot;
  }
  lock.acquire(storage::LockMode::Shared);
  try {
    openUnderLock(*slot, file, storage::LockMode::Shared);
  } catch (...) {
    lock.release();
    throw;
  }
  lock.release();
  return *slot;
}

TableSlot* Catalog::slot(const std::string& vtabName) const {
  auto it = slots_.find(vtabName);
  return it == slots_.end() ? nullptr : it->second.get();
}

void Catalog::lockForStatement(TableSlot& slot, bool write) {
  const storage::LockMode mode = write ? storage::LockMode::Write : storage::LockMode::Shared;
  slot.lock->acquire(mode);
  try {
    openUnderLock(slot, slot.path, mode);
  } catch (...) {
    slot.lock->release();
    throw;
  }
}

void Catalog::openUnderLock(TableSlot& slot, const fs::path& file, storage::LockMode keep) {
  storage::TableLock& lock = *slot.lock;
  if (lock.mode() == storage::LockMode::Shared && interruptedWrite(file)) lock.acquire(storage::LockMode::Exclusive);
  const storage::FileIdentity seen = storage::FileIdentity::of(file);
  std::vector<storage::Column> before;
  if (slot.table) before = slot.table->columns();
  slot.table.reset();
  slot.table = opener_(file, options_);
  slot.path = file;
  slot.seen = seen;
  const auto& after = slot.table->columns();
  auto sameShape = [](const storage::Column& a, const storage::Column& b) {
    return a.name == b.name && a.kind == b.kind;
  };
  slot.columnsChanged =
      slot.columnsChanged ||
      (!before.empty() && !std::equal(before.begin(), before.end(), after.begin(), after.end(), sameShape));
  if (lock.mode() != keep) lock.acquire(keep);
}

std::string Catalog::forget(const fs::path& file) {
  auto it = slots_.find(storage::asciiLower(file.filename().string()));
  if (it == slots_.end() || !it->second->table) return {};
  it->second->table.reset();
  return it->first;
}

}  // namespace engine
