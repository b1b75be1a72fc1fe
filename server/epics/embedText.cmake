# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# cmake -DINPUT=FILE -DOUTPUT=SOURCE -DSYMBOL=NAME -P embedText.cmake: a C++ source that defines the text of FILE as
# `const char NAME[]`.
file(READ ${INPUT} text)
string(FIND "${text}" ")tessavo\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the end of the raw string that would hold it")
endif()
file(WRITE ${OUTPUT} "// Made by embedText.cmake from ${INPUT}.\nextern const char ${SYMBOL}[] = R\"tessavo(${text})tessavo\";\n")
