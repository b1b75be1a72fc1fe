// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <ChimeraTK/ApplicationCore/ApplicationCore.h>
#include <ChimeraTK/ApplicationCore/EventMessageAggregator.h>
#include <ChimeraTK/ApplicationCore/FanIn.h>
#include <ChimeraTK/ApplicationCore/UserInputValidator.h>

#include <string>
#include <vector>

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
   * Every scale input must be a finite number greater than 0, and every angle input a finite number. A rejected value
   * is replaced by the last accepted one (1.0 for a scale, 0.0 for an angle, before any), and a message is published on
   * "errorMessage": "Scaling must be a positive number." or "Rotation angle must be a finite number.". Where each input
   * is accepted but their combination is not, the input that changed last is rejected the same way: a combined scale
   * that is not a finite positive number, or one whose tables are not finite floats (the combined scale, or it times
   * sineFactor, beyond the float range), gives "Combined scaling is out of range."; a sum of the angles that is not
   * finite "Combined rotation angle is out of range.". A rejected scale is written back to its sender; the angle
   * inputs have no write-back, so the sender keeps showing the value that was refused. The message is not cleared when
   * later values are accepted. "scale/total", "angle/total" and the tables only ever show accepted combinations.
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
    /** Whether both tables of a combined scale are finite floats. */
    [[nodiscard]] bool tablesHold(double totalScale) const;

    // A member, so that its checks are registered in prepare(), before the framework's initial reads: only then does
    // the fan-in publish a validated start-up value and does the validator tag the scale inputs.
    ChimeraTK::UserInputValidator _validator;
    double _scaleInForce{1.0};                ///< the last combined scale that the tables could hold
    std::vector<double> _refusedCommonScales; ///< shared scales rejected since one was last used
    bool _commonScaleUnused{false};           ///< a shared scale was accepted but not used in this pass
  };

} // namespace llrf
