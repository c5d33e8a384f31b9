# The tests that run under Wine. The test support here is the part that needs no POSIX call,
# with the Windows halves (*_win32.cpp) of the parts that do: the loopback HTTP servers (cpp-
# httplib), the stand-in clip and device services on them, unwritable paths, the headers the
# transport adds (WinHTTP) and the FFmpeg the tests run. Left out: the child-process runners
# (fork, pipes, process groups, network namespaces), the X display and desktop stack, the
# local clip service started as a program (support/local_service), the stand-in OBS and the
# real one.
set(VEXTREL_WIN_SUPPORT_SOURCES support/temp_dir.cpp support/raw_http_server.cpp
  support/ws_server.cpp support/media.cpp support/test_client.cpp support/wine.cpp
  support/wine_win32.cpp support/loopback_socket.cpp support/http_server.cpp
  support/http_server_win32.cpp support/clip_service.cpp support/device_service.cpp
  support/unwritable_win32.cpp support/tools_win32.cpp support/transport_headers_win32.cpp support/wait.cpp
  support/key_presses_win32.cpp)
add_library(vextrel_test_support STATIC ${VEXTREL_WIN_SUPPORT_SOURCES})
target_include_directories(vextrel_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vextrel_test_support PUBLIC vextrel_client PkgConfig::HTTPLIB GTest::gtest
  PRIVATE Boost::headers ws2_32 mswsock)
target_compile_definitions(vextrel_test_support PUBLIC
  VEXTREL_BINARY_DIR="${CMAKE_BINARY_DIR}" VEXTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# The FFmpeg and ffprobe the tests run: the ones built for Windows with its dependencies.
set_property(SOURCE support/tools_win32.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  VEXTREL_WINDOWS_FFMPEG_DIR="${VEXTREL_WINDOWS_FFMPEG_DIR}")

include(${CMAKE_CURRENT_SOURCE_DIR}/platform/helpers.cmake OPTIONAL)
vextrel_add_tests(platform_tests platform LIBS vextrel_client)

# vextrel_add_windows_tests(NAME DIR FILES... LIBS...): the named test files of DIR, those
# whose subject is the same on Windows and needs no POSIX-only test support.
function(vextrel_add_windows_tests name dir)
  cmake_parse_arguments(ARG "" "" "FILES;LIBS" ${ARGN})
  list(TRANSFORM ARG_FILES PREPEND ${dir}/)
  add_executable(${name} ${ARG_FILES})
  target_link_libraries(${name} PRIVATE vextrel_test_support ${ARG_LIBS} GTest::gmock_main)
  # The Windows FFmpeg's folder is on the search path of the tests, as the system's FFmpeg is
  # on Linux (Wine puts WINEPATH before the PATH of its registry; its drive Z: is the Unix
  # root).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "WINEPATH=Z:${VEXTREL_WINDOWS_FFMPEG_DIR}")
endfunction()

# The client's JSON output, names and folders, device record and WebSocket client; its
# requests, uploads, downloads and clip jobs against loopback HTTP servers and the stand-in
# clip service, with the Windows FFmpeg where a case needs a real one; the device link against
# the stand-in device service. Left out: browser (shell-script opener), ffmpeg (shell-script
# FFmpeg stand-ins that read /proc), hotkey_listener (X11 under Xvfb), and the jobs cases in
# jobs_posix_test.cpp (a shell-script FFmpeg, a raw clip that is a FIFO, a replay behind a
# symbolic link that loops, which Wine cannot make, and processes made with fork() that hold
# or race for the journal's flock() locks; platform_tests' journal_claim_win32_test.cpp has
# Windows's own cases of the journal between processes).
vextrel_add_windows_tests(common_tests common LIBS vextrel_client
  FILES json_out_test.cpp unicode_test.cpp paths_test.cpp paths_win32_test.cpp
  token_store_test.cpp token_store_win32_test.cpp websocket_test.cpp client_test.cpp
  service_test.cpp jobs_test.cpp link_client_test.cpp facecam_geometry_test.cpp
  facecam_rect_test.cpp facecam_jobs_test.cpp facecam_choice_test.cpp
  typed_setting_test.cpp)
target_compile_definitions(common_tests PRIVATE
  VEXTREL_EXPECTED_DEFAULT_API="${VEXTREL_DEFAULT_API}")
# The obs-websocket client against a loopback server, the settings file, OBS's files and
# autostart (the Run key); the headless commands in-process against the stand-in clip and
# device services, and Vextrel.exe itself for its usage errors; the linker against the device
# service. Left out: the capture engine (POSIX waits and child processes), the FFmpeg locator
# (shell scripts), and the headless commands' cases in the *_posix_test.cpp files: the program
# in a home under HOME and XDG_CONFIG_HOME (Windows keeps its folders in APPDATA and the
# known folders; tests/wine runs Vextrel.exe there), its FFmpeg's priority read from /proc by
# stand-in scripts, a desktop role that cannot start without a display (under Wine it can),
# and --process and --link as child processes on pipes, in mount namespaces with tmpfs.
vextrel_add_windows_tests(desktop_tests desktop LIBS vextrel_desktop Boost::headers
  FILES obsws_test.cpp settings_test.cpp settings_win32_test.cpp ini_file_test.cpp
  obs_folders_test.cpp obs_folders_win32_test.cpp obs_websocket_config_test.cpp
  obs_profile_test.cpp autostart_test.cpp autostart_win32_test.cpp cli_test.cpp
  cli_link_test.cpp cli_process_test.cpp linker_test.cpp facecam_scene_test.cpp
  cli_facecam_test.cpp)
# The headless command tests also run the program itself.
add_dependencies(desktop_tests Vextrel)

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

# The clip service: its store and device flow, its HTTP doors and limits over loopback, the
# formatter with the Windows FFmpeg for every layout and style (found through WINEPATH), and
# the program itself killed during an encode. Left out: the FFmpeg priority checks (shell-script
# stand-ins reading /proc), the program's signal and SIGKILL tests and the stand-ins that fail
# or note FFmpeg runs (shell scripts, flock), which service_program_win32_test.cpp covers
# for Windows where it can.
if(TARGET vextrel-service)
  vextrel_add_windows_tests(service_tests service LIBS vextrel_service_lib
    FILES device_flow_test.cpp service_test.cpp formatter_test.cpp facecam_test.cpp
    service_program_win32_test.cpp)
  add_dependencies(service_tests vextrel-service vextrel-servicew)
  target_compile_definitions(service_tests PRIVATE
    VEXTREL_SERVICE_EXE="$<TARGET_FILE:vextrel-service>"
    VEXTREL_SERVICEW_EXE="$<TARGET_FILE:vextrel-servicew>"
    VEXTREL_FFMPEG_DIR="${VEXTREL_WINDOWS_FFMPEG_DIR}")
  target_link_libraries(service_tests PRIVATE Boost::headers PkgConfig::SQLITE3)
endif()

# The OBS plugin (vextrel-obs.dll) in a stand-in OBS under Wine, its import table and its
# install layout.
include(${CMAKE_CURRENT_SOURCE_DIR}/obs_plugin_win32/tests.cmake)
