// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "TessavoServer.h"

#include "llrf/Exception.h"

#include <ChimeraTK/Utilities.h>

namespace tessavo {

  // The framework reads the file in the Application's constructor and ends the process on what it cannot read, so it
  // is checked before.
  TessavoServer::TessavoServer(const std::string& name)
      : TessavoServer(name, checkServerConfiguration(name + "-config.xml"))
  {
  }

  TessavoServer::TessavoServer(const std::string& name, ServerConfiguration checked)
      : Application(name), _configuration(readServerConfiguration(std::move(checked), getConfigReader()))
  {
    const std::string fileName = name + "-config.xml";

    // The framework's own checks of what an entry names come with the entry's place in the file.
    for(const auto& r : _configuration.rotations) {
      try {
        _rotations.push_back(std::make_unique<llrf::RotationParameter>(
            this, r.name, "Rotation " + r.name, r.tableLength, r.phaseStep, r.sineFactor, r.useCommonCalibration));
      } catch(const ChimeraTK::logic_error& e) {
        throw llrf::runtime_error(fileName + ": instance '" + r.name + "': " + e.what());
      }
    }
    if(const auto& device = _configuration.device) {
      try {
        ChimeraTK::setDMapFilePath(device->dmapFile);
        _device = std::make_unique<ChimeraTK::DeviceModule>(this, device->alias);
      } catch(const std::exception& e) {
        throw llrf::runtime_error(fileName + ": module 'Device': " + e.what());
      }
    }
  }

  TessavoServer::~TessavoServer()
  {
    shutdown();
  }

} // namespace tessavo
