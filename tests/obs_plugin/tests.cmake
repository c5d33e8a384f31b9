# The OBS plugin's logic against recorded event streams, and its controller against a
# stand-in Vextrel: a small program the tests copy into place as Vextrel (Vextrel.exe).
add_executable(obs_plugin_stand_in ${CMAKE_CURRENT_LIST_DIR}/stand_in/stand_in.cpp)
target_link_libraries(obs_plugin_stand_in PRIVATE vextrel_platform)
# A windowed program on Windows, as Vextrel.exe is (a console program would get a console
# host under Wine that holds its output files for a while after it ends).
set_target_properties(obs_plugin_stand_in PROPERTIES WIN32_EXECUTABLE ON)
vextrel_add_tests(obs_plugin_tests obs_plugin LIBS vextrel_obs_core)
add_dependencies(obs_plugin_tests obs_plugin_stand_in)
target_compile_definitions(obs_plugin_tests PRIVATE
  VEXTREL_OBS_STAND_IN="$<TARGET_FILE:obs_plugin_stand_in>")
