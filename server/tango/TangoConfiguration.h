// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ServerConfiguration.h"

#include <string>

namespace tessavo {

  /**
   * The module "Tango" of the configuration file, which tessavo-server-tango needs: "deviceName", the Tango device
   * (domain/family/member) that serves the variables.
   */
  const ConfigurationModule& tangoConfigurationModule();

  /** The Tango device that serves the variables: the module "Tango". */
  struct TangoConfiguration {
    std::string deviceName;
  };

  /** \throws llrf::runtime_error where the configuration has no module "Tango", naming the file and the module */
  TangoConfiguration tangoConfiguration(const ServerConfiguration& configuration);

} // namespace tessavo
