# vextrel-obs.dll, the plugin for OBS Studio on Windows (included from ../CMakeLists.txt).
#
# Built against libobs-dev's headers (Debian's, the same API as OBS's Windows build), reached
# through a folder that holds only them and SIMDe (which libobs's headers use outside MSVC),
# never through /usr/include itself. The module calls OBS's C API only: its import libraries
# for obs.dll and obs-frontend-api.dll are made by dlltool from obs.def and
# obs-frontend-api.def, which list exactly the functions it calls. Its exports are those of
# vextrel-obs.def. The GCC run-time is linked in statically (the build's link options); no Qt.
foreach(item /usr/include/obs/obs-module.h /usr/include/obs/obs-frontend-api.h
             /usr/include/simde/x86/sse2.h)
  if(NOT EXISTS "${item}")
    message(FATAL_ERROR "${item} is missing: run scripts/setup (libobs-dev, libsimde-dev)")
  endif()
endforeach()
set(VEXTREL_OBS_HEADERS "${CMAKE_BINARY_DIR}/obs-headers")
file(MAKE_DIRECTORY "${VEXTREL_OBS_HEADERS}")
file(CREATE_LINK /usr/include/obs "${VEXTREL_OBS_HEADERS}/obs" SYMBOLIC)
file(CREATE_LINK /usr/include/simde "${VEXTREL_OBS_HEADERS}/simde" SYMBOLIC)
add_library(vextrel_obs_headers INTERFACE)
target_include_directories(vextrel_obs_headers SYSTEM INTERFACE "${VEXTREL_OBS_HEADERS}/obs"
  "${VEXTREL_OBS_HEADERS}")

find_program(VEXTREL_DLLTOOL NAMES x86_64-w64-mingw32-dlltool REQUIRED)
set(VEXTREL_OBS_IMPORT_LIBS "")
foreach(dll obs obs-frontend-api)
  set(def "${CMAKE_CURRENT_SOURCE_DIR}/windows/${dll}.def")
  set(lib "${CMAKE_CURRENT_BINARY_DIR}/lib${dll}.dll.a")
  add_custom_command(OUTPUT "${lib}"
    COMMAND ${VEXTREL_DLLTOOL} --input-def "${def}" --dllname ${dll}.dll
            --output-lib "${lib}"
    DEPENDS "${def}" COMMENT "Import library for ${dll}.dll")
  list(APPEND VEXTREL_OBS_IMPORT_LIBS "${lib}")
endforeach()
add_custom_target(vextrel_obs_import_libs DEPENDS ${VEXTREL_OBS_IMPORT_LIBS})
# The lists themselves, for the tests (the stand-in DLLs export them; the import check
# compares the module's import table with them).
set(VEXTREL_OBS_DEF "${CMAKE_CURRENT_SOURCE_DIR}/windows/obs.def" CACHE INTERNAL "")
set(VEXTREL_OBS_FRONTEND_DEF "${CMAKE_CURRENT_SOURCE_DIR}/windows/obs-frontend-api.def"
  CACHE INTERNAL "")

add_library(vextrel-obs MODULE module/plugin.cpp module/dialog_win32.cpp
  windows/vextrel-obs.def ${VEXTREL_OBS_CORE_SOURCES} ${VEXTREL_OBS_FACECAM_SOURCES}
  ${VEXTREL_OBS_PLATFORM_SOURCES}
  ${PROJECT_SOURCE_DIR}/platform/win32/opener.cpp ${PROJECT_SOURCE_DIR}/platform/common/web_url.cpp)
set_target_properties(vextrel-obs PROPERTIES PREFIX "" SUFFIX ".dll")
add_dependencies(vextrel-obs vextrel_obs_import_libs)
target_include_directories(vextrel-obs PRIVATE core module ${PROJECT_SOURCE_DIR}/platform
  ${PROJECT_SOURCE_DIR}/plugins/common)
# The prefix where the plugin looks for Vextrel.exe (see find_program in vextrel_obs/setup.h):
# the per-user install folder, %LOCALAPPDATA%\Programs\Vextrel.
target_compile_definitions(vextrel-obs PRIVATE
  "VEXTREL_OBS_INSTALL_PREFIX=\"%LOCALAPPDATA%/Programs/Vextrel\"")
target_link_libraries(vextrel-obs PRIVATE vextrel_obs_headers ${VEXTREL_OBS_IMPORT_LIBS}
  nlohmann_json::nlohmann_json Threads::Threads user32 shell32 ole32 ntdll)
set_property(TARGET vextrel-obs APPEND PROPERTY LINK_DEPENDS ${VEXTREL_OBS_IMPORT_LIBS})
# The data folder sits next to the module in the build tree too.
add_custom_command(TARGET vextrel-obs POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_CURRENT_SOURCE_DIR}/data
          ${CMAKE_CURRENT_BINARY_DIR}/data)

# cmake --install build-windows --component obs-plugin --prefix DIR
#   DIR/obs-plugins/vextrel-obs/bin/64bit/vextrel-obs.dll and DIR/obs-plugins/vextrel-obs/data/:
#   an installer copies DIR/obs-plugins/vextrel-obs to %ProgramData%\obs-studio\plugins\,
#   where OBS 28 and later load plugins for every user. Vextrel.exe itself comes with the
#   component "desktop" (DIR/bin), installed per user under %LOCALAPPDATA%\Programs\Vextrel.
install(TARGETS vextrel-obs
  LIBRARY DESTINATION obs-plugins/vextrel-obs/bin/64bit COMPONENT obs-plugin
  RUNTIME DESTINATION obs-plugins/vextrel-obs/bin/64bit COMPONENT obs-plugin)
install(DIRECTORY data/ DESTINATION obs-plugins/vextrel-obs/data COMPONENT obs-plugin)
