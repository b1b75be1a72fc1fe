# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# tessavo_auto_option(NAME DOC DEFAULT FOUND PART NEEDS) declares the cache option NAME with the values AUTO, ON and
# OFF (DEFAULT when it is not set yet) and sets a variable NAME, which hides the cache entry from here on, to ON or OFF:
#   AUTO: ON when FOUND is true. It is decided anew at every configure, so that a dependency installed after the first
#         configure of a build tree is used by the next one. When PART is left out, configure says so and what it NEEDS.
#   ON:   ON; a configure error when FOUND is false.
#   OFF:  OFF.
include_guard(GLOBAL)

function(tessavo_auto_option name doc default found part needs)
  set(${name} ${default} CACHE STRING "${doc}: AUTO (when what it needs is found), ON or OFF")
  set_property(CACHE ${name} PROPERTY STRINGS AUTO ON OFF)
  string(TOUPPER "$CACHE{${name}}" choice)
  if(choice STREQUAL "AUTO")
    set(enabled ${found})
    if(NOT found)
      message(STATUS "Tessavo: skipping ${part}: ${needs}")
    endif()
  elseif(choice)
    if(NOT found)
      message(FATAL_ERROR "Tessavo: ${name} is ON, but ${part} cannot be built: ${needs}")
    endif()
    set(enabled ON)
  else()
    set(enabled OFF)
  endif()
  if(enabled)
    set(${name} ON PARENT_SCOPE)
  else()
    set(${name} OFF PARENT_SCOPE)
  endif()
endfunction()
