# The installed layout, the man pages and the Debian package.
#
#   bin/                               trksetup, trkdump, mkimage
#   lib/trksetup/trksetup-desktop.so   the desktop windows (trksetup looks in
#                                      ../lib/trksetup/ beside its own bin/)
#   share/trksetup/dist/               the distribution files (../share/trksetup/dist)
#   share/man/man1/                    trksetup.1, trkdump.1, mkimage.1
#   share/bash-completion/completions/ trksetup, trkdump, mkimage
#
# The programs find their module and distribution relative to their own path, so the
# paths are fixed (no lib/<multiarch>), and an installed tree runs from any prefix.

# Installing (cmake --install, cpack) takes what the build made and builds nothing, so a
# package made while a build is in use (the package test) leaves the build alone.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
install(TARGETS trksetup trkdump mkimage RUNTIME DESTINATION bin)
if(TARGET trk_desktop_module)
  install(TARGETS trk_desktop_module LIBRARY DESTINATION lib/trksetup)
endif()
install(FILES ${TRK_DIST_FILES} DESTINATION share/trksetup/dist)
foreach(tool trksetup trkdump mkimage)
  install(FILES ${CMAKE_SOURCE_DIR}/tools/completion/trk-completion.bash
    DESTINATION share/bash-completion/completions RENAME ${tool})
endforeach()

# The man pages are made from each program's own --help and --version by help2man, with
# docs/man/<program>.h2m for what --help does not say; without help2man there are none.
find_program(TRK_HELP2MAN help2man)
set(TRK_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(TRK_MAN_PAGES)
if(TRK_HELP2MAN)
  foreach(tool trksetup trkdump mkimage)
    set(page ${TRK_MAN_DIR}/${tool}.1)
    add_custom_command(
      OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${TRK_MAN_DIR}
      COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
              ${TRK_HELP2MAN} --no-info --section 1
              --include ${CMAKE_SOURCE_DIR}/docs/man/${tool}.h2m
              --output ${page} $<TARGET_FILE:${tool}>
      DEPENDS ${tool} ${CMAKE_SOURCE_DIR}/docs/man/${tool}.h2m
      COMMENT "Writing the man page ${tool}.1"
      VERBATIM)
    list(APPEND TRK_MAN_PAGES ${page})
  endforeach()
  add_custom_target(trk_man ALL DEPENDS ${TRK_MAN_PAGES})
  install(FILES ${TRK_MAN_PAGES} DESTINATION share/man/man1)
else()
  message(STATUS "help2man not found: no man pages")
endif()

# cpack -G DEB: the package's Depends are the shared libraries the programs and the
# module link (dpkg-shlibdeps) and the tools the programs run.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trksetup)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "TRKSETUP developers <trksetup@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "setup of the Trosk Manager shell for Windows 3.x installations in host folders and images")
set(CPACK_DEBIAN_PACKAGE_SECTION otherosfs)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# mtools reads and writes disk images; dosfstools gives mkimage its mkfs.fat and the
# check an image passes after a commit.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "mtools, dosfstools")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qemu-utils")
set(CPACK_STRIP_FILES ON)
include(CPack)
