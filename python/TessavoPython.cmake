# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# Finds what the Python bindings need: an interpreter that has numpy, its development files, and pybind11. Sets
# TESSAVO_PYTHON_FOUND, TESSAVO_PYTHON_MISSING (what they need, for the message when something is missing) and makes the targets of Python3
# and pybind11 visible in the including directory.
#
# The interpreter is Python3_EXECUTABLE when given; otherwise the first of /usr/bin/python3 (Debian's, for which
# python3-numpy and python3-pytest provide numpy and pytest) and the python3 on PATH that imports numpy. The choice is
# cached, so that the tests and the install use the same one.
if(NOT DEFINED Python3_EXECUTABLE)
  find_program(TESSAVO_PATH_PYTHON3 python3)
  foreach(candidate /usr/bin/python3 ${TESSAVO_PATH_PYTHON3})
    execute_process(COMMAND ${candidate} -c "import numpy" RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
    if(result EQUAL 0)
      set(Python3_EXECUTABLE ${candidate} CACHE FILEPATH "Python interpreter of the bindings and their tests")
      break()
    endif()
  endforeach()
endif()

set(TESSAVO_PYTHON_FOUND OFF)
if(DEFINED Python3_EXECUTABLE)
  find_package(Python3 3.7 QUIET COMPONENTS Interpreter Development.Module NumPy)
  if(Python3_FOUND)
    find_package(pybind11 2.6 CONFIG QUIET)
    set(TESSAVO_PYTHON_FOUND ${pybind11_FOUND})
  endif()
endif()
set(TESSAVO_PYTHON_MISSING "they need pybind11 and a python3 with numpy and its development files (Debian: \
pybind11-dev python3-numpy python3-dev), or -DPython3_EXECUTABLE=... naming one")
