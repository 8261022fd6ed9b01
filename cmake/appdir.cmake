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
# These files need no shared library of the build tree, so they are linked
# with their installed RUNPATH from the start (harmless in the build tree),
# rather than have the install rewrite a padded one. lumivale linked against
# a real engine's library keeps the build tree's way to it until installed.
set(appdir_programs)
if(TARGET lumivale)
  set_target_properties(lumivale PROPERTIES INSTALL_RPATH "$ORIGIN/lib:$ORIGIN/../lib")
  if(NOT LUMIVALE_FLUTTER_BUNDLE)
    set_target_properties(lumivale PROPERTIES BUILD_WITH_INSTALL_RPATH ON)
  endif()
  list(APPEND appdir_programs lumivale)
endif()
if(TARGET UpdateNix)
  set_target_properties(UpdateNix PROPERTIES INSTALL_RPATH "$ORIGIN/../lib"
    BUILD_WITH_INSTALL_RPATH ON)
  list(APPEND appdir_programs UpdateNix)
endif()
set_target_properties(quaystep_flutter PROPERTIES INSTALL_RPATH "$ORIGIN"
  BUILD_WITH_INSTALL_RPATH ON)

install(TARGETS ${appdir_programs} RUNTIME DESTINATION usr/bin COMPONENT appdir)
install(TARGETS quaystep_flutter LIBRARY DESTINATION usr/lib COMPONENT appdir)
install(FILES ${CMAKE_SOURCE_DIR}/shell/lumivale.desktop ${CMAKE_SOURCE_DIR}/shell/lumivale.svg
  DESTINATION . COMPONENT appdir)
