# The Windows layout that `cmake --install build-windows --prefix DIR` makes, and that the
# installer installs:
#   DIR/bin/                      Vextrel.exe, vextrel-service.exe, vextrel-servicew.exe,
#                                 vextrel-meld.exe
#   DIR/share/vextrel/ffmpeg/     ffmpeg.exe and ffprobe.exe, where Vextrel.exe looks for them
#                                 (the packaged application's resource folder)
#   DIR/share/vextrel/licenses/   the licence texts of what the programs contain, and
#                                 SOURCES.txt: the Debian source packages they were built from
# The programs install with their own targets; this adds what scripts/windows-deps built.
include(GNUInstallDirs)
set(VEXTREL_WINDOWS_RESOURCES "${CMAKE_INSTALL_DATADIR}/vextrel")
install(PROGRAMS "${VEXTREL_WINDOWS_FFMPEG_DIR}/ffmpeg.exe" "${VEXTREL_WINDOWS_FFMPEG_DIR}/ffprobe.exe"
  DESTINATION "${VEXTREL_WINDOWS_RESOURCES}/ffmpeg" COMPONENT desktop)
install(DIRECTORY "${VEXTREL_WINDOWS_DEPS}/licenses/" DESTINATION "${VEXTREL_WINDOWS_RESOURCES}/licenses"
  COMPONENT desktop)
install(FILES "${VEXTREL_WINDOWS_DEPS}/SOURCES.txt" DESTINATION "${VEXTREL_WINDOWS_RESOURCES}/licenses"
  COMPONENT desktop)
