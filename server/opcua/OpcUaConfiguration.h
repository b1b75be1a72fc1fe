// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ServerConfiguration.h"

#include <optional>
#include <string>

namespace tessavo {

  /**
   * The module "Login" of the configuration file, which tessavo-server-opcua reads where it is given:
   * "credentialsFile", the file of the OPC UA user name and password. Without it anonymous clients may read and write.
   */
  const ConfigurationModule& opcuaConfigurationModule();

  /** The OPC UA server's login: the credentials file of the module "Login", or nothing without the module. */
  std::optional<std::string> opcUaCredentialsFile(const ServerConfiguration& configuration);

} // namespace tessavo
