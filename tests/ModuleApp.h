// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

// A test application holding any number of rotation parameter modules, added one by one before the test facility
// is built, so that a test can watch a single module constructor fail.

#include "llrf/RotationParameter.h"

#include <ChimeraTK/ApplicationCore/ApplicationCore.h>

#include <memory>
#include <string>
#include <vector>

namespace testing {

  /** The constructor arguments of one llrf::RotationParameter, apart from its owner and its empty description. */
  struct ModuleConfig {
    std::string name;
    unsigned int tableLength;
    double phaseStep;
    double sineFactor;
    bool useCommonCalibration;
  };

  /** Application owning the modules added to it; they are destroyed only after shutdown(). */
  struct ModuleApp : ChimeraTK::Application {
    ModuleApp() : Application("ReliabilityTest") {}
    ~ModuleApp() override { shutdown(); }

    /** Constructs a module owned by the application; exceptions of the constructor pass through. */
    llrf::RotationParameter& add(const ModuleConfig& c)
    {
      modules.push_back(std::make_unique<llrf::RotationParameter>(this, c.name, "", c.tableLength, c.phaseStep,
                                                                  c.sineFactor, c.useCommonCalibration));
      return *modules.back();
    }

    std::vector<std::unique_ptr<llrf::RotationParameter>> modules;
  };

} // namespace testing
