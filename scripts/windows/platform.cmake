# What a Windows build needs beyond the common rules: the wide-character API
# everywhere, 64-bit file offsets in the C run-time, and the statically
# linked ICU of the dependency prefix (scripts/windows/build-deps.sh).
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00
                        _FILE_OFFSET_BITS=64 _POSIX_THREAD_SAFE_FUNCTIONS)

# ICU ships no CMake files, and FindICU does not know the names of its static
# Windows libraries (s-prefixed, with the data in a library of its own).
find_path(TESSALINE_ICU_INCLUDE unicode/ucol.h REQUIRED)
foreach(part uc in dt)
  find_library(TESSALINE_ICU_${part} sicu${part} REQUIRED PATHS ${TESSALINE_WINDOWS_DEPS}/lib NO_DEFAULT_PATH)
endforeach()
add_library(ICU::data STATIC IMPORTED)
set_target_properties(ICU::data PROPERTIES IMPORTED_LOCATION ${TESSALINE_ICU_dt})
add_library(ICU::uc STATIC IMPORTED)
set_target_properties(ICU::uc PROPERTIES IMPORTED_LOCATION ${TESSALINE_ICU_uc}
  INTERFACE_INCLUDE_DIRECTORIES ${TESSALINE_ICU_INCLUDE}
  INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION
  INTERFACE_LINK_LIBRARIES "ICU::data;advapi32")
add_library(ICU::i18n STATIC IMPORTED)
set_target_properties(ICU::i18n PROPERTIES IMPORTED_LOCATION ${TESSALINE_ICU_in}
  INTERFACE_LINK_LIBRARIES ICU::uc)

# Test files that do not build for Windows yet: they start child processes
# with fork or posix_spawn, lower RLIMIT_FSIZE to fill the disk, make FIFOs,
# or stat and link files through POSIX calls. Their cases stay covered on Linux; each
# leaves this list once it runs its processes and faults through the
# program's own seam (storage/os_file.h's fault injector).
set(TESSALINE_WINDOWS_PENDING_TESTS
    concurrency_test.cpp dbase_write_test.cpp foxpro_alter_test.cpp interrupted_rewrite_test.cpp
    journal_test.cpp keyed_in_place_test.cpp paradox_table_test.cpp table_lock_test.cpp
    os_file_test.cpp damaged_files_test.cpp folder_check_test.cpp injected_faults_test.cpp ntx_test.cpp
    export_test.cpp folder_listing_test.cpp)

# The tests run under Wine through scripts/windows/run-tests.py, which reads
# this list, rather than through CTest: test discovery would have to start
# every program under Wine at build time.
set_property(GLOBAL PROPERTY TESSALINE_WINDOWS_TESTS "")

# Every executable carries the same manifest (sysutils/utf8.manifest): UTF-8
# as the process's ANSI code page, so that the C run-time and
# std::filesystem read narrow paths as UTF-8; paths longer than MAX_PATH;
# the common controls of the system's own look.
enable_language(RC)
file(WRITE ${CMAKE_BINARY_DIR}/utf8_manifest.rc "1 24 \"${CMAKE_SOURCE_DIR}/sysutils/utf8.manifest\"\n")
# Called once every folder is read: gives the manifest to every executable.
function(tessaline_windows_executables directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${target} PRIVATE ${CMAKE_BINARY_DIR}/utf8_manifest.rc)
    endif()
  endforeach()
  get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    tessaline_windows_executables(${child})
  endforeach()
endfunction()
