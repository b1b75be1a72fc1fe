// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

// The rotation tables as their formula defines them, to compare published tables with bit for bit.

#include "Numeric.h"

#include <cmath>
#include <vector>

namespace testing {

  struct Tables {
    std::vector<float> sine;
    std::vector<float> cosine;
  };

  /**
   * Element i at the phase ((i × phaseStep − angle) × π) ÷ 180, evaluated with separate sin and cos calls: cosine
   * float(scale × cos), sine float((sineFactor × scale) × sin).
   */
  inline Tables expectedTables(unsigned int tableLength, double phaseStep, double sineFactor, double scale,
                               double angle)
  {
    Tables t;
    const double k = sineFactor * scale;
    for(unsigned int i = 0; i < tableLength; ++i) {
      const double phase = (((double(i) * phaseStep) - angle) * 3.141592653589793) / 180.;
      t.sine.push_back(float(k * std::sin(phase)));
      t.cosine.push_back(float(scale * std::cos(phase)));
    }
    return t;
  }

  /** Same length and the same bits in every element (NaN equal to NaN). */
  inline bool sameTable(const std::vector<float>& actual, const std::vector<float>& expected)
  {
    if(actual.size() != expected.size()) {
      return false;
    }
    for(size_t i = 0; i < actual.size(); ++i) {
      if(!sameBits(actual[i], expected[i])) {
        return false;
      }
    }
    return true;
  }

} // namespace testing
