# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# Installed binaries find the project's libraries relative to themselves, and libraries from outside the project (a
# framework installed outside the default linker path) at the directory they were linked from: an install to any
# prefix, also one moved afterwards, runs without LD_LIBRARY_PATH. The build tree keeps CMake's build RPATHs.
#
# tessavo_install_rpath(TARGET INSTALL_DIR): TARGET is installed into INSTALL_DIR, relative to the prefix.
function(tessavo_install_rpath target installDir)
  file(RELATIVE_PATH toLibraries /${installDir} /${CMAKE_INSTALL_LIBDIR})
  string(REGEX REPLACE "/$" "" toLibraries "${toLibraries}")
  if(toLibraries STREQUAL "")
    set(rpath "$ORIGIN")
  else()
    set(rpath "$ORIGIN/${toLibraries}")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}" INSTALL_RPATH_USE_LINK_PATH TRUE)
endfunction()
