// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <ChimeraTK/ApplicationCore/ApplicationCore.h>
#include <ChimeraTK/ApplicationCore/EventMessageAggregator.h>
#include <ChimeraTK/ApplicationCore/FanIn.h>
#include <ChimeraTK/ApplicationCore/UserInputValidator.h>

#include <string>

namespace llrf {

  /**
   * Application module that publishes a rotation as a cosine table (real part) and a sine table (imaginary part).
   *
   * The combined scale is the product of the input "scale" and, with common calibration, the shared input
   * "/Configuration/CommonCalibration/scale"; the combined angle (degrees, in (-180, 180]) is the canonicalised sum of
   * "angle" and, with common calibration, "/Configuration/CommonCalibration/angle". For i = 0 … tableLength − 1, with
   * φ = (i × phaseStep − angle) × π / 180:
   *   cosineTable[i] = float(scale × cos φ),  sineTable[i] = float((sineFactor × scale) × sin φ).
   * Both tables are published at start and after every input update, "sineTable" first; llrf::computeRotationTables()
   * computes them.
   *
   * Every scale input must be strictly positive. A rejected value is replaced by the last accepted one (1.0 before
   * any), written back to its sender, and "Scaling must be a positive number." is published on "errorMessage". The
   * message is not cleared when later values are accepted. "scale/total" only ever shows accepted combinations.
   *
   * A tableLength of 0 cannot be connected by the framework: initialisation throws ChimeraTK::logic_error.
   */
  class RotationParameter : public ChimeraTK::ApplicationModule {
   public:
    /**
     * Creates the module with its process variables below `name`. Throws ChimeraTK::logic_error for an illegal name
     * or a null owner.
     *
     * \param owner the application or module group that owns the module; it must outlive the module
     * \param name the module's name in the process-variable tree
     * \param description prefixes the descriptions of the module's variables
     * \param tableLength number of elements of each table
     * \param phaseStep phase advance from one element to the next, in degrees
     * \param sineFactor extra factor of the sine table only
     * \param useCommonCalibration whether the shared inputs under "/Configuration/CommonCalibration" take part
     */
    RotationParameter(ChimeraTK::ModuleGroup* owner, const std::string& name, const std::string& description,
                      unsigned int tableLength, double phaseStep, double sineFactor, bool useCommonCalibration);

    /** Registers the scale checks with the validator and publishes the first "errorMessage". */
    void prepare() override;

    /** Validates, computes and writes both tables, then waits for the next input update; left only by exceptions. */
    void mainLoop() override;

    const unsigned int tableLength; ///< number of elements of each table
    const double phaseStep;         ///< phase advance from one element to the next, in degrees
    const double sineFactor;        ///< extra factor of the sine table only

    ChimeraTK::FanIn<ChimeraTK::ScalarPushInputWB<double>> scale; ///< combined scale, published as "scale/total"
    ChimeraTK::FanIn<ChimeraTK::ScalarPushInput<double>> angle;   ///< combined angle in degrees, "angle/total"
    ChimeraTK::ArrayOutput<float> sineTable;                      ///< imaginary part, "sineTable", tableLength elements
    ChimeraTK::ArrayOutput<float> cosineTable;                    ///< real part, "cosineTable", tableLength elements
    ChimeraTK::AggregatableMessage errorMessage;                  ///< the last rejection's message, "errorMessage"

   private:
    // A member, so that its checks are registered in prepare(), before the framework's initial reads: only then does
    // the fan-in publish a validated start-up value and does the validator tag the scale inputs.
    ChimeraTK::UserInputValidator _validator;
  };

} // namespace llrf
