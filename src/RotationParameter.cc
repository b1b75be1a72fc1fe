// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "llrf/RotationParameter.h"

#include "llrf/Phase.h"
#include "llrf/RotationTables.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace llrf {

  namespace {

    constexpr auto scaleMessage = "Scaling must be a positive number.";
    constexpr auto angleMessage = "Rotation angle must be a finite number.";
    constexpr auto combinedScaleMessage = "Combined scaling is out of range.";
    constexpr auto combinedAngleMessage = "Combined rotation angle is out of range.";

    const std::string commonScale = "/Configuration/CommonCalibration/scale";
    const std::string commonAngle = "/Configuration/CommonCalibration/angle";

    /** The magnitudes from which on a double rounds to an infinite float: halfway between the largest float and 2^128.
     */
    constexpr double floatOverflow = 0x1.ffffffp127;

    bool validScale(double value)
    {
      return std::isfinite(value) && value > 0.0;
    }

    constexpr auto angleSum = [](ChimeraTK::TransferElementID, const auto& inputs) {
      double sum = 0.0;
      for(const auto& [id, input] : inputs) {
        sum += static_cast<const double&>(input);
      }
      return canonicalPhaseDefinition(sum);
    };

  } // namespace

  RotationParameter::RotationParameter(ChimeraTK::ModuleGroup* owner, const std::string& name,
                                       const std::string& description, unsigned int length, double step, double factor,
                                       bool useCommonCalibration)
      : ChimeraTK::ApplicationModule(owner, name, description, {}), tableLength(length), phaseStep(step),
        sineFactor(factor), sineTable(this, "sineTable", "", length, "Imaginary part / sine table", {}),
        cosineTable(this, "cosineTable", "", length, "Real part / cosine table", {}),
        errorMessage(this, "errorMessage", "", "Inform about out-of-range scalings", {})
  {
    // The fan-ins must be complete before the framework connects anything, so they are assigned here. The combination
    // functions visit the inputs in the fan-in's order; there may be more than the named ones. A combined scale that
    // the tables cannot hold is not used: the last one that they could stays in force.
    auto scaleProduct = [this](ChimeraTK::TransferElementID, const auto& inputs) {
      double product = 1.0;
      for(const auto& [id, input] : inputs) {
        product *= static_cast<const double&>(input);
      }
      if(tablesHold(product)) {
        _scaleInForce = product;
      }
      return _scaleInForce;
    };
    auto makeScale = [this, scaleProduct](std::initializer_list<std::string> inputNames) {
      return ChimeraTK::FanIn<ChimeraTK::ScalarPushInputWB<double>>(this, "scale/total", inputNames, "",
                                                                    " Scaling factor ", scaleProduct, {});
    };
    auto makeAngle = [this](std::initializer_list<std::string> inputNames) {
      return ChimeraTK::FanIn<ChimeraTK::ScalarPushInput<double>>(this, "angle/total", inputNames, "deg",
                                                                  "Rotation angle", angleSum, {});
    };
    if(useCommonCalibration) {
      scale = makeScale({"scale", commonScale});
      angle = makeAngle({"angle", commonAngle});
    } else {
      scale = makeScale({"scale"});
      angle = makeAngle({"angle"});
    }
  }

  void RotationParameter::prepare()
  {
    errorMessage.write();

    _validator.setErrorFunction([this](const std::string& message) {
      errorMessage = message;
      errorMessage.write();
    });
    // Each input alone, then their combination: where each is accepted but not what they give together, the input that
    // changed last is rejected. An input that is not accepted alone is left to its own check, which runs in its turn
    // (the inputs are validated one by one, at the start all of them).
    auto scalesFit = [this] {
      double total = 1.0;
      for(auto& input : scale.inputs()) {
        const double value = input;
        if(!validScale(value)) {
          return true;
        }
        total *= value;
      }
      return tablesHold(total);
    };
    auto anglesFit = [this] {
      double total = 0.0;
      for(auto& input : angle.inputs()) {
        const double value = input;
        if(!std::isfinite(value)) {
          return true;
        }
        total += value;
      }
      return std::isfinite(total);
    };
    for(auto& input : scale.inputs()) {
      _validator.add(
          scaleMessage, [&input] { return validScale(input); }, input);
      if(input.getName() != commonScale) {
        _validator.add(combinedScaleMessage, scalesFit, input);
      } else {
        // Every instance with common calibration validates the shared scale, and a rejection's write-back reaches the
        // others as a new value. Where their own scales make them disagree, each would reject what the other wrote
        // back, without end: a shared value that comes back after this instance rejected it is accepted, but not used.
        _validator.add(
            combinedScaleMessage,
            [this, &input, scalesFit] {
              const double value = input;
              if(scalesFit()) {
                _refusedCommonScales.clear();
                return true;
              }
              if(std::ranges::find(_refusedCommonScales, value) != _refusedCommonScales.end()) {
                _commonScaleUnused = true;
                return true;
              }
              _refusedCommonScales.push_back(value);
              return false;
            },
            input);
      }
      _validator.setFallback(input, 1.0);
    }
    for(auto& input : angle.inputs()) {
      _validator.add(
          angleMessage, [&input] { return std::isfinite(static_cast<const double&>(input)); }, input);
      _validator.add(combinedAngleMessage, anglesFit, input);
      _validator.setFallback(input, 0.0);
    }
  }

  bool RotationParameter::tablesHold(double totalScale) const
  {
    // Both tables are finite floats where the combined scale and it times sineFactor are: (sineFactor × scale) × sin φ
    // and scale × cos φ are no larger than those.
    return totalScale > 0.0 && totalScale < floatOverflow && std::abs(sineFactor * totalScale) < floatOverflow;
  }

  void RotationParameter::mainLoop()
  {
    auto group = readAnyGroup();
    ChimeraTK::TransferElementID change;
    while(true) {
      _validator.validate(change);
      if(_commonScaleUnused) {
        _commonScaleUnused = false;
        errorMessage = combinedScaleMessage;
        errorMessage.write();
      }
      computeRotationTables(phaseStep, sineFactor, scale, angle, {cosineTable.data(), tableLength},
                            {sineTable.data(), tableLength});
      sineTable.write();
      cosineTable.write();
      change = group.readAny();
    }
  }

} // namespace llrf
