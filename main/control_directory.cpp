#include "main/control_directory.h"

#include <QFile>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/table_lock.h"
#endif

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

#ifdef _WIN32
void PrepareControlDirectory(const QString& directory) {
  const std::wstring dir = directory.toStdWString();
  CreateDirectoryW(dir.c_str(), nullptr);  // single level; failures are ignored
  const std::wstring controlFile = dir + L"\\PDOXUSRS.NET";
  const DWORD attributes = GetFileAttributesW(controlFile.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A link is removed itself, never what it points to.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) RemoveDirectoryW(controlFile.c_str());
    else DeleteFileW(controlFile.c_str());
    return;
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return;
  // A net file in use stays: a program using it holds it open, and an open
  // that shares nothing fails while any other handle exists. Held so, the
  // file is marked for deletion, and nobody can open it in between.
  const HANDLE file = CreateFileW(controlFile.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
  CloseHandle(file);
}
#else
void PrepareControlDirectory(const QString& directory) {
  const QByteArray dir = QFile::encodeName(directory);
  ::mkdir(dir.constData(), 0777);  // single level; EEXIST and the rest are ignored

  const QByteArray controlFile = dir + "/PDOXUSRS.NET";
  struct stat status {};
  if (::lstat(controlFile.constData(), &status) != 0) return;
  if (S_ISLNK(status.st_mode)) {
    ::unlink(controlFile.constData());
    return;
  }
  if (!S_ISREG(status.st_mode)) return;
  // A net file in use stays: where the convention comes from, deleting an
  // open file fails and start-up goes on. Here the only sign of use another
  // process can give is a byte-range lock (Samba maps Windows clients' locks
  // onto fcntl locks; a mere open shows nothing). A lock over the whole file,
  // held while the file is removed, fails while anyone holds any lock and
  // keeps the next user from locking it in between.
  const int fd = ::open(controlFile.constData(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) ::unlink(controlFile.constData());
    ::close(fd);
  } else if (!storage::fileIsLocked(controlFile.constData())) {
    ::unlink(controlFile.constData());  // not ours to write, but the folder lets us remove it
  }
}
#endif
