# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# The library's numeric results are defined to the bit: no fused multiply-add contraction, no fast-math, and complex
# division with the full treatment of zeros, infinities and NaN, whatever flags the surrounding build passes.
#
# tessavo_exact_floating_point(SOURCE...) puts these options on the sources themselves, after any target or global
# flags, so that every target in the calling directory that compiles one of them gets them too.
set(TESSAVO_EXACT_FLOATING_POINT_OPTIONS
    -ffp-contract=off -fno-fast-math $<$<CXX_COMPILER_ID:GNU>:-fno-cx-limited-range>)

function(tessavo_exact_floating_point)
  set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS ${TESSAVO_EXACT_FLOATING_POINT_OPTIONS})
endfunction()
