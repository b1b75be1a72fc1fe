// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "DeploymentCheck.h"

#include "llrf/Exception.h"

#include <ChimeraTK/DMapFileParser.h>
#include <ChimeraTK/LogicalNameMapParser.h>
#include <ChimeraTK/MapFileParser.h>
#include <ChimeraTK/Utilities.h>

#include <libxml/xmlerror.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

namespace tessavo {

  namespace {

    namespace fs = std::filesystem;

    /**
     * What one element of a rotation's table length takes in a server, both tables together, with the copies that the
     * module, the framework, the control system and the board hold: about 200 bytes measured, with room.
     */
    constexpr std::uint64_t bytesPerTableElement = 256;

    [[noreturn]] void fail(const std::string& problem)
    {
      throw llrf::runtime_error(problem);
    }

    extern "C" void ignoreXmlErrors(void* /*context*/, const char* /*format*/, ...) {}

    /** Refuses a file that cannot be read, before a parser that would say so less clearly, or print, tries. */
    void checkReadable(const std::string& file, const std::string& what)
    {
      if(::access(file.c_str(), R_OK) != 0) {
        fail(file + " (" + what + "): cannot be read: " + std::strerror(errno));
      }
    }

    /** A device of the dmap file: its alias, its descriptor, and the files it names, found as DeviceAccess finds them.
     */
    struct BoardDevice {
      std::string alias;
      ChimeraTK::DeviceDescriptor descriptor;
      std::string dmapFile;

      /** The file of a parameter ("map"), relative to the dmap file's directory; nothing where it has none. */
      [[nodiscard]] std::optional<std::string> file(const std::string& parameter) const
      {
        const auto value = descriptor.parameters.find(parameter);
        if(value == descriptor.parameters.end()) {
          return std::nullopt;
        }
        const fs::path path(value->second);
        return path.is_absolute() ? path.string() : (fs::path(dmapFile).parent_path() / path).string();
      }

      [[nodiscard]] std::string where() const { return "device '" + alias + "' of " + dmapFile; }
    };

    BoardDevice device(const ChimeraTK::DeviceInfoMapPointer& devices, const std::string& dmapFile,
                       const std::string& alias, const std::string& namedBy)
    {
      ChimeraTK::DeviceInfoMap::DeviceInfo info;
      try {
        devices->getDeviceInfo(alias, info);
      } catch(const ChimeraTK::logic_error&) {
        fail(dmapFile + ": has no device '" + alias + "' (" + namedBy + ")");
      }
      try {
        return {alias, ChimeraTK::Utilities::parseDeviceDesciptor(info.uri), dmapFile};
      } catch(const ChimeraTK::logic_error& e) {
        fail(dmapFile + ": device '" + alias + "': '" + info.uri + "' is no device descriptor: " + e.what());
      }
    }

    /** The register map of a device that has one, read as DeviceAccess reads it; nothing for other backends. */
    std::optional<ChimeraTK::NumericAddressedRegisterCatalogue> registerMap(const BoardDevice& board)
    {
      const auto file = board.file("map");
      if(!file) {
        return std::nullopt;
      }
      checkReadable(*file, "the register map of " + board.where());
      try {
        return ChimeraTK::MapFileParser::parse(*file).first;
      } catch(const ChimeraTK::logic_error& e) {
        fail(*file + " (the register map of " + board.where() + "): " + e.what());
      } catch(const ChimeraTK::runtime_error& e) {
        fail(*file + " (the register map of " + board.where() + "): " + e.what());
      }
    }

    /** The number of elements of a register of a map file, or an error that names it. */
    unsigned int registerLength(const ChimeraTK::NumericAddressedRegisterCatalogue& map, const BoardDevice& board,
                                const std::string& name, const std::string& mappedFrom)
    {
      if(!map.hasRegister(name)) {
        fail(*board.file("map") + ": has no register " + name + mappedFrom);
      }
      return map.getBackendRegister(name).nElements;
    }

