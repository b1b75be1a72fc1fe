// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ServerConfiguration.h"

#include <optional>
#include <string>

namespace tessavo {

  /**
   * The module "EPICS" of the configuration file, which tessavo-server-epics needs: "pvPrefix", put in front of every
   * process variable's name; optionally "accessSecurityFile", the EPICS access security file, "iocName", the name of
   * the IOC in front of its health records (iocStats), and "putLogServer", where caPutLog sends its log of the puts:
   * one or more "host" or "host:port", separated by spaces.
   */
  const ConfigurationModule& epicsConfigurationModule();

  /** What the EPICS IOC serves: the module "EPICS". */
  struct EpicsConfiguration {
    std::string pvPrefix;
    std::optional<std::string> accessSecurityFile;
    /** "iocName", or the prefix followed by "IOC" where it is not given: its health records are "<iocName>:..." */
    std::string iocName;
    std::optional<std::string> putLogServer;
  };

  /** \throws llrf::runtime_error where the configuration has no module "EPICS", naming the file and the module */
  EpicsConfiguration epicsConfiguration(const ServerConfiguration& configuration);

} // namespace tessavo
