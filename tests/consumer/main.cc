// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include <llrf/Exception.h>
#include <llrf/Phase.h>

#include <iostream>

// Returns 0 only if 540 degrees wraps to exactly 180 and an llrf::logic_error thrown in this
// program is caught by its type.
int main()
{
  if(llrf::canonicalPhaseDefinition(540.0) != 180.0) {
    std::cerr << "canonicalPhaseDefinition(540) is not 180" << std::endl;
    return 1;
  }
  try {
    throw llrf::logic_error("consumer");
  } catch(const llrf::logic_error& e) {
    std::cout << "caught llrf::logic_error: " << e.what() << std::endl;
    return 0;
  }
  return 1;
}
