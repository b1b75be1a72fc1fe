// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "EpicsConfiguration.h"

#include <string_view>

namespace tessavo {

  namespace {

    // The characters that the EPICS Application Developer's Guide recommends for record names, and those of them that a
    // record name should not start with.
    constexpr std::string_view recordNameCharacters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+:;[]<>";
    constexpr std::string_view notFirstInRecordName = "-+[";

    std::string pvPrefixProblem(const std::string& value)
    {
      if(value.empty() || value.find_first_not_of(recordNameCharacters) != std::string::npos ||
         notFirstInRecordName.find(value.front()) != std::string_view::npos) {
        return "is not the start of an EPICS record name: letters, digits and _-+:;[]<>, not starting with - + [";
      }
      return {};
    }

  } // namespace

  const ConfigurationModule& epicsConfigurationModule()
  {
    static const ConfigurationModule module{
        "EPICS",
        "tessavo-server-epics",
        true,
        {{"pvPrefix", {"string", pvPrefixProblem}, false, "prefix of every process variable", ""},
         {"accessSecurityFile", entryKinds::text, true, "file that says who may write", ""}}};
    return module;
  }

  EpicsConfiguration epicsConfiguration(const ServerConfiguration& configuration)
  {
    const auto& module = configuration.requiredModule(epicsConfigurationModule());
    return {*entryText(module, "pvPrefix"), entryText(module, "accessSecurityFile")};
  }

} // namespace tessavo
