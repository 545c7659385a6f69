#!/usr/bin/env bash
# Builds what the Windows cross-build links against, once per machine: ICU,
# SQLite, GoogleTest and Qt 6 (Core, Gui, Widgets, Test; the windows and
# offscreen platform plugins) from Debian's own source packages, with
# Debian's mingw-w64 compilers. The result goes to a cache folder outside
# the repository named after the versions it was built from, so a second run
# (or a second clone) finds it and does nothing:
#   ${XDG_CACHE_HOME:-~/.cache}/tessaline-windows/<key>/prefix
# Prints that prefix on its last line. The source packages come through a
# private apt configuration with deb-src lines; the system's apt setup is
# only read, never changed.
#   JOBS=n        parallel jobs (default: the number of processors)
#   TESSALINE_WINDOWS_CACHE=dir   the cache folder instead of the default
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
jobs="${JOBS:-$(nproc)}"
cache="${TESSALINE_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessaline-windows}"
log() { echo "[windows deps] $*" >&2; }

# The cross-compilers, Wine to run the tests, nsis and zip to package.
bash "$here/../install-deps.sh" \
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
  binutils-mingw-w64-x86-64 wine wine64 nsis zip dpkg-dev tcl8.6 ninja-build \
  cmake qt6-base-dev qt6-base-dev-tools >&2

# A private apt: its own lists, cache and sources, the system's keyrings.
apt_dir="$cache/apt"
mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial,sources.list.d}
sources="$apt_dir/sources.list.d/deb-src.sources"
: >"$sources.new"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  # deb822 stanzas: the same archives, as source archives.
  sed -e 's/^Types:.*$/Types: deb-src/' "$f" >>"$sources.new"
  echo >>"$sources.new"
