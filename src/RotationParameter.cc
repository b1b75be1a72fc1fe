// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "llrf/RotationParameter.h"

#include "llrf/Phase.h"
#include "llrf/RotationTables.h"

#include <initializer_list>

namespace llrf {

  namespace {

    constexpr auto scaleMessage = "Scaling must be a positive number.";

    // The combination functions visit the inputs in the fan-in's order; there may be more than the named ones.
    constexpr auto scaleProduct = [](ChimeraTK::TransferElementID, const auto& inputs) {
      double product = 1.0;
      for(const auto& [id, input] : inputs) {
        product *= static_cast<const double&>(input);
      }
      return product;
    };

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
    // The fan-ins must be complete before the framework connects anything, so they are assigned here.
    auto makeScale = [this](std::initializer_list<std::string> inputNames) {
      return ChimeraTK::FanIn<ChimeraTK::ScalarPushInputWB<double>>(this, "scale/total", inputNames, "",
                                                                    " Scaling factor ", scaleProduct, {});
    };
    auto makeAngle = [this](std::initializer_list<std::string> inputNames) {
      return ChimeraTK::FanIn<ChimeraTK::ScalarPushInput<double>>(this, "angle/total", inputNames, "deg",
                                                                  "Rotation angle", angleSum, {});
    };
    if(useCommonCalibration) {
      scale = makeScale({"scale", "/Configuration/CommonCalibration/scale"});
      angle = makeAngle({"angle", "/Configuration/CommonCalibration/angle"});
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
    for(auto& input : scale.inputs()) {
      _validator.add(
          scaleMessage, [&input] { return static_cast<const double&>(input) > 0.0; }, input);
      _validator.setFallback(input, 1.0);
    }
  }

  void RotationParameter::mainLoop()
  {
    auto group = readAnyGroup();
    ChimeraTK::TransferElementID change;
    while(true) {
      _validator.validate(change);
      computeRotationTables(phaseStep, sineFactor, scale, angle, {cosineTable.data(), tableLength},
                            {sineTable.data(), tableLength});
      sineTable.write();
      cosineTable.write();
      change = group.readAny();
    }
  }

} // namespace llrf
