# The libraries of the Windows build. Debian has no mingw-w64 builds of them, but the
# header-only ones (nlohmann::json, CLI11, Boost.Beast and Asio, cpp-httplib) work from
# Debian's own headers. They are reached through a folder that holds only those headers,
# never through /usr/include itself, whose C library headers are Linux's. GoogleTest is
# built from Debian's source package (googletest). Everything else the program needs on
# Windows comes from the system (WinHTTP, BCrypt, the Credential Manager, the shell).

set(VEXTREL_LINUX_HEADERS "${CMAKE_BINARY_DIR}/linux-headers")
file(MAKE_DIRECTORY "${VEXTREL_LINUX_HEADERS}")
foreach(item nlohmann CLI boost httplib.h)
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

# cpp-httplib, header only, for the tests' loopback servers.
add_library(vextrel_httplib INTERFACE)
target_link_libraries(vextrel_httplib INTERFACE vextrel_linux_headers ws2_32)
target_compile_definitions(vextrel_httplib INTERFACE _WIN32_WINNT=0x0A00)
add_library(PkgConfig::HTTPLIB ALIAS vextrel_httplib)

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
