# The tests that run under Wine. The test support here is the part that needs no POSIX call.
set(VEXTREL_WIN_SUPPORT_SOURCES support/temp_dir.cpp support/raw_http_server.cpp)
add_library(vextrel_test_support STATIC ${VEXTREL_WIN_SUPPORT_SOURCES})
target_include_directories(vextrel_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vextrel_test_support PUBLIC vextrel_client PkgConfig::HTTPLIB GTest::gtest
  PRIVATE Boost::headers)
target_compile_definitions(vextrel_test_support PUBLIC
  VEXTREL_BINARY_DIR="${CMAKE_BINARY_DIR}" VEXTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

include(${CMAKE_CURRENT_SOURCE_DIR}/platform/helpers.cmake OPTIONAL)
vextrel_add_tests(platform_tests platform LIBS vextrel_client)

# The tray program itself under Wine: its icon, a notification and the single-instance lock.
# Wine needs an X display (Xvfb) for the shell's notification area.
vextrel_add_tests(tray_win32_tests tray_win32 LIBS vextrel_client)
if(TARGET tray_win32_tests)
  add_dependencies(tray_win32_tests Vextrel)
  target_link_libraries(tray_win32_tests PRIVATE shell32 user32)
endif()
