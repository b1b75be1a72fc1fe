# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# The rotation tables' vector paths evaluate sin and cos with SLEEF, a private dependency of the library: no public
# header includes it, and a consumer of the shared library links nothing for it. Debian's libsleef-dev ships sleef.h
# and a pkg-config file but no CMake package, so the header and the library are looked up directly.
#
# Sets the option TESSAVO_WITH_SLEEF (AUTO by default: on when SLEEF is found for an x86-64 target, decided at every
# configure; without it the tables are the scalar loop, with the same bits), TESSAVO_SLEEF_INCLUDE_DIR,
# TESSAVO_SLEEF_LIBRARY, and TESSAVO_VECTOR_SOURCES, the sources of the vector paths (empty without SLEEF).
#
# tessavo_rotation_tables_options(TARGET) lets TARGET, which compiles the rotation tables' sources, use SLEEF privately
# (by path, not as an imported target, so that the export of the shared library does not name it), and puts on those
# sources, in the calling directory (source properties are per directory), the instruction set each vector source is
# compiled for and the definition TESSAVO_WITH_SLEEF that lets src/RotationTables.cc list the vector paths. Everything
# else stays baseline x86-64: the vector paths are chosen at run time.
include(${CMAKE_CURRENT_LIST_DIR}/TessavoAutoOption.cmake)

find_path(TESSAVO_SLEEF_INCLUDE_DIR sleef.h)
find_library(TESSAVO_SLEEF_LIBRARY sleef)

set(tessavoSleefFound OFF)
set(tessavoSleefNeeds "they need SLEEF, sleef.h and libsleef (Debian: libsleef-dev)")
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" OR NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(tessavoSleefNeeds "they are written for x86-64, not ${CMAKE_SYSTEM_PROCESSOR}")
elseif(TESSAVO_SLEEF_INCLUDE_DIR AND TESSAVO_SLEEF_LIBRARY)
  set(tessavoSleefFound ON)
endif()
tessavo_auto_option(TESSAVO_WITH_SLEEF "Vector paths for the rotation tables with SLEEF's sincos (needs SLEEF, x86-64)"
                    AUTO "${tessavoSleefFound}" "the rotation tables' vector paths (the scalar loop gives the same bits)"
                    "${tessavoSleefNeeds}")

if(TESSAVO_WITH_SLEEF)
  message(STATUS "Tessavo: rotation tables with SLEEF's vector sincos (${TESSAVO_SLEEF_LIBRARY})")
  cmake_path(SET tessavoSources NORMALIZE ${CMAKE_CURRENT_LIST_DIR}/../src)
  set(TESSAVO_VECTOR_SOURCES ${tessavoSources}/RotationTablesSse2.cc ${tessavoSources}/RotationTablesAvx2.cc)
else()
  if(tessavoSleefFound)
    message(STATUS "Tessavo: rotation tables by the scalar loop: TESSAVO_WITH_SLEEF is OFF")
  endif()
  set(TESSAVO_VECTOR_SOURCES "")
endif()

function(tessavo_rotation_tables_options target)
  if(TESSAVO_WITH_SLEEF)
    target_include_directories(${target} PRIVATE ${TESSAVO_SLEEF_INCLUDE_DIR})
    target_link_libraries(${target} PRIVATE ${TESSAVO_SLEEF_LIBRARY})
    cmake_path(SET sources NORMALIZE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src)
    set_property(SOURCE ${sources}/RotationTables.cc APPEND PROPERTY COMPILE_DEFINITIONS TESSAVO_WITH_SLEEF)
    # SSE2 is part of baseline x86-64; SLEEF's AVX2 functions also use FMA.
    set_property(SOURCE ${sources}/RotationTablesAvx2.cc APPEND PROPERTY COMPILE_OPTIONS -mavx2 -mfma)
  endif()
endfunction()
