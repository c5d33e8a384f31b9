# vextrel-obs.dll under Wine in a stand-in OBS: obs_host.exe loads the module as OBS does, with
# a stand-in obs.dll and obs-frontend-api.dll beside it (as OBS's own are beside obs64.exe).
# The stand-ins export the functions of plugins/obs/windows/obs.def and obs-frontend-api.def,
# the lists the module's import libraries come from, and record every call into a log file
# that the tests read. A stand-in Vextrel.exe (obs_plugin_stand_in) answers the module.
if(NOT TARGET vextrel-obs)
  return()
endif()
set(obs_host_dir "${CMAKE_CURRENT_BINARY_DIR}/obs_host")
add_library(obs_stand_in SHARED ${CMAKE_CURRENT_LIST_DIR}/host/obs.cpp "${VEXTREL_OBS_DEF}")
add_library(obs_frontend_stand_in SHARED ${CMAKE_CURRENT_LIST_DIR}/host/obs_frontend_api.cpp
  "${VEXTREL_OBS_FRONTEND_DEF}")
set_target_properties(obs_stand_in PROPERTIES OUTPUT_NAME obs)
set_target_properties(obs_frontend_stand_in PROPERTIES OUTPUT_NAME obs-frontend-api)
target_compile_definitions(obs_stand_in PRIVATE VEXTREL_STAND_IN_OBS)
target_compile_definitions(obs_frontend_stand_in PRIVATE VEXTREL_STAND_IN_FRONTEND)
target_link_libraries(obs_frontend_stand_in PRIVATE obs_stand_in)
add_executable(obs_host ${CMAKE_CURRENT_LIST_DIR}/host/loader.cpp)
set_target_properties(obs_host PROPERTIES WIN32_EXECUTABLE ON)
target_link_libraries(obs_host PRIVATE obs_stand_in obs_frontend_stand_in vextrel_platform
  user32)
foreach(t obs_stand_in obs_frontend_stand_in obs_host)
  set_target_properties(${t} PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY "${obs_host_dir}")
  target_link_libraries(${t} PRIVATE vextrel_obs_headers)
endforeach()

vextrel_add_tests(obs_plugin_win32_tests obs_plugin_win32 LIBS vextrel_platform vextrel_obs_headers
  LOCK wine_obs_host)
add_dependencies(obs_plugin_win32_tests obs_host vextrel-obs obs_plugin_stand_in)
target_compile_definitions(obs_plugin_win32_tests PRIVATE
  VEXTREL_OBS_HOST="$<TARGET_FILE:obs_host>"
  VEXTREL_OBS_MODULE="$<TARGET_FILE:vextrel-obs>"
  VEXTREL_OBS_STAND_IN="$<TARGET_FILE:obs_plugin_stand_in>"
  VEXTREL_OBS_STREAMS="${CMAKE_CURRENT_LIST_DIR}/../obs_plugin/streams")

# The module's import table (objdump -p): obs.dll and obs-frontend-api.dll with exactly the
# functions of their .def files, and otherwise system DLLs only (no mingw run-time, no Qt).
find_program(VEXTREL_OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)
add_test(NAME obs_plugin_win32.ImportTable
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${VEXTREL_OBJDUMP} -DMODULE=$<TARGET_FILE:vextrel-obs>
          -DOBS_DEF=${VEXTREL_OBS_DEF} -DFRONTEND_DEF=${VEXTREL_OBS_FRONTEND_DEF}
          -DMODULE_DEF=${PROJECT_SOURCE_DIR}/plugins/obs/windows/vextrel-obs.def
          -P ${CMAKE_CURRENT_LIST_DIR}/check_imports.cmake)
# cmake --install --component obs-plugin lays out OBS's plugin folder.
add_test(NAME obs_plugin_win32.InstallLayout
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
          -DPREFIX=${CMAKE_CURRENT_BINARY_DIR}/install-layout
          -P ${CMAKE_CURRENT_LIST_DIR}/check_install.cmake)