done
{ grep -hE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
  sed -e 's/^deb /deb-src /' >"$apt_dir/sources.list.d/deb-src.list"
mv "$sources.new" "$sources"
cat >"$apt_dir/apt.conf" <<EOF
Dir::State "$apt_dir";
Dir::State::Lists "$apt_dir/lists";
Dir::State::status "/var/lib/dpkg/status";
Dir::Cache "$apt_dir/cache";
Dir::Etc::SourceList "/dev/null";
Dir::Etc::SourceParts "$apt_dir/sources.list.d";
APT::Sandbox::User "$(id -un)";
EOF
export APT_CONFIG="$apt_dir/apt.conf"
if [ -z "$(find "$apt_dir/lists" -name '*Sources*' -mmin -1440 2>/dev/null | head -1)" ]; then
  log "reading Debian's source package lists"
  apt-get update -qq >&2
fi
srcver() { apt-cache showsrc "$1" | awk '/^Version:/ {print $2}' | sort -V | tail -1; }
qt_v="$(srcver qt6-base)"; icu_v="$(srcver icu)"; sqlite_v="$(srcver sqlite3)"; gtest_v="$(srcver googletest)"
gcc_v="$(x86_64-w64-mingw32-g++-posix -dumpfullversion)"
crt_v="$(dpkg-query -W -f='${Version}' mingw-w64-x86-64-dev)"
build_inputs="qt6-base=$qt_v icu=$icu_v sqlite3=$sqlite_v googletest=$gtest_v gcc=$gcc_v crt=$crt_v"
# The key changes with any version and with the recipe: raise it whenever a
# change below changes what gets built.
recipe=1
key="$(printf 'recipe=%s %s\n' "$recipe" "$build_inputs" | sha256sum | cut -c1-16)"
root="$cache/$key"
prefix="$root/prefix"
if [ -f "$root/done" ]; then
  log "up to date: $build_inputs"
  echo "$prefix"
  exit 0
fi
log "building into $root: $build_inputs"
mkdir -p "$root/src" "$prefix"
printf '%s\n' "$build_inputs" >"$root/versions"
step_done() { [ -f "$root/step.$1" ]; }
mark() { touch "$root/step.$1"; }

fetch() { # unpacks a source package once; prints its folder
  local pkg="$1" ver="$2" dir="$root/src/$1"
  if [ ! -d "$dir" ]; then
    rm -rf "$dir.tmp" && mkdir -p "$dir.tmp"
    (cd "$dir.tmp" && apt-get source -qq "$pkg=$ver" >&2)
    mv "$(find "$dir.tmp" -mindepth 1 -maxdepth 1 -type d | head -1)" "$dir"
    rm -rf "$dir.tmp"
  fi
  echo "$dir"
}

toolchain=(-DCMAKE_TOOLCHAIN_FILE="$here/toolchain.cmake" -DTESSALINE_WINDOWS_DEPS="$prefix")
export CC=x86_64-w64-mingw32-gcc-posix CXX=x86_64-w64-mingw32-g++-posix

# ICU: its cross-build needs a native build of the same sources for its tools.
if ! step_done icu; then
  icu="$(fetch icu "$icu_v")/source"
  log "ICU $icu_v: native tools"
  rm -rf "$root/icu-native" && mkdir -p "$root/icu-native"
  (cd "$root/icu-native" && env -u CC -u CXX "$icu/configure" -q --disable-tests \
     --disable-samples --disable-extras --disable-icuio --disable-layoutex >&2 &&
   env -u CC -u CXX make -s -j"$jobs" >&2)
  log "ICU $icu_v: static libraries for Windows"
  rm -rf "$root/icu-cross" && mkdir -p "$root/icu-cross"
  (cd "$root/icu-cross" && CFLAGS=-O2 CXXFLAGS="-O2 -std=c++17" "$icu/configure" -q \
     --host=x86_64-w64-mingw32 --with-cross-build="$root/icu-native" --prefix="$prefix" \
     --enable-static --disable-shared --with-data-packaging=static --disable-tools \
     --disable-tests --disable-samples --disable-extras --disable-icuio --disable-layoutex >&2 &&
   make -s -j"$jobs" >&2)
  # ICU's install stops at the data library, which it names as a DLL's
  # (sicudt.a, beside the stub libsicudt.a): copy by hand, the real data
  # under the name the linker looks for.
  mkdir -p "$prefix/lib" "$prefix/include"
  cp -r "$icu/common/unicode" "$prefix/include/"
  cp -r "$icu/i18n/unicode/." "$prefix/include/unicode/"
  cp "$root/icu-cross/lib/libsicuuc.a" "$root/icu-cross/lib/libsicuin.a" "$prefix/lib/"
  cp "$root/icu-cross/lib/sicudt.a" "$prefix/lib/libsicudt.a"
  rm -rf "$root/icu-native" "$root/icu-cross"
  mark icu
fi

# SQLite: the amalgamation from Debian's sources, compiled with the options
# Debian's libsqlite3 has, so both builds run the same engine.
if ! step_done sqlite; then
  sq="$(fetch sqlite3 "$sqlite_v")"
  log "SQLite $sqlite_v"
  rm -rf "$root/sqlite-build" && mkdir -p "$root/sqlite-build"
  (cd "$root/sqlite-build" && env -u CC -u CXX "$sq/configure" -q >&2 &&
   env -u CC -u CXX make -s sqlite3.c >&2)
  defs=(-DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS
        -DSQLITE_ENABLE_FTS4 -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_RTREE -DSQLITE_ENABLE_JSON1
        -DSQLITE_ENABLE_MATH_FUNCTIONS -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ENABLE_UNLOCK_NOTIFY
        -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT -DSQLITE_SECURE_DELETE -DSQLITE_SOUNDEX
        -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_MAX_VARIABLE_NUMBER=250000 -DSQLITE_THREADSAFE=1
        -DSQLITE_ENABLE_LOAD_EXTENSION)
  mkdir -p "$prefix/lib" "$prefix/include"
  (cd "$root/sqlite-build" && $CC -O2 "${defs[@]}" -c sqlite3.c -o sqlite3.o &&
   x86_64-w64-mingw32-ar rcs "$prefix/lib/libsqlite3.a" sqlite3.o &&
   cp sqlite3.h sqlite3ext.h "$prefix/include/")
  rm -rf "$root/sqlite-build"
  mark sqlite
fi

if ! step_done gtest; then
  gt="$(fetch googletest "$gtest_v")"
  log "GoogleTest $gtest_v"
  cmake -S "$gt" -B "$root/gtest-build" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF >&2
  cmake --build "$root/gtest-build" -j"$jobs" >&2
  cmake --install "$root/gtest-build" >&2
  rm -rf "$root/gtest-build"
  mark gtest
fi

# Qt: the modules and plugins the window and its tests use, nothing else.
# The dfsg tarball lacks wintab (tablet events); the windows platform plugin
# of this version does not build without OpenGL, which it loads on demand.
if ! step_done qt; then
  qt="$(fetch qt6-base "$qt_v")"
  log "Qt $qt_v"
  cmake -S "$qt" -B "$root/qt-build" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DQT_HOST_PATH=/usr \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF \
    -DQT_BUILD_BENCHMARKS=OFF -DQT_BUILD_MANUAL_TESTS=OFF \
    -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_xml=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_openglwidgets=OFF \
    -DFEATURE_opengl_dynamic=ON -DFEATURE_vulkan=OFF -DFEATURE_tabletevent=OFF \
    -DFEATURE_icu=OFF -DFEATURE_openssl=OFF -DFEATURE_sql_sqlite=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF \
    -DFEATURE_system_jpeg=OFF -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF \
    -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF \
    -DFEATURE_androiddeployqt=OFF \
    -DFEATURE_style_fusion=ON -DFEATURE_style_windows=ON -DFEATURE_style_windowsvista=ON >&2
  cmake --build "$root/qt-build" -j"$jobs" >&2
  cmake --install "$root/qt-build" >&2
  rm -rf "$root/qt-build"
  mark qt
fi

rm -rf "$root/src"
touch "$root/done"
log "done"
echo "$prefix"
