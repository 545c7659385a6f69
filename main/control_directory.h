// The folder of the Paradox network control file, prepared at start-up.
#pragma once

#include <QString>

// The control directory for a program started as `programPath`: the
// program's drive followed by "/tmp". Paths on this system carry no drive,
// so it is "/tmp" at the root.
QString ControlDirectoryFor(const QString& programPath);

// Creates `directory` (one level) when missing and removes a stale
// "PDOXUSRS.NET" in it; one that a live program holds locked stays. A
// symbolic link of that name is removed itself, never followed; a directory
// of that name is left alone. Failures are
// ignored: the engine reports their consequences when given the directory.
void PrepareControlDirectory(const QString& directory);
