cmake_minimum_required(VERSION 3.25)
# Installs the component obs-plugin into PREFIX and checks OBS's plugin layout (cmake -P).
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --component obs-plugin
  --prefix "${PREFIX}" RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install --component obs-plugin failed")
endif()
file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
set(wanted obs-plugins/vextrel-obs/bin/64bit/vextrel-obs.dll
  obs-plugins/vextrel-obs/data/locale/en-US.ini)
if(NOT installed STREQUAL wanted)
  message(FATAL_ERROR "installed [${installed}], wanted [${wanted}]")
endif()
