// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include <llrf/Exception.h>
#include <llrf/MultiFlattopLimits.h>
#include <llrf/Phase.h>

#include <iostream>
#include <string>
#include <tuple>

// Checks the phase wrapping and the radius check of the library from a separate program, returning
// 0 only if the exception arrives with the exact expected message.
int main()
{
  // One full turn is removed: 540 - 360 = 180, which stays +180 rather than becoming -180.
  if(llrf::canonicalPhaseDefinition(540.0) != 180.0) {
    std::cerr << "canonicalPhaseDefinition(540) is not 180" << std::endl;
    return 1;
  }
  // Thrown inside the shared library, caught here by type.
  try {
    std::ignore = llrf::MultiFlattopLimits{0.0}.computeTransitionTime({1, 0}, {1, 90});
  } catch(const llrf::logic_error& e) {
    if(std::string(e.what()) != "MultiFlattop parameters out of range: 'radius' must be larger than 0") {
      std::cerr << "unexpected message: " << e.what() << std::endl;
      return 1;
    }
    std::cout << "caught llrf::logic_error: " << e.what() << std::endl;
    return 0;
  }
  std::cerr << "a radius of 0 did not throw" << std::endl;
  return 1;
}
