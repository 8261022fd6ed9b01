# The AppDir component: what `cmake --install BUILD --prefix APPDIR
# --component appdir --strip` lays out, and scripts/appdir.sh completes with
# the installed manifest and the libraries beyond the base set.
#
#   usr/bin/lumivale    RUNPATH $ORIGIN/lib (a Flutter bundle's own lib/
#                       beside the executable) and $ORIGIN/../lib
#   usr/bin/UpdateNix   whichever target bears that name; RUNPATH $ORIGIN/../lib
#   usr/lib/libquaystep_flutter.so  RUNPATH $ORIGIN
#   lumivale.desktop, lumivale.svg  what AppImage tools look for at the top
#
# The install replaces the build tree's RUNPATH in place, so each file is
# linked with one (BUILD_RPATH "$ORIGIN", harmless in the build tree) even
# where it needs no library of the build tree; CMake pads it to fit.
set(appdir_programs)
if(TARGET lumivale)
  set_target_properties(lumivale PROPERTIES BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN/lib:$ORIGIN/../lib")
  list(APPEND appdir_programs lumivale)
endif()
if(TARGET UpdateNix)
  set_target_properties(UpdateNix PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN/../lib")
  list(APPEND appdir_programs UpdateNix)
endif()
set_target_properties(quaystep_flutter PROPERTIES BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")

install(TARGETS ${appdir_programs} RUNTIME DESTINATION usr/bin COMPONENT appdir)
install(TARGETS quaystep_flutter LIBRARY DESTINATION usr/lib COMPONENT appdir)
install(FILES ${CMAKE_SOURCE_DIR}/shell/lumivale.desktop ${CMAKE_SOURCE_DIR}/shell/lumivale.svg
  DESTINATION . COMPONENT appdir)