    /** Each rotation's two tables on the board, with as many elements as its table length. */
    void checkBoard(const ServerConfiguration& configuration, const std::string& configurationFileName)
    {
      const auto& dmapFile = configuration.device->dmapFile;
      checkReadable(dmapFile, configurationFileName + ", module 'Device', entry 'dmapFile'");
      ChimeraTK::DeviceInfoMapPointer devices;
      try {
        devices = ChimeraTK::DMapFileParser::parse(dmapFile);
      } catch(const ChimeraTK::logic_error& e) {
        fail(dmapFile + " (" + configurationFileName + ", module 'Device', entry 'dmapFile'): " + e.what());
      }
      const BoardDevice board = device(devices, dmapFile, configuration.device->alias,
                                       configurationFileName + ", module 'Device', entry 'alias'");

      // Each file is read once: a deployment of a thousand rotations would otherwise take minutes to check.
      std::optional<std::string> xlmap;
      std::optional<ChimeraTK::BackendRegisterCatalogue<ChimeraTK::LNMBackendRegisterInfo>> catalogue;
      if(board.descriptor.backendType == "logicalNameMap") {
        xlmap = board.file("map");
        if(!xlmap) {
          fail(dmapFile + ": device '" + board.alias + "' has no logical name map (map=...)");
        }
        checkReadable(*xlmap, "the logical name map of " + board.where());
        std::map<std::string, ChimeraTK::LNMVariable> variables;
        auto parameters = board.descriptor.parameters;
        parameters.erase("map");
        ChimeraTK::LogicalNameMapParser parser(parameters, variables);
        // libxml2 would print its parser's errors besides the message of the exception, which holds them.
        xmlSetGenericErrorFunc(nullptr, ignoreXmlErrors);
        try {
          catalogue = parser.parseFile(*xlmap);
        } catch(const ChimeraTK::logic_error& e) {
          xmlSetGenericErrorFunc(nullptr, nullptr);
          fail(*xlmap + " (the logical name map of " + board.where() + "): " + e.what());
        }
        xmlSetGenericErrorFunc(nullptr, nullptr);
      }
      std::map<std::string, std::optional<ChimeraTK::NumericAddressedRegisterCatalogue>> registerMaps;
      const auto registerMapOf = [&](const BoardDevice& target) -> const auto&
      {
        auto known = registerMaps.find(target.alias);
        if(known == registerMaps.end()) {
          known = registerMaps.emplace(target.alias, registerMap(target)).first;
        }
        return known->second;
      };

      for(const auto& rotation : configuration.rotations) {
        for(const char* table : {"cosineTable", "sineTable"}) {
          const std::string variable = rotation.name + "/" + table;
          const std::string ofRotation =
              ", which the rotation " + rotation.name + " of " + configurationFileName + " writes to";
          unsigned int length = 0;
          std::string place;
          if(catalogue) {
            if(!catalogue->hasRegister(variable)) {
              continue; // a rotation whose tables the board does not hold: the control system alone serves them
            }
            const auto info = catalogue->getBackendRegister(variable);
            if(info.targetType != ChimeraTK::LNMBackendRegisterInfo::REGISTER) {
              continue; // a channel, bit, constant or variable: its length is the framework's to check
            }
            const BoardDevice target =
                info.deviceName == "this"
                    ? board
                    : device(devices, dmapFile, info.deviceName, "the target device of " + variable + " in " + *xlmap);
            const auto& map = registerMapOf(target);
            if(!map) {
              continue; // a backend without a register map
            }
            const std::string mappedFrom = ", which " + *xlmap + " maps " + variable + " to";
            const unsigned int registerElements = registerLength(*map, target, info.registerName, mappedFrom);
            length = info.length != 0 ? info.length
                                      : (registerElements > info.firstIndex ? registerElements - info.firstIndex : 0);
            place = *target.file("map") + ": " + info.registerName + mappedFrom;
          } else {
            const auto& map = registerMapOf(board);
            if(!map || !map->hasRegister(variable)) {
              continue;
            }
            length = registerLength(*map, board, variable, ofRotation);
            place = *board.file("map") + ": " + variable + ofRotation;
          }
          if(length != rotation.tableLength) {
            fail(place + ", holds " + std::to_string(length) + " elements, but the table length of " + rotation.name +
                 " is " + std::to_string(rotation.tableLength));
          }
        }
      }
    }

    /** The tables must fit into the machine's memory, which a server would otherwise find out by dying. */
    void checkMemory(const ServerConfiguration& configuration, const std::string& configurationFileName)
    {
      std::uint64_t elements = 0;
      for(const auto& rotation : configuration.rotations) {
        elements += rotation.tableLength;
      }
      const std::uint64_t needed = elements * bytesPerTableElement;
      const long pages = ::sysconf(_SC_PHYS_PAGES);
      const long pageSize = ::sysconf(_SC_PAGESIZE);
      if(pages <= 0 || pageSize <= 0) {
        return;
      }
      const auto available = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
      if(needed > available) {
        constexpr std::uint64_t mebibyte = 1024 * 1024;
        fail(configurationFileName + ": the tables of its " + std::to_string(configuration.rotations.size()) +
             " rotations (" + std::to_string(elements) + " elements in all) need about " +
             std::to_string(needed / mebibyte) + " MiB in a server, more than this machine's " +
             std::to_string(available / mebibyte) + " MiB");
      }
    }

  } // namespace

  ServerConfiguration checkServerDeployment(const std::string& name)
  {
    const std::string fileName = name + "-config.xml";
    auto configuration = checkServerConfiguration(fileName);
    checkMemory(configuration, fileName);
    if(configuration.device) {
      checkBoard(configuration, fileName);
    }
    return configuration;
  }

} // namespace tessavo
