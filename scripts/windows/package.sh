#!/usr/bin/env bash
# The Windows distribution of a cross-build: a portable folder and its zip,
# and an installer made with nsis, all named with the version.
#   package.sh WINDOWS_BUILD_DIR DEPS_PREFIX
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="$(realpath "$1")"
prefix="$(realpath "$2")"
version="$(sed -n 's/^project(Tessaline VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")"
name="tessaline-$version-windows-x64"
dist="$build/dist/$name"
rm -rf "$build/dist" && mkdir -p "$dist/platforms" "$dist/styles" "$dist/escuela"

strip=x86_64-w64-mingw32-strip
for exe in tessaline.exe tessaline-window.exe; do
  $strip -o "$dist/$exe" "$build/$exe"
done
cp "$prefix/plugins/platforms/qwindows.dll" "$dist/platforms/"
cp "$prefix/plugins/styles/qwindowsvistastyle.dll" "$dist/styles/"

# The DLLs the programs and plugins load, found by following their imports
# through Qt's folder and the compiler's run-time folders; Windows' own are
# not in those folders and stay out.
gxx=x86_64-w64-mingw32-g++-posix
search=("$prefix/bin" "$(dirname "$($gxx -print-file-name=libstdc++-6.dll)")"
        "$(dirname "$($gxx -print-file-name=libwinpthread-1.dll)")")
queue=("$dist"/*.exe "$dist"/platforms/*.dll "$dist"/styles/*.dll)
while [ ${#queue[@]} -gt 0 ]; do
  file="${queue[0]}"; queue=("${queue[@]:1}")
  for dll in $(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^\s*DLL Name: //p'); do
    [ -e "$dist/$dll" ] && continue
    for dir in "${search[@]}"; do
      if [ -e "$dir/$dll" ]; then
        $strip -o "$dist/$dll" "$dir/$dll"
        queue+=("$dist/$dll")
        break
      fi
    done
  done
done

# The settings as shipped, except the code page: Windows tells its own.
sed -e 's/^AnsiCodePage=/#AnsiCodePage=/' \
    -e 's/^# The system.s ANSI code page:/# The ANSI code page (left out: the system'"'"'s own):/' \
    "$repo/main/tessaline.conf" >"$dist/tessaline.conf"
cp "$repo"/examples/escuela/*.db "$repo"/examples/escuela/*.px "$repo"/examples/escuela/*.mb \
   "$repo"/examples/escuela/*.dbf "$dist/escuela/"
# Text files in Windows' line ends, for Notepad.
sed -e 's/$/\r/' "$repo/README.md" >"$dist/README.txt"
sed -i -e 's/\r*$/\r/' "$dist/tessaline.conf"

(cd "$build/dist" && rm -f "$name.zip" && zip -qr "$name.zip" "$name")
makensis -V2 -DVERSION="$version" -DSOURCE="$dist" -DOUTFILE="$build/dist/$name-setup.exe" \
  "$here/installer.nsi"
echo "$build/dist/$name.zip"
echo "$build/dist/$name-setup.exe"
