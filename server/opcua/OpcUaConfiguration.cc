// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "OpcUaConfiguration.h"

namespace tessavo {

  const ConfigurationModule& opcuaConfigurationModule()
  {
    // Made at the first call and kept until the process ends, so the returned reference stays
    // valid and each caller gets the same object.
    static const ConfigurationModule module{
        "Login",
        "tessavo-server-opcua",
        false,
        {{"credentialsFile", entryKinds::text, false, "file of the OPC UA login", ""}}};
    return module;
  }

  std::optional<std::string> opcUaCredentialsFile(const ServerConfiguration& configuration)
  {
    // Null where the configuration has no such module, which then means no login.
    const auto* login = configuration.optionalModule(opcuaConfigurationModule());
    return login != nullptr ? entryText(*login, "credentialsFile") : std::nullopt;
  }

} // namespace tessavo
