// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ServerConfiguration.h"

#include <optional>
#include <string>

namespace tessavo {

  /**
   * The module "EPICS" of the configuration file, which tessavo-server-epics needs: "pvPrefix", put in front of every
   * process variable's name, and optionally "accessSecurityFile", the EPICS access security file.
   */
  const ConfigurationModule& epicsConfigurationModule();

  /** What the EPICS IOC serves: the module "EPICS". */
  struct EpicsConfiguration {
    std::string pvPrefix;
    std::optional<std::string> accessSecurityFile;
  };

  /** \throws llrf::runtime_error where the configuration has no module "EPICS", naming the file and the module */
  EpicsConfiguration epicsConfiguration(const ServerConfiguration& configuration);

} // namespace tessavo
