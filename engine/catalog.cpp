#include "engine/catalog.h"

#include <algorithm>
#include <cctype>

#include "storage/folder_listing.h"
#include "storage/ascii_case.h"
#include "engine/errors.h"
#include "formats/dbase/dbase_table.h"
#include "formats/paradox/paradox_table.h"
#include "storage/errors.h"
#include "storage/journal.h"
#include "storage/os_file.h"
#include "storage/script_transaction.h"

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
  for (const std::string& entry : *storage::folderNames(folder)) {
    if (storage::asciiLower(entry) == wanted && fs::is_regular_file(folder / entry, ec)) return folder / entry;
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

fs::path Catalog::place(const std::string& name) const {
  std::error_code ec;
  if (folder_.empty() || !fs::is_directory(folder_, ec)) {
    throw EDBEngineError("Tables folder does not exist: " + (folder_.empty() ? std::string("(empty path)") : folder_.string()));
  }
  std::string path = name;
  if (fs::path::preferred_separator == '/') {
    // A drive names a folder of a Windows machine, which this one does not have.
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
      throw EDBEngineError("Table " + name + " is named by a Windows drive, which this system does not have: name it "
                           "by its path here, absolute or from the tables folder " + folder_.string());
    }
    std::replace(path.begin(), path.end(), '\\', '/');
  }
  const fs::path written = storage::pathFromUtf8(path);
  const std::string file = storage::utf8FromPath(written.filename());
  if (file.empty() || file == "." || file == "..") throw EDBEngineError("Table " + name + " names a folder, not a table file");
  if (!written.has_parent_path()) return folder_ / written.filename();
  const fs::path folder = written.is_absolute() ? written.parent_path() : folder_ / written.parent_path();
  if (!fs::is_directory(folder, ec)) throw EDBEngineError("Folder of table " + name + " does not exist: " + folder.string());
  // A path back into the tables folder names one of its own tables.
  if (fs::equivalent(folder, folder_, ec)) return folder_ / written.filename();
  return folder.lexically_normal() / written.filename();
}

fs::path Catalog::resolve(const std::string& name) const {
  const fs::path placed = place(name);
  const fs::path folder = placed.parent_path();
  const std::string file = storage::utf8FromPath(placed.filename());
  const std::string where = folder == folder_ ? folder_.string() : folder.string();
  if (placed.has_extension()) {
    fs::path found = findFile(folder, file);
    if (found.empty()) throw EDBEngineError("Table does not exist: " + name + " (in " + where + ")");
    return found;
  }
  // A bare name means a Paradox table; a dBASE table of that name is the fallback.
  for (const char* ext : {".db", ".dbf"}) {
    fs::path found = findFile(folder, file + ext);
    if (!found.empty()) return found;
  }
  throw EDBEngineError("Table does not exist: " + name + " (no " + file + ".db or " + file + ".dbf in " + where + ")");
}

namespace {

// A folder as written, without what only spells it differently ("a/./b/").
fs::path plainFolder(const fs::path& folder) {
  fs::path plain = folder.lexically_normal();
  return plain.has_filename() || !plain.has_parent_path() ? plain : plain.parent_path();
}

}  // namespace

std::string Catalog::vtabNameOf(const fs::path& file) const {
  const bool own = plainFolder(file.parent_path()) == plainFolder(folder_);
  return storage::asciiLower(own ? file.filename().string() : file.string());
}

std::vector<fs::path> Catalog::candidates(const std::string& name) const {
  fs::path placed;
  try {
    placed = place(name);
  } catch (const EDBEngineError&) {
    return {};
  }
  const fs::path folder = placed.parent_path();
  const std::string file = placed.filename().string();
  const std::string ext = storage::asciiLower(fs::path(file).extension().string());
  if (ext == ".db" || ext == ".dbf") return {placed};
  if (ext.empty()) return {folder / (file + ".db"), folder / (file + ".dbf")};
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
  const std::string key = vtabNameOf(file);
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

std::vector<TableSlot*> Catalog::allSlots() const {
  std::vector<TableSlot*> all;
  for (const auto& [name, slot] : slots_) all.push_back(slot.get());
  return all;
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
  if (storage::hasScriptLeftovers(file)) {
    // An interrupted script's tables go back together, under the locks of
    // all of them, which recoverScript takes in name order itself.
    const storage::LockMode had = lock.mode();
    lock.release();
    storage::recoverScript(file);
    lock.acquire(had);
  }
  if (lock.mode() == storage::LockMode::Shared && interruptedWrite(file)) lock.acquire(storage::LockMode::Exclusive);
  const storage::FileIdentity seen = storage::FileIdentity::of(file);
  std::vector<storage::Column> before;
  if (slot.table) before = slot.table->columns();
  slot.table.reset();
  slot.statementLookups.reset();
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
  auto it = slots_.find(vtabNameOf(file));
  if (it == slots_.end() || !it->second->table) return {};
  it->second->table.reset();
  return it->first;
}

}  // namespace engine
