#include "main/control_directory.h"

#include <QFile>
#include <sys/stat.h>
#include <unistd.h>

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
  if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode)) ::unlink(controlFile.constData());
}
