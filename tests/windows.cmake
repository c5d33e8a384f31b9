# The tests that run under Wine. The test support here is the part that needs no POSIX call.
set(VEXTREL_WIN_SUPPORT_SOURCES support/temp_dir.cpp support/raw_http_server.cpp
  support/ws_server.cpp support/media.cpp support/test_client.cpp support/wine.cpp)
add_library(vextrel_test_support STATIC ${VEXTREL_WIN_SUPPORT_SOURCES})
target_include_directories(vextrel_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vextrel_test_support PUBLIC vextrel_client GTest::gtest
  PRIVATE Boost::headers)
target_compile_definitions(vextrel_test_support PUBLIC
  VEXTREL_BINARY_DIR="${CMAKE_BINARY_DIR}" VEXTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

include(${CMAKE_CURRENT_SOURCE_DIR}/platform/helpers.cmake OPTIONAL)
vextrel_add_tests(platform_tests platform LIBS vextrel_client)

# vextrel_add_windows_tests(NAME DIR FILES... LIBS...): the named test files of DIR, those
# whose subject is the same on Windows and needs no POSIX-only test support.
function(vextrel_add_windows_tests name dir)
  cmake_parse_arguments(ARG "" "" "FILES;LIBS" ${ARGN})
  list(TRANSFORM ARG_FILES PREPEND ${dir}/)
  add_executable(${name} ${ARG_FILES})
  target_link_libraries(${name} PRIVATE vextrel_test_support ${ARG_LIBS} GTest::gmock_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120)
endfunction()

# The client's JSON output, names and folders, device record and WebSocket client. Left out:
# browser (shell-script opener), client/jobs/transfer (httplib servers, the fake clip service,
# POSIX file locks), ffmpeg (shell-script FFmpeg), hotkey_listener (X11 under Xvfb),
# link_client (the device service over httplib).
vextrel_add_windows_tests(common_tests common LIBS vextrel_client
  FILES json_out_test.cpp unicode_test.cpp paths_test.cpp paths_win32_test.cpp
  token_store_test.cpp token_store_win32_test.cpp websocket_test.cpp)
# The obs-websocket client against a loopback server, the settings file, OBS's files and
# autostart (the Run key). Left out: the headless commands and the capture engine (httplib
# servers, the fake clip service, FFmpeg, POSIX waits), the FFmpeg locator (shell scripts),
# the linker (the device service over httplib).
vextrel_add_windows_tests(desktop_tests desktop LIBS vextrel_desktop Boost::headers
  FILES obsws_test.cpp settings_test.cpp settings_win32_test.cpp obsconfig_test.cpp
  obsconfig_win32_test.cpp autostart_test.cpp autostart_win32_test.cpp)

# The Meld folder pickup on real folders with the system's change notices. Left out: the
# helper and the Meld channel (httplib servers, the X11 hotkey, the Qt stand-in), the folder
# listing and its RescanGate (POSIX user ids, symbolic links).
if(TARGET vextrel_meld)
  vextrel_add_windows_tests(meld_tests meld LIBS vextrel_meld FILES pickup_test.cpp)
endif()

# The OBS plugin's Qt-free core against recorded event streams, and its controller running a
# stand-in Vextrel.exe as real child processes, as on Linux.
include(${CMAKE_CURRENT_SOURCE_DIR}/obs_plugin/tests.cmake)

# The tray program itself under Wine: its icon, a notification, the single-instance lock and
# Vextrel --clip. Wine needs an X display (Xvfb) for the shell's notification area. The cases
# share the Wine session (the tray's lock, its channel, the default hotkey, the shell's
# broadcasts), so they run one at a time.
vextrel_add_tests(tray_win32_tests tray_win32 LIBS vextrel_client vextrel_app
  LOCK wine_tray_session)
if(TARGET tray_win32_tests)
  add_dependencies(tray_win32_tests Vextrel)
  target_link_libraries(tray_win32_tests PRIVATE shell32 user32)
endif()

# The OBS plugin (vextrel-obs.dll) in a stand-in OBS under Wine, its import table and its
# install layout.
include(${CMAKE_CURRENT_SOURCE_DIR}/obs_plugin_win32/tests.cmake)
