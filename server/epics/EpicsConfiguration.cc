// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "EpicsConfiguration.h"

#include <charconv>
#include <sstream>
#include <string_view>

namespace tessavo {

  namespace {

    // The characters that the EPICS Application Developer's Guide recommends for record names, and those of them that a
    // record name should not start with.
    constexpr std::string_view recordNameCharacters =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+:;[]<>";
    constexpr std::string_view notFirstInRecordName = "-+[";

    std::string recordNameProblem(const std::string& value)
    {
      if(value.empty() || value.find_first_not_of(recordNameCharacters) != std::string::npos ||
         notFirstInRecordName.find(value.front()) != std::string_view::npos) {
        return "is not the start of an EPICS record name: letters, digits and _-+:;[]<>, not starting with - + [";
      }
      return {};
    }

    // What caPutLog reads as the address of a log server: a host name or an IPv4 address, and a port where the log
    // server does not listen on caPutLog's default, 7011.
    constexpr std::string_view hostCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-";

    bool isLogServer(std::string_view address)
    {
      const auto colon = address.find(':');
      const auto host = address.substr(0, colon);
      if(host.empty() || host.find_first_not_of(hostCharacters) != std::string_view::npos) {
        return false;
      }
      if(colon == std::string_view::npos) {
        return true;
      }
      const auto port = address.substr(colon + 1);
      unsigned value = 0;
      const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
      return error == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
    }

    std::string logServersProblem(const std::string& value)
    {
      const std::string problem = "is not log servers' host or host:port (port 1 to 65535), separated by spaces";
      std::istringstream addresses(value);
      std::string address;
      bool any = false;
      while(addresses >> address) {
        if(!isLogServer(address)) {
          return problem;
        }
        any = true;
      }
      return any ? std::string() : problem;
    }

  } // namespace

  const ConfigurationModule& epicsConfigurationModule()
  {
    static const ConfigurationModule module{
        "EPICS",
        "tessavo-server-epics",
        true,
        {{"pvPrefix", {"string", recordNameProblem}, false, "prefix of every process variable", ""},
         {"accessSecurityFile", entryKinds::text, true, "file that says who may write", ""},
         {"iocName", {"string", recordNameProblem}, true, "name of the IOC before its health records", ""},
         {"putLogServer", {"string", logServersProblem}, true, "log servers of the puts", ""}}};
    return module;
  }

  EpicsConfiguration epicsConfiguration(const ServerConfiguration& configuration)
  {
    const auto& module = configuration.requiredModule(epicsConfigurationModule());
    const std::string pvPrefix = *entryText(module, "pvPrefix");
    return {pvPrefix, entryText(module, "accessSecurityFile"), entryText(module, "iocName").value_or(pvPrefix + "IOC"),
            entryText(module, "putLogServer")};
  }

} // namespace tessavo
