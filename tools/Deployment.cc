// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "Deployment.h"

#include "Parse.h"
#include "Xml.h"

#include "llrf/Exception.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace tessavo {

  namespace {

    namespace fs = std::filesystem;

    // Parses a text list of rotations and builds a deployment directory for them from an example
    // directory. Writing keeps one order: the rotations are checked, the number format is taken
    // from the example's first register, the largest scale of each rotation is worked out from it,
    // and then the configuration, register map and logical name map are made as strings in memory.
    // The two maps agree because both take their register names from the same function. The target
    // directory is written last, from those strings and the example's other files.
    const std::string registerMapFile = "board.map";
    const std::string logicalNameMapFile = "board.xlmap";

    // Strips carriage returns too, so lines of a file with CRLF endings compare like others. For "
    // ab " first is 2 and the last kept position 3, which gives 3 - 2 + 1 = 2 characters. The
    // result points into the caller's text and must not outlive it.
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
        // For the last field end is npos, and substr cuts the oversized count to the rest of the
        // line. Empty fields are kept: "a, b," gives "a", "b" and "", so a trailing separator
        // counts as one more field.
        result.push_back(trimmed(line.substr(start, end - start)));
        if(end == std::string_view::npos) {
          return result;
        }
        start = end + 1;
      }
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
      // Closing before the check flushes the buffer, so a write that fails only then, as on a full
      // disk, is still reported.
      out.close();
      if(!out) {
        throw std::runtime_error(file.string() + ": cannot be written");
      }
    }

    std::string upper(const std::string& name)
    {
      std::string result = name;
      // The parameter is unsigned char because std::toupper is undefined for negative values other
      // than EOF, which a plain char may hold.
      std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return std::toupper(c); });
      return result;
    }

    // Both maps take their names from here, so a change reaches both. A rotation "gun" gets
    // ROTATION.GUN_COSINE and ROTATION.GUN_SINE; case is lost, so "gun" and "Gun" would claim the
    // same registers.
    std::string registerName(const RotationConfiguration& r, const char* table)
    {
      return "ROTATION." + upper(r.name) + "_" + table;
    }

    /**
     * Checks the rotations as the server will: each as its configuration file holds it, the registers of each named
     * apart from the others'.
     */
    void checkRotations(const std::vector<RotationConfiguration>& rotations)
    {
      if(rotations.empty()) {
        throw std::invalid_argument("a deployment needs at least one rotation");
      }
      std::set<std::string> registers;
      for(const auto& r : rotations) {
        std::map<std::string, std::string> texts;
        // The rotation is written out as entries and read back. The result of readRotation is
        // dropped, since only its exception matters here, and that is passed on as the
        // std::invalid_argument promised to callers for bad rotations.
        for(const auto& entry : writeRotation(r)) {
          texts[entry.name] = entry.value;
        }
        try {
          readRotation(r.name, texts);
        } catch(const llrf::runtime_error& e) {
          throw std::invalid_argument(e.what());
        }
        if(!registers.insert(upper(r.name)).second) {
          throw std::invalid_argument("rotation '" + r.name +
                                      "': its registers would have the names of another "
                                      "rotation's");
        }
      }
    }

    /** A number as the server's configuration reader reads it back exactly. */
    std::string exactText(double value)
    {
      // Without a format or precision, to_chars writes the shortest text that converts back to the
      // same double, at most 24 characters. It adds no terminating zero, so the string is made
      // from the start and end pointers.
      char exact[32];
      return {exact, std::to_chars(exact, exact + sizeof exact, value).ptr};
    }

    /** Adds an element of that name to `parent`, after the text `indent`; returns it. */
    xmlNode* addElement(xmlNode* parent, const char* name, const std::string& indent, const char* content = nullptr)
    {
      // The tree owns the new nodes, so the returned pointer must not be freed. Only the
      // indentation before the element is added here; callers add the text before the parent's
      // closing tag after the last child.
      xmlAddChild(parent, xmlNewText(xml::text(indent.c_str())));
      return xmlNewChild(parent, nullptr, xml::text(name), content != nullptr ? xml::text(content) : nullptr);
    }

    /** Adds the entry as a <variable> to `parent`, after the text `indent`. */
    void addVariable(xmlNode* parent, const EntryText& entry, const std::string& indent)
    {
      xmlNode* variable = addElement(parent, "variable", indent);
      for(const auto& [name, value] :
          {std::pair{"name", &entry.name}, std::pair{"type", &entry.type}, std::pair{"value", &entry.value}}) {
        xmlNewProp(variable, xml::text(name), xml::text(value->c_str()));
      }
    }

    void removeChildren(xmlNode* parent)
    {
      // Each node is unlinked before it is freed: xmlFreeNode does not detach it, and unlinking is
      // what moves parent->children on to the next one. Pointers to nodes below parent dangle
      // afterwards.
      while(xmlNode* child = parent->children) {
        xmlUnlinkNode(child);
        xmlFreeNode(child);
      }
    }

    // Looks at direct children only and returns the first match, or nullptr if there is none.
    xmlNode* childModule(xmlNode* parent, const char* name)
    {
      for(xmlNode* node = parent->children; node != nullptr; node = node->next) {
        if(xml::isElement(node, "module") && xml::attribute(node, "name") == name) {
          return node;
        }
      }
      return nullptr;
    }

    std::string text(const xml::Document& document)
    {
      xmlChar* dump = nullptr;
      int size = 0;
      xmlDocDumpMemoryEnc(document.get(), &dump, &size, "UTF-8");
      std::string result(reinterpret_cast<const char*>(dump), static_cast<std::size_t>(size));
      xmlFree(dump);
      return result;
    }

    xml::Document readXml(const fs::path& file)
    {
      xml::Document document = xml::read(file.string());
      if(!document) {
        throw std::invalid_argument(file.string() + ": cannot be read" + xml::lastError());
      }
      return document;
    }

    /**
     * The example's configuration with the rotations in its module "Rotations" and, where they use the common
     * calibration, the largest common scale that all of their boards hold in "CommonCalibration"; the rest of it as it
     * is.
     */
    std::string configuration(const fs::path& example, const std::vector<RotationConfiguration>& rotations)
    {
      const fs::path file = example / configurationFile;
      const xml::Document document = readXml(file);
      xmlNode* root = xmlDocGetRootElement(document.get());
      xmlNode* module = root != nullptr ? childModule(root, "Rotations") : nullptr;
      if(module == nullptr) {
        throw std::invalid_argument(file.string() + ": has no module 'Rotations'");
      }
      removeChildren(module);
      std::optional<double> commonMaximum;
      for(const auto& r : rotations) {
        xmlNode* instance = addElement(module, "module", "\n    ");
        xmlNewProp(instance, xml::text("name"), xml::text(r.name.c_str()));
        for(const auto& entry : writeRotation(r)) {
          addVariable(instance, entry, "\n      ");
        }
        xmlAddChild(instance, xmlNewText(xml::text("\n    ")));
        // One common scale serves several boards, so the smallest limit counts: limits of 1.5 and
        // 0.9 give 0.9. If no rotation uses the common calibration, the optional stays empty and
        // "CommonCalibration" is left alone.
        if(r.useCommonCalibration && r.maximumScale) {
          commonMaximum = std::min(commonMaximum.value_or(*r.maximumScale), *r.maximumScale);
        }
      }
      xmlAddChild(module, xmlNewText(xml::text("\n  ")));

      if(commonMaximum) {
        xmlNode* common = childModule(root, "CommonCalibration");
        if(common == nullptr) {
          // A missing module is put after "Rotations" on a line of its own. It starts with just
          // the text before its closing tag, so the code below finds a text node at the end and
          // places the entry before it.
          xmlAddNextSibling(module, xmlNewText(xml::text("\n  ")));
          common = xmlAddNextSibling(module->next, xmlNewNode(nullptr, xml::text("module")));
          xmlNewProp(common, xml::text("name"), xml::text("CommonCalibration"));
          xmlAddChild(common, xmlNewText(xml::text("\n  ")));
        }
        for(xmlNode* node = common->children; node != nullptr; node = node->next) {
          if(xml::isElement(node, "variable") && xml::attribute(node, "name") == "maximumScale") {
            xmlSetProp(node, xml::text("value"), xml::text(exactText(*commonMaximum).c_str()));
            return text(document);
          }
        }
        // Before the text that closes the module, indented as its other entries.
        xmlNode* last = common->last;
        xmlNode* variable = xmlNewNode(nullptr, xml::text("variable"));
        // addVariable needs a parent, so a throwaway element serves as one. Its first child is the
        // empty indentation text, its second the wanted entry, which is unlinked because freeing
        // the parent frees its children too.
        addVariable(variable, {"maximumScale", "double", exactText(*commonMaximum)}, "");
        xmlNode* entry = variable->children->next;
        xmlUnlinkNode(entry);
        xmlFreeNode(variable);
        if(last != nullptr && last->type == XML_TEXT_NODE) {
          // In this order: libxml2 merges a text node into a text node beside it.
          xmlAddPrevSibling(last, entry);
          xmlAddPrevSibling(entry, xmlNewText(xml::text("\n    ")));
        } else {
          // The module is empty or does not end in text, so the indentation before the entry and
          // before the closing tag is added here.
          xmlAddChild(common, xmlNewText(xml::text("\n    ")));
          xmlAddChild(common, entry);
          xmlAddChild(common, xmlNewText(xml::text("\n  ")));
        }
      }
      return text(document);
    }

    /** The example's register map: its comment lines up to the first register, and that register's format. */
    struct RegisterFormat {
      std::string header;
      std::string bar, width, fractionalBits, isSigned;

      /**
       * The largest table value the registers hold: DeviceAccess rounds a value to the nearest multiple of
       * 2^-fractionalBits and saturates beyond the largest word.
       */
      [[nodiscard]] double largestValue() const
      {
        // A signed register gives one bit to the sign. Width 16 with 14 fractional bits, signed,
        // gives bits = 15 and (2^15 - 1) / 2^14 = 32767 / 16384, about 1.99994; unsigned it would
        // be 65535 / 16384, about 3.99994. Any text but "0" counts as signed.
        const int bits = std::stoi(width) - (isSigned == "0" ? 0 : 1);
        return std::ldexp(std::ldexp(1.0, bits) - 1.0, -std::stoi(fractionalBits));
      }
    };

    // Stops at the first line that is neither blank nor a comment, so the registers after it are
    // neither read nor checked.
    RegisterFormat registerFormat(const fs::path& example)
    {
      const fs::path file = example / registerMapFile;
      std::istringstream in(readText(file));
      RegisterFormat format;
      for(std::string line; std::getline(in, line);) {
        const auto content = trimmed(line);
        if(content.empty() || content.starts_with('#')) {
          format.header += line + "\n";
          continue;
        }
        std::vector<std::string> columns;
        for(std::size_t at = 0; at < content.size();) {
          const auto start = content.find_first_not_of(" \t", at);
          if(start == std::string_view::npos) {
            break;
          }
          const auto end = std::min(content.find_first_of(" \t", start), content.size());
          columns.emplace_back(content.substr(start, end - start));
          at = end;
        }
        const auto whole = [](const std::string& text, int low, int high) {
          int value{};
          const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
          // The whole text must be used up, so "16x" and "1.5" are refused, as are numbers too
          // large for int. largestValue relies on this when it calls std::stoi.
          return error == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
        };
        // bar, width, fractional bits, signed
        if(columns.size() < 8 || !whole(columns[5], 1, 32) || !whole(columns[6], -1000, 1000)) {
          throw std::invalid_argument(file.string() + ": its first register has no fixed-point format: " + line);
        }
        format.bar = columns[4];
        format.width = columns[5];
        format.fractionalBits = columns[6];
        format.isSigned = columns[7];
        return format;
      }
      throw std::invalid_argument(file.string() + ": holds no register");
    }

    /** The example's comment lines, then two registers per rotation in the example's format. */
    std::string registerMap(const RegisterFormat& format, const std::vector<RotationConfiguration>& rotations)
    {
      // In the example's columns, wider where a value needs it.
      auto column = [](std::string value, std::size_t width) {
        // At least two blanks follow a value of any length, so columns never run together: 19
        // characters in a column of 26 get 7 blanks, while 30 characters widen it to 32.
        value.resize(std::max(value.size() + 2, width), ' ');
        return value;
      };
      std::string text = format.header;
      std::uint64_t address = 0;
      for(const auto& r : rotations) {
        for(const char* table : {"COSINE", "SINE"}) {
          // Each table value takes four bytes whatever the register width, and the tables follow
          // each other without gaps. With tableLength 1024 the first rotation has its cosine table
          // at 0 and its sine table at 4096, and the next rotation starts at 8192.
          const std::uint64_t bytes = 4ULL * r.tableLength;
          std::string line = column(registerName(r, table), 26) + column(std::to_string(r.tableLength), 10) +
                             column(std::to_string(address), 9) + column(std::to_string(bytes), 7) +
                             column(format.bar, 5) + column(format.width, 7) + column(format.fractionalBits, 10) +
                             format.isSigned;
          text += line + "\n";
          address += bytes;
        }
      }
      return text;
    }

    /**
     * The rotations with the largest combined scale each whose tables (the cosine table up to the combined scale, the
     * sine table up to it times sineFactor) the registers hold.
     */
    std::vector<RotationConfiguration> withLimits(std::vector<RotationConfiguration> rotations,
                                                  const RegisterFormat& format)
    {
      for(auto& r : rotations) {
        // The table with the larger values decides. With a largest value of 1.5, a sineFactor of
        // -2 gives 1.5 / 2 = 0.75, while 0.5 gives 1.5 / 1, as the cosine table is then the larger
        // one. The 1.0 also keeps a factor of 0 from dividing by zero.
        r.maximumScale = format.largestValue() / std::max(1.0, std::abs(r.sineFactor));
      }
      return rotations;
    }

    /** The example's logical name map with a module per rotation, both tables on the example's first target device. */
    std::string logicalNameMap(const fs::path& example, const std::vector<RotationConfiguration>& rotations)
    {
      const fs::path file = example / logicalNameMapFile;
      const xml::Document document = readXml(file);
      xmlNode* root = xmlDocGetRootElement(document.get());
      const xmlNode* module = root != nullptr ? xml::child(root, "module") : nullptr;
      const xmlNode* redirected =
          module != nullptr ? xml::child(const_cast<xmlNode*>(module), "redirectedRegister") : nullptr;
      const xmlNode* device =
          redirected != nullptr ? xml::child(const_cast<xmlNode*>(redirected), "targetDevice") : nullptr;
      // Each step of the search passes a null on, so this one check covers a missing root, module,
      // redirected register or target device.
      if(device == nullptr) {
        throw std::invalid_argument(file.string() + ": has no module with a redirected register");
      }
      xmlChar* content = xmlNodeGetContent(device);
      // Copied before removeChildren(root), which frees the node it comes from. xmlNodeGetContent
      // allocates its result, hence the xmlFree.
      const std::string targetDevice(reinterpret_cast<const char*>(content));
      xmlFree(content);

      removeChildren(root);
      for(const auto& r : rotations) {
        xmlNode* instance = addElement(root, "module", "\n  ");
        xmlNewProp(instance, xml::text("name"), xml::text(r.name.c_str()));
        for(const auto& [variable, table] : {std::pair{"cosineTable", "COSINE"}, std::pair{"sineTable", "SINE"}}) {
          xmlNode* register_ = addElement(instance, "redirectedRegister", "\n    ");
          xmlNewProp(register_, xml::text("name"), xml::text(variable));
          addElement(register_, "targetDevice", "\n      ", targetDevice.c_str());
          addElement(register_, "targetRegister", "\n      ", registerName(r, table).c_str());
          xmlAddChild(register_, xmlNewText(xml::text("\n    ")));
        }
        xmlAddChild(instance, xmlNewText(xml::text("\n  ")));
      }
      xmlAddChild(root, xmlNewText(xml::text("\n")));
      return text(document);
    }

  } // namespace

  std::vector<RotationConfiguration> readRotationList(const fs::path& file)
  {
    std::ifstream in(file);
    if(!in) {
      throw std::invalid_argument(file.string() + ": cannot be read");
    }
    // The line's fields after the name: each rotation entry, the required ones first.
    const auto entries = rotationEntries();
    // Builds the format shown in the error message. Each optional entry opens a bracket, and all
    // are closed at the end: with a and b required and c and d optional it is "name,a,b[,c[,d]]".
    std::string expected = "name";
    std::size_t required = 0;
    for(const auto& entry : entries) {
      expected += (entry.generatedDefault ? "[," : ",") + entry.name;
      required += entry.generatedDefault ? 0 : 1;
    }
    expected += std::string(entries.size() - required, ']');

    std::vector<RotationConfiguration> rotations;
    // By the name of their registers: the rotation and its line.
    std::map<std::string, std::pair<std::string, int>> registerOwners;
    int lineNumber = 0;
    for(std::string line; std::getline(in, line);) {
      ++lineNumber;
      const auto content = trimmed(line);
      if(content.empty() || content.starts_with('#')) {
        continue;
      }
      const std::string at = file.string() + ":" + std::to_string(lineNumber) + ": ";
      const auto f = fields(content, ',');
      // The name adds one to both limits: three required and three optional entries allow 4 to 7
      // fields.
      if(f.size() < 1 + required || f.size() > 1 + entries.size()) {
        throw std::invalid_argument(at + "expected " + expected);
      }
      std::map<std::string, std::string> texts;
      for(std::size_t i = 0; i < entries.size(); ++i) {
        // Field 0 is the name, so entry i is in field i + 1. Entries can only be left out at the
        // end, where the count check leaves just optional ones, so the default exists. An empty
        // field between commas counts as given and stays empty.
        std::string text = i + 1 < f.size() ? std::string(f[i + 1]) : *entries[i].generatedDefault;
        // Numbers as the tool reads them, written as the server reads them back exactly.
        if(const auto number = parseNumber(text); number && entries[i].type == "double") {
          // A value such as "+2.50e0" becomes "2.5"; a text that parseNumber refuses goes on
          // unchanged for readRotation to judge.
          text = exactText(*number);
        }
        texts[entries[i].name] = text;
      }
      try {
        rotations.push_back(readRotation(std::string(f[0]), texts));
      } catch(const llrf::runtime_error& e) {
        throw std::invalid_argument(at + e.what());
      }
      const auto& rotation = rotations.back();
      if(const auto other = registerOwners.find(upper(rotation.name)); other != registerOwners.end()) {
        throw std::invalid_argument(at + "rotation '" + rotation.name + "': its registers would have the names of " +
                                    "rotation '" + other->second.first + "' of line " +
                                    std::to_string(other->second.second));
      }
      registerOwners[upper(rotation.name)] = {rotation.name, lineNumber};
    }
    return rotations;
  }

  void writeDeployment(const fs::path& example, const std::vector<RotationConfiguration>& rotations,
                       const fs::path& target)
  {
    checkRotations(rotations);
    // Made before anything is written, so that nothing is left of a deployment that cannot be made.
    const RegisterFormat format = registerFormat(example);
    // The steps below need this list and not the caller's: configuration takes the common scale
    // from the maximumScale set here.
    const auto limited = withLimits(rotations, format);
    const std::string config = configuration(example, limited);
    const std::string map = registerMap(format, limited);
    const std::string xlmap = logicalNameMap(example, limited);

    std::error_code error;
    if(fs::exists(target, error) && !fs::is_empty(target, error)) {
      throw std::invalid_argument(target.string() + ": exists and is not empty; the deployment is written into a new "
                                                    "directory only");
    }
    fs::create_directories(target, error);
    if(error) {
      throw std::runtime_error(target.string() + ": cannot be made: " + error.message());
    }
    for(const auto& entry : fs::directory_iterator(example)) {
      const auto name = entry.path().filename();
      // These three are generated, so the example's are left out. Only names at the top level are
      // compared; files of the same name in subdirectories are copied with them.
      if(name == configurationFile || name == registerMapFile || name == logicalNameMapFile) {
        continue;
      }
      fs::copy(entry.path(), target / name, fs::copy_options::recursive, error);
      if(error) {
        throw std::runtime_error((target / name).string() + ": cannot be copied: " + error.message());
      }
    }
    writeText(target / configurationFile, config);
    writeText(target / registerMapFile, map);
    writeText(target / logicalNameMapFile, xlmap);
  }

} // namespace tessavo
