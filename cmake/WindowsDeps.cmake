# The libraries of the Windows build. Debian has no mingw-w64 builds of them, but the
# header-only ones (nlohmann::json, CLI11, Boost.Beast and Asio) work from Debian's own
# headers. They are reached through a folder that holds only those headers, never through
# /usr/include itself, whose C library headers are Linux's. GoogleTest is built from Debian's
# source package (googletest). scripts/windows-deps builds the rest from Debian's source
# packages: FFmpeg (ffmpeg.exe, ffprobe.exe), the SQLite amalgamation and cpp-httplib's single
# header. Everything else the programs need on Windows comes from the system (WinHTTP,
# BCrypt, the Credential Manager, the shell).

# The folder scripts/windows-deps made; found by running it (which builds nothing when its
# result is cached) unless given.
set(VEXTREL_WINDOWS_DEPS "" CACHE PATH "The folder that scripts/windows-deps printed")
if(NOT VEXTREL_WINDOWS_DEPS)
  message(STATUS "Windows dependencies: running scripts/windows-deps (the first run builds FFmpeg)")
  execute_process(COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/windows-deps"
    OUTPUT_VARIABLE deps_dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE deps_result)
  if(NOT deps_result EQUAL 0 OR NOT EXISTS "${deps_dir}/.complete")
    message(FATAL_ERROR "scripts/windows-deps failed")
  endif()
  set(VEXTREL_WINDOWS_DEPS "${deps_dir}" CACHE PATH "The folder that scripts/windows-deps printed"
    FORCE)
endif()
foreach(item bin/ffmpeg.exe bin/ffprobe.exe sqlite/sqlite3.c httplib/httplib.h)
  if(NOT EXISTS "${VEXTREL_WINDOWS_DEPS}/${item}")
    message(FATAL_ERROR "${VEXTREL_WINDOWS_DEPS}/${item} is missing: run scripts/windows-deps")
  endif()
endforeach()
# Where the Windows FFmpeg is: the tests run it, the install lays it out beside the programs.
set(VEXTREL_WINDOWS_FFMPEG_DIR "${VEXTREL_WINDOWS_DEPS}/bin")

set(VEXTREL_LINUX_HEADERS "${CMAKE_BINARY_DIR}/linux-headers")
file(MAKE_DIRECTORY "${VEXTREL_LINUX_HEADERS}")
foreach(item nlohmann CLI boost)
  if(NOT EXISTS "/usr/include/${item}")
    message(FATAL_ERROR "/usr/include/${item} is missing: run scripts/setup")
  endif()
  file(CREATE_LINK "/usr/include/${item}" "${VEXTREL_LINUX_HEADERS}/${item}" SYMBOLIC)
endforeach()

add_library(vextrel_linux_headers INTERFACE)
target_include_directories(vextrel_linux_headers SYSTEM INTERFACE "${VEXTREL_LINUX_HEADERS}")

add_library(nlohmann_json::nlohmann_json ALIAS vextrel_linux_headers)
add_library(CLI11::CLI11 ALIAS vextrel_linux_headers)

# Boost 1.74's headers use std::move and std::forward without including <utility>
# themselves, which GCC 12's C++20 library no longer includes for them.
add_library(vextrel_boost_headers INTERFACE)
target_link_libraries(vextrel_boost_headers INTERFACE vextrel_linux_headers ws2_32 mswsock)
target_compile_options(vextrel_boost_headers INTERFACE
  "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include utility>")
target_compile_definitions(vextrel_boost_headers INTERFACE _WIN32_WINNT=0x0A00)
add_library(Boost::headers ALIAS vextrel_boost_headers)

# cpp-httplib's single header, header only.
add_library(vextrel_httplib INTERFACE)
target_include_directories(vextrel_httplib SYSTEM INTERFACE "${VEXTREL_WINDOWS_DEPS}/httplib")
target_link_libraries(vextrel_httplib INTERFACE ws2_32 crypt32)
target_compile_definitions(vextrel_httplib INTERFACE _WIN32_WINNT=0x0A00)
add_library(PkgConfig::HTTPLIB ALIAS vextrel_httplib)

enable_language(C)
# SQLite from its amalgamation, a static library. Its own code is not held to our warning
# rules.
add_library(vextrel_sqlite3 STATIC "${VEXTREL_WINDOWS_DEPS}/sqlite/sqlite3.c")
target_include_directories(vextrel_sqlite3 SYSTEM PUBLIC "${VEXTREL_WINDOWS_DEPS}/sqlite")
target_compile_definitions(vextrel_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_DQS=0)
target_compile_options(vextrel_sqlite3 PRIVATE -w)
add_library(PkgConfig::SQLITE3 ALIAS vextrel_sqlite3)

if(VEXTREL_TESTS)
  if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
    message(FATAL_ERROR "/usr/src/googletest is missing: run scripts/setup")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)
    # GoogleTest's own sources are not held to our warning rules. (Its CMake names them
    # GTest::gtest and so on itself.)
    target_compile_options(${t} PRIVATE -w)
  endforeach()
endif()
