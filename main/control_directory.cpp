#include "main/control_directory.h"

#include <QFile>

#include <filesystem>
#include <optional>

#include "storage/os_file.h"
#include "storage/table_lock.h"

namespace {

// "C:" of "C:\prog\x.exe"; empty for every path of this system.
QString driveOf(const QString& path) {
  if (path.size() >= 2 && path[1] == QLatin1Char(':') && path[0].isLetter()) return path.left(2);
  return {};
}

}  // namespace

QString ControlDirectoryFor(const QString& programPath) {
#ifdef _WIN32
  return driveOf(programPath) + QLatin1String("\\tmp");
#else
  return driveOf(programPath) + QLatin1String("/tmp");
#endif
}

void PrepareControlDirectory(const QString& directory) {
  const std::filesystem::path dir = storage::pathFromUtf8(directory.toStdString());
  std::error_code ignored;
  std::filesystem::create_directory(dir, ignored);  // single level; an existing one and the rest are ignored

  const std::filesystem::path controlFile = dir / "PDOXUSRS.NET";
  const auto remove = [&] {
    try {
      storage::removeFile(controlFile);
    } catch (const storage::OsError&) {
      // Start-up goes on with the file as it is.
    }
  };
  const storage::EntryType type = storage::entryType(controlFile);
  if (type == storage::EntryType::Link) return remove();
  if (type != storage::EntryType::File) return;
  // A net file in use stays: where the convention comes from, deleting an
  // open file fails and start-up goes on (on Windows it still does: a
  // program holding it open without sharing deletion keeps it). Here the only sign of use another
  // process can give is a byte-range lock (Samba maps Windows clients' locks
  // onto fcntl locks; a mere open shows nothing). A lock over the whole file,
  // held while the file is removed, fails while anyone holds any lock and
  // keeps the next user from locking it in between.
  std::optional<storage::OsFile> file;
  try {
    file = storage::OsFile::open(controlFile, storage::OsFile::Access::ReadWrite);
  } catch (const storage::OsError&) {
    // Not ours to write (or it has a second name), but the folder may let us remove it.
  }
  if (file) {
    if (file->tryLock(0, 0, storage::OsFile::Lock::Exclusive)) remove();
  } else if (!storage::fileIsLocked(controlFile)) {
    remove();
  }
}
