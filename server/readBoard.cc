// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// readBoard: prints the registers of a device, as raw words and as DeviceAccess converts them, in a process of its own.
// Usage: readBoard DMAP ALIAS [--json]. The demo shows the board with it; the tests compare what the server wrote.

#include <ChimeraTK/Device.h>
#include <ChimeraTK/Utilities.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

  // Where raw is not empty, printText() takes raw[i] and value[i] as the same element.
  struct Register {
    std::string name;
    std::vector<std::int32_t> raw; ///< empty where the register has no raw access
    std::vector<double> value;
  };

  // 17 significant digits are enough to read back the same double: 0.1 becomes
  // 0.10000000000000001.
  std::string number(double value)
  {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
  }

  void printJson(const std::vector<Register>& registers)
  {
    std::cout << "{";
    for(size_t r = 0; r < registers.size(); ++r) {
      const auto& reg = registers[r];
      // The separator goes before each entry, so none follows the last one. Raw words appear as
      // signed decimals here, but in hexadecimal in printText().
      std::cout << (r == 0 ? "\n" : ",\n") << "  \"" << reg.name << "\": {\"raw\": [";
      for(size_t i = 0; i < reg.raw.size(); ++i) {
        std::cout << (i == 0 ? "" : ", ") << reg.raw[i];
      }
      std::cout << "], \"value\": [";
      for(size_t i = 0; i < reg.value.size(); ++i) {
        std::cout << (i == 0 ? "" : ", ") << number(reg.value[i]);
      }
      std::cout << "]}";
    }
    std::cout << "\n}\n";
  }

  void printText(const std::vector<Register>& registers)
  {
    for(const auto& reg : registers) {
      std::cout << reg.name << "\n  index        raw  value\n";
      for(size_t i = 0; i < reg.value.size(); ++i) {
        char line[96];
        // The "-" is padded to 9 characters, the width of "0x" and seven digits: 5 prints as
        // 0x0000005. A negative word needs eight digits, so -1 prints as 0xffffffff and moves its
        // row by one.
        if(reg.raw.empty()) {
          std::snprintf(line, sizeof line, "  %5zu  %9s  %.10g\n", i, "-", reg.value[i]);
        } else {
          std::snprintf(line, sizeof line, "  %5zu  0x%07x  %.10g\n", i, static_cast<unsigned>(reg.raw[i]),
                        reg.value[i]);
        }
        std::cout << line;
      }
    }
  }

} // namespace

int main(int argc, char** argv)
{
  const bool json = argc == 4 && std::string(argv[3]) == "--json";
  if(argc != 3 && !json) {
    std::cerr << "Usage: readBoard DMAP ALIAS [--json]\n";
    return 2;
  }
  try {
    // Must come before the Device is made, since the alias is looked up in this file.
    ChimeraTK::setDMapFilePath(argv[1]);
    ChimeraTK::Device device(argv[2]);
    device.open();
    std::vector<Register> registers;
    for(const auto& info : device.getRegisterCatalogue()) {
      // The one-dimensional accessors below read a single channel, so registers with several are
      // left out.
      if(!info.isReadable() || info.getNumberOfChannels() != 1) {
        continue;
      }
      Register& reg = registers.emplace_back();
      reg.name = info.getRegisterName();
      auto value = device.getOneDRegisterAccessor<double>(reg.name);
      value.read();
      reg.value.assign(value.begin(), value.end());
      if(info.getSupportedAccessModes().has(ChimeraTK::AccessMode::raw)) {
        // The two zeros ask for the whole register from its start. This is a second transfer, so a
        // register that changes meanwhile can show a raw word and a value from different moments.
        auto raw = device.getOneDRegisterAccessor<std::int32_t>(reg.name, 0, 0, {ChimeraTK::AccessMode::raw});
        raw.read();
        reg.raw.assign(raw.begin(), raw.end());
      }
    }
    // Printing starts after the last read, so a device error leaves standard output empty.
    json ? printJson(registers) : printText(registers);
  } catch(const std::exception& e) {
    std::cerr << "readBoard: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
