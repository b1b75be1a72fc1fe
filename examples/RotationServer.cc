// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// An example server: the probe signals of two cavities are rotated and scaled by their own calibration, and both share
// a common calibration (for example that of the reference line), which the operator sets once under
// /Configuration/CommonCalibration. Each module publishes its cosine and sine tables for the firmware.
//
// This file is the whole server. Linked with Tessavo and with a ChimeraTK control-system adapter, which provides
// main(), it becomes an executable: the adapter finds the one global application instance below, connects every
// process variable to its control system, and runs the application until it is stopped. The project's build only
// compiles this file, so it has no main() of its own and nothing is run.

#include "llrf/RotationParameter.h"

#include <ChimeraTK/ApplicationCore/ApplicationCore.h>

namespace {

  // One table entry per sample of the detector's intermediate frequency: 16 samples in one period of 360 degrees.
  constexpr unsigned int samplesPerTable = 16;
  constexpr double phaseStep = 360.0 / samplesPerTable;
  constexpr double sineFactor = 1.0;

  struct RotationServer : ChimeraTK::Application {
    RotationServer()
        : Application("rotationServer"),
          cavity1(this, "cavity1", "Probe rotation of cavity 1", samplesPerTable, phaseStep, sineFactor, true),
          cavity2(this, "cavity2", "Probe rotation of cavity 2", samplesPerTable, phaseStep, sineFactor, true)
    {
    }
    // Stops the module threads before the modules are destroyed, as every application must.
    ~RotationServer() override { shutdown(); }

    // Both use the common calibration (the last argument).
    llrf::RotationParameter cavity1;
    llrf::RotationParameter cavity2;
  };

  RotationServer theServer;

} // namespace
