// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "TangoConfiguration.h"

#include <string_view>

namespace tessavo {

  namespace {

    /**
     * Whether name is a Tango device name "domain/family/member" that every part of Tango takes as one: three non-empty
     * parts of visible ASCII characters, none of which means something else to Tango. In a device's full name "#"
     * begins the database modifier, ":" a host and port and "->" a property, "?" a query where tools name devices as
     * URIs; the database refuses "*" (its wildcard) and fails on '"'; "," separates the devices of "-dlist".
     */
    bool isTangoDeviceName(std::string_view name)
    {
      constexpr std::string_view meaningful = "#:?*\",";
      int parts = 1;
      std::size_t partLength = 0;
      for(const char c : name) {
        if(c == '/') {
          if(partLength == 0) {
            return false;
          }
          ++parts;
          partLength = 0;
        } else if(c <= ' ' || c > '~' || meaningful.find(c) != std::string_view::npos) {
          return false;
        } else {
          ++partLength;
        }
      }
      return parts == 3 && partLength > 0 && name.find("->") == std::string_view::npos;
    }

    std::string deviceNameProblem(const std::string& value)
    {
      if(!isTangoDeviceName(value)) {
        return "is not a Tango device name domain/family/member: three non-empty parts of visible ASCII characters "
               "but # : ? * \" , and ->";
      }
      return {};
    }

  } // namespace

  const ConfigurationModule& tangoConfigurationModule()
  {
    static const ConfigurationModule module{
        "Tango",
        "tessavo-server-tango",
        true,
        {{"deviceName", {"string", deviceNameProblem}, false, "Tango device that serves it", ""}}};
    return module;
  }

  TangoConfiguration tangoConfiguration(const ServerConfiguration& configuration)
  {
    return {*entryText(configuration.requiredModule(tangoConfigurationModule()), "deviceName")};
  }

} // namespace tessavo
