// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "Deployment.h"

#include "Parse.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace tessavo {

  namespace {

    namespace fs = std::filesystem;

    const std::string configFile = "tessavoServer-config.xml";
    const std::string registerMapFile = "board.map";
    const std::string logicalNameMapFile = "board.xlmap";

    std::string_view trimmed(std::string_view text)
    {
      const auto first = text.find_first_not_of(" \t\r");
      if(first == std::string_view::npos) {
        return {};
      }
      return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
    }

    std::vector<std::string_view> fields(std::string_view line, char separator)
    {
      std::vector<std::string_view> result;
      for(std::size_t start = 0;;) {
        const auto end = line.find(separator, start);
        result.push_back(trimmed(line.substr(start, end - start)));
        if(end == std::string_view::npos) {
          return result;
        }
        start = end + 1;
      }
    }

    /** The whole text as an unsigned number, or nothing. */
    std::optional<std::uint32_t> parseCount(std::string_view text)
    {
      std::uint32_t value{};
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if(text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
      }
      return value;
    }

    std::string readText(const fs::path& file)
    {
      std::ifstream in(file, std::ios::binary);
      if(!in) {
        throw std::invalid_argument(file.string() + ": cannot be read");
      }
      std::ostringstream text;
      text << in.rdbuf();
      return text.str();
    }

    void writeText(const fs::path& file, const std::string& text)
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << text;
      out.close();
      if(!out) {
        throw std::runtime_error(file.string() + ": cannot be written");
      }
    }

    std::string upper(const std::string& name)
    {
      std::string result = name;
      std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return std::toupper(c); });
      return result;
    }

    std::string registerName(const DeploymentRotation& r, const char* table)
    {
      return "ROTATION." + upper(r.name) + "_" + table;
    }

    /** The number as the server's configuration reader reads it back exactly. */
    std::string exact(double value)
    {
      char text[32];
      return {text, std::to_chars(text, text + sizeof text, value).ptr};
    }

    void checkRotations(const std::vector<DeploymentRotation>& rotations)
    {
      if(rotations.empty()) {
        throw std::invalid_argument("a deployment needs at least one rotation");
      }
      std::set<std::string> registers;
      for(const auto& r : rotations) {
        const std::string at = "rotation '" + r.name + "': ";
        if(r.name.empty() ||
           !std::all_of(r.name.begin(), r.name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; })) {
          throw std::invalid_argument(at + "the name may only hold letters, digits and underscores");
        }
        if(!registers.insert(upper(r.name)).second) {
          throw std::invalid_argument(at + "its registers would have the names of another rotation's");
        }
        if(r.tableLength == 0) {
          throw std::invalid_argument(at + "the table length must be at least 1");
        }
        if(!std::isfinite(r.phaseStep) || !std::isfinite(r.sineFactor) || !std::isfinite(r.initialAngle)) {
          throw std::invalid_argument(at + "the phase step, sine factor and initial angle must be finite");
        }
        if(!std::isfinite(r.initialScale) || !(r.initialScale > 0)) {
          throw std::invalid_argument(at + "the initial scale must be a positive finite number");
        }
      }
    }

    /** Where the text of the element that opens at `open` ends, skipping comments; npos when it does not. */
    std::size_t endOfModule(const std::string& xml, std::size_t open)
    {
      int depth = 0;
      for(std::size_t at = open; at < xml.size();) {
        if(xml.compare(at, 4, "<!--") == 0) {
          const auto end = xml.find("-->", at);
          if(end == std::string::npos) {
            return std::string::npos;
          }
          at = end + 3;
        } else if(xml.compare(at, 7, "<module") == 0) {
          ++depth;
          at += 7;
        } else if(xml.compare(at, 9, "</module>") == 0) {
          if(--depth == 0) {
            return at + 9;
          }
          at += 9;
        } else {
          ++at;
        }
      }
      return std::string::npos;
    }

    std::string rotationsModule(const std::vector<DeploymentRotation>& rotations)
    {
      auto entry = [](const char* name, const char* type, const std::string& value) {
        return std::string("      <variable name=\"") + name + "\" type=\"" + type + "\" value=\"" + value + "\"/>\n";
      };
      std::string xml = "<module name=\"Rotations\">\n";
      for(const auto& r : rotations) {
        xml += "    <module name=\"" + r.name + "\">\n" +
               entry("tableLength", "uint32", std::to_string(r.tableLength)) +
               entry("phaseStep", "double", exact(r.phaseStep)) + entry("sineFactor", "double", exact(r.sineFactor)) +
               entry("useCommonCalibration", "boolean", r.useCommonCalibration ? "true" : "false") +
               entry("initialScale", "double", exact(r.initialScale)) +
               entry("initialAngle", "double", exact(r.initialAngle)) + "    </module>\n";
      }
      return xml + "  </module>";
    }

    std::string configuration(const fs::path& example, const std::vector<DeploymentRotation>& rotations)
    {
      const fs::path file = example / configFile;
      std::string xml = readText(file);
      const auto open = xml.find("<module name=\"Rotations\">");
      const auto end = open == std::string::npos ? open : endOfModule(xml, open);
      if(end == std::string::npos) {
        throw std::invalid_argument(file.string() + ": has no module 'Rotations'");
      }
      return xml.replace(open, end - open, rotationsModule(rotations));
    }

    /** The example's comment lines, then two registers per rotation in the format of the example's first one. */
    std::string registerMap(const fs::path& example, const std::vector<DeploymentRotation>& rotations)
    {
      const fs::path file = example / registerMapFile;
      std::istringstream in(readText(file));
      std::string text;
      std::vector<std::string_view> format;
      std::vector<std::string> lines;
      for(std::string line; std::getline(in, line);) {
        lines.push_back(line);
      }
      for(const auto& line : lines) {
        const auto content = trimmed(line);
        if(content.empty() || content.starts_with('#')) {
          if(format.empty()) {
            text += line + "\n";
          }
          continue;
        }
        std::vector<std::string_view> columns;
        for(std::size_t at = 0; at < content.size();) {
          const auto start = content.find_first_not_of(" \t", at);
          if(start == std::string_view::npos) {
            break;
          }
          const auto end = std::min(content.find_first_of(" \t", start), content.size());
          columns.push_back(content.substr(start, end - start));
          at = end;
        }
        if(columns.size() < 8) {
          throw std::invalid_argument(file.string() + ": its first register has no fixed-point format: " + line);
        }
        format.assign(columns.begin() + 4, columns.begin() + 8); // bar, width, fractional bits, signed
        break;
      }
      if(format.empty()) {
        throw std::invalid_argument(file.string() + ": holds no register");
      }

      // In the example's columns, wider where a value needs it.
      auto column = [](std::string value, std::size_t width) {
        value.resize(std::max(value.size() + 2, width), ' ');
        return value;
      };
      std::uint64_t address = 0;
      for(const auto& r : rotations) {
        for(const char* table : {"COSINE", "SINE"}) {
          const std::uint64_t bytes = 4ULL * r.tableLength;
          std::string line = column(registerName(r, table), 26) + column(std::to_string(r.tableLength), 10) +
                             column(std::to_string(address), 9) + column(std::to_string(bytes), 7) +
                             column(std::string(format[0]), 5) + column(std::string(format[1]), 7) +
                             column(std::string(format[2]), 10) + std::string(format[3]);
          text += line + "\n";
          address += bytes;
        }
      }
      return text;
    }

    /** The example's text up to its first module, a module per rotation on the example's target device, the end. */
    std::string logicalNameMap(const fs::path& example, const std::vector<DeploymentRotation>& rotations)
    {
      const fs::path file = example / logicalNameMapFile;
      const std::string xml = readText(file);
      const auto body = xml.find("<module");
      const auto device = xml.find("<targetDevice>");
      const auto deviceEnd = xml.find("</targetDevice>", device);
      if(body == std::string::npos || device == std::string::npos || deviceEnd == std::string::npos) {
        throw std::invalid_argument(file.string() + ": has no module with a redirected register");
      }
      const std::string target = xml.substr(device, deviceEnd + 15 - device);
      std::string text = xml.substr(0, body);
      for(const auto& r : rotations) {
        text += "<module name=\"" + r.name + "\">\n";
        for(const auto& [variable, table] : {std::pair{"cosineTable", "COSINE"}, std::pair{"sineTable", "SINE"}}) {
          text += std::string("    <redirectedRegister name=\"") + variable + "\">\n      " + target +
                  "\n      <targetRegister>" + registerName(r, table) +
                  "</targetRegister>\n    </redirectedRegister>\n";
        }
        text += "  </module>\n  ";
      }
      text.erase(text.find_last_not_of(' ') + 1);
      return text + "</logicalNameMap>\n";
    }

  } // namespace

  std::vector<DeploymentRotation> readRotationList(const fs::path& file)
  {
    std::ifstream in(file);
    if(!in) {
      throw std::invalid_argument(file.string() + ": cannot be read");
    }
    std::vector<DeploymentRotation> rotations;
    int lineNumber = 0;
    for(std::string line; std::getline(in, line);) {
      ++lineNumber;
      const auto content = trimmed(line);
      if(content.empty() || content.starts_with('#')) {
        continue;
      }
      const std::string at = file.string() + ":" + std::to_string(lineNumber) + ": ";
      const auto f = fields(content, ',');
      if(f.size() < 4 || f.size() > 7) {
        throw std::invalid_argument(at + "expected name,tableLength,phaseStep,sineFactor[,useCommonCalibration"
                                         "[,initialScale[,initialAngle]]]");
      }
      DeploymentRotation r;
      r.name = f[0];
      const auto length = parseCount(f[1]);
      if(!length || *length == 0) {
        throw std::invalid_argument(at + "tableLength '" + std::string(f[1]) + "' is not a whole number from 1");
      }
      r.tableLength = *length;
      auto number = [&](std::size_t i, const char* what) {
        const auto value = parseNumber(f[i]);
        if(!value) {
          throw std::invalid_argument(at + what + " '" + std::string(f[i]) + "' is not a finite number");
        }
        return *value;
      };
      r.phaseStep = number(2, "phaseStep");
      r.sineFactor = number(3, "sineFactor");
      if(f.size() > 4) {
        if(f[4] != "true" && f[4] != "false" && f[4] != "1" && f[4] != "0") {
          throw std::invalid_argument(at + "useCommonCalibration '" + std::string(f[4]) +
                                      "' is not true, false, 1 or 0");
        }
        r.useCommonCalibration = f[4] == "true" || f[4] == "1";
      }
      if(f.size() > 5) {
        r.initialScale = number(5, "initialScale");
      }
      if(f.size() > 6) {
        r.initialAngle = number(6, "initialAngle");
      }
      rotations.push_back(std::move(r));
    }
    return rotations;
  }

  void writeDeployment(const fs::path& example, const std::vector<DeploymentRotation>& rotations,
                       const fs::path& target)
  {
    checkRotations(rotations);
    // Made before anything is written, so that nothing is left of a deployment that cannot be made.
    const std::string config = configuration(example, rotations);
    const std::string map = registerMap(example, rotations);
    const std::string xlmap = logicalNameMap(example, rotations);

    std::error_code error;
    if(fs::exists(target, error) && !fs::is_empty(target, error)) {
      throw std::runtime_error(target.string() + ": exists and is not empty; the deployment is written into a new "
                                                 "directory only");
    }
    fs::create_directories(target, error);
    if(error) {
      throw std::runtime_error(target.string() + ": cannot be made: " + error.message());
    }
    for(const auto& entry : fs::directory_iterator(example)) {
      const auto name = entry.path().filename();
      if(name == configFile || name == registerMapFile || name == logicalNameMapFile) {
        continue;
      }
      fs::copy(entry.path(), target / name, fs::copy_options::recursive, error);
      if(error) {
        throw std::runtime_error((target / name).string() + ": cannot be copied: " + error.message());
      }
    }
    writeText(target / configFile, config);
    writeText(target / registerMapFile, map);
    writeText(target / logicalNameMapFile, xlmap);
  }

} // namespace tessavo
