#include "main/control_directory.h"

#include <QFile>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/table_lock.h"

namespace {

// "C:" of "C:\prog\x.exe"; empty for every path of this system.
QString driveOf(const QString& path) {
  if (path.size() >= 2 && path[1] == QLatin1Char(':') && path[0].isLetter()) return path.left(2);
  return {};
}

}  // namespace

QString ControlDirectoryFor(const QString& programPath) {
  return driveOf(programPath) + QLatin1String("/tmp");
}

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
