# What an install puts in place, and the Debian package made from it by
# CPack (cpack -G DEB in a configured build directory).

set(TRESYN_PACKAGE_MAINTAINER "The tresyn developers <tresyn@example.org>"
    CACHE STRING "Maintainer field of the Debian package: name and mail address")

set(TRESYN_DOC_DIR share/doc/tresyn)
set(TRESYN_DIST_DIR ${CMAKE_CURRENT_BINARY_DIR}/dist)
file(MAKE_DIRECTORY ${TRESYN_DIST_DIR})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS tresyn.1 LICENSE)

# Manual pages and changelogs are installed compressed, as Debian wants them:
# gzip -9 without the name and time of the input, so the bytes depend on the
# text alone. Done when the build directory is configured (again after the
# text changes), so an install needs nothing built but tresyn.
find_program(TRESYN_GZIP gzip REQUIRED)
function(gzip_file source target)
  execute_process(COMMAND ${TRESYN_GZIP} -9nc ${source} OUTPUT_FILE ${target} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip of ${source} failed")
  endif()
endfunction()

gzip_file(${CMAKE_CURRENT_SOURCE_DIR}/tresyn.1 ${TRESYN_DIST_DIR}/tresyn.1.gz)

# The copyright file in Debian's machine-readable form, made from LICENSE:
# its copyright line, and the licence text (Debian's name for it: Expat).
file(READ LICENSE license)
string(REGEX MATCH "\nCopyright \\(c\\) ([^\n]+)" found "${license}")
set(holder "${CMAKE_MATCH_1}")
string(FIND "${license}" "Permission is hereby granted" at)
if(NOT found OR at LESS 0)
  message(FATAL_ERROR "LICENSE is not the MIT licence with a \"Copyright (c) ...\" line; "
                      "dist/install.cmake can not make the package's copyright file from it")
endif()
string(SUBSTRING "${license}" ${at} -1 terms)
string(STRIP "${terms}" terms)
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " terms "${terms}")
file(WRITE ${TRESYN_DIST_DIR}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: tresyn\n"
     "\n"
     "Files: *\n"
     "Copyright: ${holder}\n"
     "License: Expat\n"
     " ${terms}\n")

# The package is native (its version has no Debian revision), so its
# changelog is changelog.gz. The date honours SOURCE_DATE_EPOCH.
string(TIMESTAMP stamp "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${TRESYN_DIST_DIR}/changelog
     "tresyn (${PROJECT_VERSION}) unstable; urgency=medium\n"
     "\n"
     "  * tresyn ${PROJECT_VERSION}, packaged from its sources by CPack.\n"
     "\n"
     " -- ${TRESYN_PACKAGE_MAINTAINER}  ${stamp}\n")
gzip_file(${TRESYN_DIST_DIR}/changelog ${TRESYN_DIST_DIR}/changelog.gz)

install(TARGETS tresyn RUNTIME DESTINATION bin)
# A stripped install (cmake --install --strip, the package) strips as
# Debian's dh_strip does: also the .comment and .note sections, which a
# plain strip leaves.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/tresyn\"
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR \"strip of bin/tresyn failed\")
    endif()
  endif()")
install(FILES ${TRESYN_DIST_DIR}/tresyn.1.gz DESTINATION share/man/man1)
install(FILES dist/tresyn.bash DESTINATION share/bash-completion/completions RENAME tresyn)
install(FILES README.md ${TRESYN_DIST_DIR}/copyright ${TRESYN_DIST_DIR}/changelog.gz
        DESTINATION ${TRESYN_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tresyn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TRESYN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "copy files and directory trees and keep the copy up to date")
# Lines of the extended description, each short enough for a terminal.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "tresyn copies files, and whole directory trees, into a destination directory"
       "and keeps an existing copy up to date: for each file it finds the copy"
       "missing, older, identical or inconsistent, asks where a decision is needed,"
       "and copies with the last-write time and the read-only state. A copy never"
       "writes into a destination in place, so an interrupted run leaves the old copy"
       "as it was. Paths are shown with drive letters and backslashes, as on the"
       "system tresyn was designed for.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The completion is loaded by bash-completion, which Debian's bash only
# suggests.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
include(CPack)
