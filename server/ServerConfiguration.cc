// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ServerConfiguration.h"

#include "Xml.h"

#include "llrf/Exception.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tessavo {

  namespace {

    using Texts = std::map<std::string, std::string>;

    /**
     * An entry of a module: its name, what its value must be, and how its text reaches the member that holds it
     * (optional ones in a std::optional).
     */
    template <typename Struct>
    struct Field {
      std::string name;
      EntryKind kind;
      // fromTexts() refuses a module that lacks an entry without this flag; with it, the member
      // keeps its initial value.
      bool optional;
      std::string description; ///< what it is, as operators' tools show it
      std::string unit;
      bool listed;                  ///< in a rotation list of `tessavo deployment`, which derives the others
      // Null stands for no default, which rotationEntries() passes on as an empty optional.
      const char* generatedDefault; ///< what `tessavo deployment` writes where a rotation list has none
      std::function<void(Struct&, const std::string&)> read;         ///< from a text that kind.problem() accepts
      std::function<std::optional<std::string>(const Struct&)> text; ///< nothing where the member holds none
      // Built from the address of the value inside the struct, not from a copy, so it may be used
      // only as long as the struct lives and the entry stays in place.
      std::function<std::optional<EntryValue>(Struct&)> value;       ///< nothing where the member holds none
    };

    // What the framework accepts as a module or variable name, and the types its reader knows.
    constexpr std::string_view nameCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
    // checkTree() holds each variable of the file against this list, while the modules read here
    // need the one exact type of their field.
    constexpr std::string_view knownTypes[] = {"int8",  "uint8",  "int16", "uint16", "int32",  "uint32",
                                               "int64", "uint64", "float", "double", "string", "boolean"};

    bool isName(const std::string& name)
    {
      return !name.empty() && name.find_first_not_of(nameCharacters) == std::string::npos;
    }

    /** Reads the whole text as T, or nothing. */
    template <typename T>
    std::optional<T> parse(const std::string& value)
    {
      // std::from_chars skips no white space and ignores the locale, and the end has to be
      // reached: "12 " and "1.5" are refused as whole numbers, the latter because reading stops at
      // the point. A number too large for T sets an error and is refused as well.
      T result{};
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), result);
      if(value.empty() || error != std::errc() || end != value.data() + value.size()) {
        return std::nullopt;
      }
      return result;
    }

    std::string tableLengthProblem(const std::string& value)
    {
      // The order of the conditions matters: the count is dereferenced only after it is known to
      // hold a value. An empty result means that the text is good, here and in the other checks of
      // this kind.
      if(const auto count = parse<std::uint32_t>(value); !count || *count == 0 || *count > maximumTableLength) {
        return "is not a whole number from 1 to " + std::to_string(maximumTableLength);
      }
      return {};
    }

    std::string numberProblem(const std::string& value)
    {
      // std::from_chars also accepts "inf" and "nan", so a successful parse alone does not make a
      // usable number.
      if(const auto number = parse<double>(value); !number || !std::isfinite(*number)) {
        return "is not a finite decimal number";
      }
      return {};
    }

    std::string positiveProblem(const std::string& value)
    {
      // Zero is refused along with the negative numbers: "0" and "-1" both fail, "1e-7" passes.
      if(const auto number = parse<double>(value); !number || !std::isfinite(*number) || !(*number > 0)) {
        return "is not a positive finite decimal number";
      }
      return {};
    }

    std::string booleanProblem(const std::string& value)
    {
      // The comparison is exact: "True" or "yes" is refused, and valueOf() relies on these four
      // texts being the only ones that reach it.
      return value == "true" || value == "false" || value == "1" || value == "0" ? "" : "is not true, false, 1 or 0";
    }

    std::string textProblem(const std::string& value)
    {
      return value.empty() ? "is empty" : "";
    }

    /** The value of a text that its kind accepts. */
    template <typename T>
    T valueOf(const std::string& text)
    {
      // Of the four accepted texts two mean true, so any other that arrives here is "false" or
      // "0".
      if constexpr(std::is_same_v<T, bool>) {
        return text == "true" || text == "1";
      } else if constexpr(std::is_same_v<T, std::string>) {
        return text;
      } else {
        // Relies on the kind's check having run: the optional is dereferenced without a test, so a
        // text that does not parse must never get this far.
        return *parse<T>(text);
      }
    }

    /** A value as the file writes it, and as the framework's reader reads it back exactly. */
    template <typename T>
    std::string textOf(const T& value)
    {
      if constexpr(std::is_same_v<T, bool>) {
        return value ? "true" : "false";
      } else if constexpr(std::is_same_v<T, std::string>) {
        return value;
      } else {
        // Without a precision, std::to_chars writes the shortest text that reads back to the same
        // value, so 0.1 becomes "0.1". For a double that takes 24 characters at most, which the
        // buffer holds.
        char text[32];
        return {text, std::to_chars(text, text + sizeof text, value).ptr};
      }
    }

    // Tells field() whether a member is a std::optional, and so whether its entry may be left out
    // of the file.
    template <typename T>
    struct IsOptional : std::false_type {
    };
    template <typename T>
    struct IsOptional<std::optional<T>> : std::true_type {
    };

    /** What a field is for: its description and unit, and how a rotation list of `tessavo deployment` gives it. */
    struct About {
      const char* description;
      // The defaults let a row of the tables below stop early: {"table length"} alone is an entry
      // without a unit that is listed and has no generated default.
      const char* unit = "";
      bool listed = true;
      const char* generatedDefault = nullptr;
    };

    /** The field of an entry held by `member`. */
    template <typename Struct, typename T>
    Field<Struct> field(const char* name, const EntryKind& kind, T Struct::*member, const About& about)
    {
      // The member's own type decides whether the entry is optional, so making a member a
      // std::optional is all it takes to let the file omit it. The functions capture just the
      // pointer to the member; the object comes with each call, so one field serves every
      // instance.
      if constexpr(IsOptional<T>::value) {
        using Value = typename T::value_type;
        // The initialisers follow the order in which Field declares its members; a member added or
        // moved there has to be added or moved here, below and in moduleField().
        return {name,
                kind,
                true,
                about.description,
                about.unit,
                about.listed,
                about.generatedDefault,
                [member](Struct& s, const std::string& text) { s.*member = valueOf<Value>(text); },
                [member](const Struct& s) { return s.*member ? std::optional(textOf(*(s.*member))) : std::nullopt; },
                [member](Struct& s) { return s.*member ? std::optional(EntryValue(&*(s.*member))) : std::nullopt; }};
      } else {
        // A plain member always holds something, so text and value never come back empty for it,
        // even where the module was not in the file.
        return {name,
                kind,
                false,
                about.description,
                about.unit,
                about.listed,
                about.generatedDefault,
                [member](Struct& s, const std::string& text) { s.*member = valueOf<T>(text); },
                [member](const Struct& s) { return std::optional(textOf(s.*member)); },
                [member](Struct& s) { return std::optional(EntryValue(&(s.*member))); }};
      }
    }

    // The schema of the configuration file: every module beside "Rotations", and each instance below it.
    using Rotation = RotationConfiguration;
    using Common = CommonCalibrationConfiguration;
    // Reading, writing, visiting and describing a rotation all walk this table, so a new row is
    // enough to make an entry known to them. The order of the rows is the order in which
    // writeRotation() and rotationEntries() return the entries. The instance's name is not a row,
    // as it comes from the module element itself.
    const Field<Rotation> rotationFields[] = {
        field("tableLength", entryKinds::tableLength, &Rotation::tableLength, {"table length"}),
        field("phaseStep", entryKinds::number, &Rotation::phaseStep,
              {"phase step from one element to the next", "deg"}),
        field("sineFactor", entryKinds::number, &Rotation::sineFactor, {"factor of the sine table"}),
        field("useCommonCalibration", entryKinds::boolean, &Rotation::useCommonCalibration,
              {"uses the common calibration", "", true, "true"}),
        // A scale the rotation module would reject: the server would start with its error message.
        field("initialScale", entryKinds::positive, &Rotation::initialScale, {"first own scale", "", true, "1"}),
        field("initialAngle", entryKinds::number, &Rotation::initialAngle, {"first own angle", "deg", true, "0"}),
        field("maximumScale", entryKinds::positive, &Rotation::maximumScale,
              {"largest combined scale whose tables the board holds", "", false}),
    };
    const Field<Common> commonCalibrationFields[] = {
        field("initialScale", entryKinds::positive, &Common::initialScale, {"first common scale"}),
        field("initialAngle", entryKinds::number, &Common::initialAngle, {"first common angle", "deg"}),
        field("maximumScale", entryKinds::positive, &Common::maximumScale,
              {"largest common scale whose tables every rotation's board holds"}),
    };
    // Both entries go through the text check, so an empty file name or alias is refused while the
    // file is read.
    const Field<DeviceConfiguration> deviceFields[] = {
        field("dmapFile", entryKinds::text, &DeviceConfiguration::dmapFile, {"file that names the board"}),
        field("alias", entryKinds::text, &DeviceConfiguration::alias, {"board's name in that file"}),
    };

    /** An entry's value of its type, from a text that its kind accepts. */
    EntryData dataOf(const EntryKind& kind, const std::string& text)
    {
      // The type name picks the C++ type that is stored, and with it the one that textOf() later
      // writes. Any type name other than these three is stored as the text itself, so a kind with
      // a new numeric type needs a branch here.
      const std::string_view type = kind.type;
      if(type == "uint32") {
        return valueOf<std::uint32_t>(text);
      }
      if(type == "double") {
        return valueOf<double>(text);
      }
      if(type == "boolean") {
        return valueOf<bool>(text);
      }
      return text;
    }

    /** The field of an entry of a control system's module, held among the module's entries by its name. */
    Field<ModuleEntries> moduleField(const ModuleEntry& entry)
    {
      // The functions below capture copies of the name and the kind, so the field does not depend
      // on the entry it was made from. Unlike the fields from field(), they find the value by name
      // in a map, where a missing key plays the part of an empty optional.
      const std::string name = entry.name;
      const EntryKind kind = entry.kind;
      return {entry.name,
              entry.kind,
              entry.optional,
              entry.description,
              entry.unit,
              false,
              nullptr,
              [name, kind](ModuleEntries& m, const std::string& text) { m[name] = dataOf(kind, text); },
              [name](const ModuleEntries& m) -> std::optional<std::string> {
                const auto found = m.find(name);
                if(found == m.end()) {
                  return std::nullopt;
                }
                return std::visit([](const auto& v) { return textOf(v); }, found->second);
              },
              [name](ModuleEntries& m) -> std::optional<EntryValue> {
                // Searches with find() rather than operator[], which would insert an entry that
                // the file never gave.
                const auto found = m.find(name);
                if(found == m.end()) {
                  return std::nullopt;
                }
                return std::visit([](auto& v) { return EntryValue(&v); }, found->second);
              }};
    }

    std::vector<Field<ModuleEntries>> moduleFields(const ConfigurationModule& module)
    {
      // The fields are built anew on each call and belong to the returned vector; a caller that
      // makes a span of them has to keep the vector in a variable for as long as it uses the span.
      std::vector<Field<ModuleEntries>> fields;
      for(const auto& entry : module.entries) {
        fields.push_back(moduleField(entry));
      }
      return fields;
    }

    // The functions below deduce the struct from a std::span argument, which does not work from a
    // plain array; this makes the conversion beforehand.
    template <typename Struct, std::size_t n>
    std::span<const Field<Struct>> all(const Field<Struct> (&fields)[n])
    {
      return fields;
    }

    /**
     * Calls `f(name, fields, module)` for each module beside "Rotations" that `c` holds, `module` a pointer to its
     * entries, the control systems' modules after the shared ones.
     */
    template <typename Configuration, typename F>
    void forEachModule(Configuration& c, F&& f)
    {
      // This module is visited whether or not the file has it. The type of the third argument
      // differs from call to call, so f has to be generic, such as a lambda with auto parameters.
      f("CommonCalibration", all(commonCalibrationFields), &c.commonCalibration);
      if(c.device) {
        f("Device", all(deviceFields), &*c.device);
      }
      // Walks the list of known modules rather than the map, so the order is that of the list and
      // a module the configuration does not hold is passed over.
      for(const auto* module : controlSystemModules()) {
        if(const auto found = c.modules.find(module->name); found != c.modules.end()) {
          const auto fields = moduleFields(*module);
          f(module->name, std::span<const Field<ModuleEntries>>(fields), &found->second);
        }
      }
    }

    /**
     * The module's entries from their texts: every entry that is not optional there, each a good value of its kind,
     * and no other.
     */
    template <typename Struct>
    Struct fromTexts(std::span<const Field<Struct>> fields, const Texts& texts, const std::string& where)
    {
      auto fail = [&](const std::string& problem) { throw llrf::runtime_error(where + problem); };
      // Unknown names are looked for first, so a misspelled entry is reported under the name that
      // was typed and not as the missing one. entryTexts() has already done this for the file;
      // texts that come through readRotation() are checked here for the first time.
      for(const auto& [name, text] : texts) {
        if(std::ranges::find_if(fields, [&](const auto& f) { return name == f.name; }) == fields.end()) {
          fail("unknown entry '" + name + "'");
        }
      }
      Struct result{};
      for(const auto& field : fields) {
        const auto text = texts.find(field.name);
        if(text == texts.end()) {
          // An optional entry that is absent is no error: its member stays as the struct
          // initialises it.
          if(!field.optional) {
            fail("entry '" + field.name + "': missing");
          }
          continue;
        }
        // The check has to come before the read, which parses without testing. A table length of
        // "0" ends as: entry 'tableLength': value '0' is not a whole number, followed by the
        // allowed range.
        if(const std::string problem = field.kind.problem(text->second); !problem.empty()) {
          fail("entry '" + field.name + "': value '" + text->second + "' " + problem);
        }
        field.read(result, text->second);
      }
      return result;
    }

    /** The texts of a module's entries that hold a value, in the order of its fields. */
    template <typename Struct>
    std::vector<EntryText> toTexts(std::span<const Field<Struct>> fields, const Struct& module)
    {
      std::vector<EntryText> texts;
      for(const auto& field : fields) {
        // An optional member without a value yields no text and is left out rather than written as
        // an empty one, which the checks would refuse on reading it back.
        if(const auto text = field.text(module)) {
          texts.push_back({field.name, field.kind.type, *text});
        }
      }
      return texts;
    }

    /** Calls visit(prefix + name, value) for each entry of the module that holds a value. */
    template <typename Struct>
    void visitEntries(std::span<const Field<Struct>> fields, Struct& module, const std::string& prefix,
                      const std::function<void(const std::string&, EntryValue)>& visit)
    {
      for(const auto& field : fields) {
        // Entries without a value are skipped, so the visitor never meets an empty one. What it
        // gets refers to the module passed in, which has to outlive any use of it.
        if(const auto value = field.value(module)) {
          visit(prefix + field.name, *value);
        }
      }
    }

    /**
     * The texts of a module's entries: each a <variable> of its type with a value, at most once, and no other element.
     * Their values are checked by fromTexts().
     */
    template <typename Struct>
    Texts entryTexts(const xmlNode* module, std::span<const Field<Struct>> fields, const std::string& where)
    {
      auto fail = [&](const std::string& problem) { throw llrf::runtime_error(where + problem); };
      Texts texts;
      for(const xmlNode* child = module->children; child != nullptr; child = child->next) {
        // White space and comments between the elements are nodes of their own and are passed
        // over.
        if(child->type != XML_ELEMENT_NODE) {
          continue;
        }
        // Read before the element is known to be a variable, so that the message about an
        // unexpected element can name it.
        const std::string name = xml::attribute(child, "name").value_or("");
        if(!xml::isElement(child, "variable")) {
          fail("unexpected <" + xml::name(child) + "> '" + name + "'");
        }
        const auto field = std::ranges::find_if(fields, [&](const auto& f) { return name == f.name; });
        if(field == fields.end()) {
          fail("unknown entry '" + name + "'");
        }
        const std::string at = "entry '" + name + "': ";
        // Without this test the map would silently keep the last of two values.
        if(texts.contains(name)) {
          fail(at + "given more than once");
        }
        const auto type = xml::attribute(child, "type");
        // The attribute is optional, and an empty optional equals no string, so a variable without
        // a type is refused too, with '' shown as its type.
        if(type != field->kind.type) {
          fail(at + "type '" + type.value_or("") + "', expected '" + field->kind.type + "'");
        }
        const auto value = xml::attribute(child, "value");
        // An entry here is a single value: the array form with <value> children, which checkTree()
        // allows elsewhere, is refused. An empty value attribute passes this point and is left to
        // the check of its kind.
        if(!value) {
          fail(at + "no value attribute");
        }
        texts[name] = *value;
      }
      return texts;
    }

    /**
     * The rest of the file as far as the framework's reader would refuse it: that reader runs inside the application's
     * constructor, which cannot pass its exception on, so what it cannot read must be refused before.
     */
    void checkTree(const xmlNode* module, const std::string& where)
    {
      for(const xmlNode* child = module->children; child != nullptr; child = child->next) {
        if(child->type != XML_ELEMENT_NODE) {
          continue;
        }
        const auto name = xml::attribute(child, "name");
        // The path grows with each level: "Rotations", then "Rotations/cavity1", then
        // "Rotations/cavity1/tableLength", so a message tells where in the tree the element
        // stands.
        const std::string at = where + (where.empty() ? "" : "/") + name.value_or("");
        auto fail = [](const std::string& problem) { throw llrf::runtime_error(problem); };
        if(xml::isElement(child, "module")) {
          if(!name || !isName(*name)) {
            fail("module '" + at + "': the name may only hold letters, digits and underscores");
          }
          // Goes down to any depth, since modules may be nested.
          checkTree(child, at);
        } else if(xml::isElement(child, "variable")) {
          if(!name || !isName(*name)) {
            fail("variable '" + at + "': the name may only hold letters, digits and underscores");
          }
          const auto type = xml::attribute(child, "type").value_or("");
          if(std::find(std::begin(knownTypes), std::end(knownTypes), type) == std::end(knownTypes)) {
            fail("variable '" + at + "': unknown type '" + type + "'");
          }
          // With a value attribute the variable is a scalar and its children are not looked at;
          // without one it has to be an array, checked below.
          if(xml::attribute(child, "value")) {
            continue;
          }
          bool hasValue = false;
          for(const xmlNode* value = child->children; value != nullptr; value = value->next) {
            if(value->type != XML_ELEMENT_NODE) {
              continue;
            }
            // The index has to parse as a whole number, so a missing one, read as empty text, is
            // refused like "x" or "-1".
            if(!xml::isElement(value, "value") || !parse<std::size_t>(xml::attribute(value, "i").value_or("")) ||
               !xml::attribute(value, "v")) {
              fail("variable '" + at + "': each element of an array is <value i=\"INDEX\" v=\"VALUE\"/>");
            }
            hasValue = true;
          }
          // An array without elements counts as a variable without a value.
          if(!hasValue) {
            fail("variable '" + at + "': no value");
          }
        } else {
          fail("unexpected <" + xml::name(child) + ">" + (where.empty() ? "" : " in module '" + where + "'"));
        }
      }
    }

    /** The root's modules of one name: none, or the one, or an error. */
    const xmlNode* topLevelModule(const xmlNode* root, const std::string& name, const std::string& fileName)
    {
      const xmlNode* found = nullptr;
      // Runs through all children instead of stopping at the first match, which is how a second
      // module of the same name is noticed.
      for(const xmlNode* child = root->children; child != nullptr; child = child->next) {
        if(xml::isElement(child, "module") && xml::attribute(child, "name") == name) {
          if(found != nullptr) {
            throw llrf::runtime_error(fileName + ": module '" + name + "' given more than once");
          }
          found = child;
        }
      }
      return found;
    }

    /**
     * Refuses a module at the top that no server reads: a misspelled one would otherwise be left out without a word,
     * and a server would run without what it holds (a board, a login).
     */
    void checkModuleNames(const xmlNode* root, const std::string& fileName)
    {
      // Has to name each module that checkServerConfiguration() reads; one that is read there but
      // missing here would be refused as unknown.
      std::vector<std::string> known{"Rotations", "CommonCalibration", "Device"};
      for(const auto* module : controlSystemModules()) {
        known.push_back(module->name);
      }
      for(const xmlNode* child = root->children; child != nullptr; child = child->next) {
        // Other elements at the top are not judged here; checkTree() looks at them later.
        if(!xml::isElement(child, "module")) {
          continue;
        }
        // A module without a name is looked up as an empty one, so it is reported as unknown
        // rather than skipped.
        const std::string name = xml::attribute(child, "name").value_or("");
        if(std::ranges::find(known, name) == known.end()) {
          std::string list;
          for(const auto& k : known) {
            list += (list.empty() ? "" : ", ") + k;
          }
          throw llrf::runtime_error(fileName + ": module '" + name + "': no server knows it; the modules are " + list);
        }
      }
    }

    void checkRotationName(const std::string& name, const std::string& where)
    {
      // The name becomes a part of variable paths such as "/cavity1/scale", where a slash or a
      // space in it would change the path. The file and readRotation() share this check.
      if(!isName(name)) {
        throw llrf::runtime_error(where + ": the name may only hold letters, digits and underscores");
      }
    }

  } // namespace

  namespace entryKinds {
    const EntryKind tableLength{"uint32", tableLengthProblem};
    // Shares its type name with the next kind and differs in the check only: an angle of -30 is a
    // good number, but the same text is refused for a scale.
    const EntryKind number{"double", numberProblem};
    const EntryKind positive{"double", positiveProblem};
    const EntryKind boolean{"boolean", booleanProblem};
    const EntryKind text{"string", textProblem};
  } // namespace entryKinds

  // Returns null where the file has no such module. The pointer leads into this configuration and
  // is good only while the module stays in it.
  const ModuleEntries* ServerConfiguration::optionalModule(const ConfigurationModule& module) const
  {
    const auto found = modules.find(module.name);
    return found == modules.end() ? nullptr : &found->second;
  }

  const ModuleEntries& ServerConfiguration::requiredModule(const ConfigurationModule& module) const
  {
    if(const auto* entries = optionalModule(module)) {
      return *entries;
    }
    std::string entries;
    for(const auto& entry : module.entries) {
      // The message lists just the entries that must be given, so that the operator can write the
      // module from it.
      if(!entry.optional) {
        entries += (entries.empty() ? "" : ", ") + entry.name;
      }
    }
    throw llrf::runtime_error(configurationFile + ": module '" + module.name + "': missing; " + module.program +
                              " needs it (entries " + entries + ")");
  }

  // Gives the text as textOf() writes it, not as the file had it: a boolean given as "1" comes
  // back as "true". Nothing is returned for an entry that the module does not hold.
  std::optional<std::string> entryText(const ModuleEntries& module, const std::string& entry)
  {
    const auto found = module.find(entry);
    if(found == module.end()) {
      return std::nullopt;
    }
    return std::visit([](const auto& value) { return textOf(value); }, found->second);
  }

  ServerConfiguration checkServerConfiguration(const std::string& fileName)
  {
    // Owns the tree; root and every node pointer below point into it. What goes into the
    // configuration is copied into strings and values, so nothing of the result depends on the
    // document.
    const xml::Document document = xml::read(fileName);
    if(!document) {
      throw llrf::runtime_error(fileName + ": cannot be read" + xml::lastError());
    }
    const xmlNode* root = xmlDocGetRootElement(document.get());
    if(root == nullptr || !xml::isElement(root, "configuration")) {
      throw llrf::runtime_error(fileName + ": the root element is not <configuration>");
    }

    ServerConfiguration configuration;
    const xmlNode* rotations = topLevelModule(root, "Rotations", fileName);
    if(rotations == nullptr) {
      throw llrf::runtime_error(fileName + ": module 'Rotations': missing");
    }
    for(const xmlNode* child = rotations->children; child != nullptr; child = child->next) {
      if(child->type != XML_ELEMENT_NODE) {
        continue;
      }
      const std::string name = xml::attribute(child, "name").value_or("");
      const std::string where = fileName + ": instance '" + name + "'";
      if(!xml::isElement(child, "module")) {
        throw llrf::runtime_error(fileName + ": module 'Rotations': unexpected <" + xml::name(child) + "> '" + name +
                                  "'");
      }
      checkRotationName(name, where);
      // Two rotations of one name would share the same variable paths and, in maps keyed by path,
      // overwrite each other.
      if(std::ranges::find(configuration.rotations, name, &RotationConfiguration::name) !=
         configuration.rotations.end()) {
        throw llrf::runtime_error(where + " given more than once");
      }
      const auto texts = entryTexts(child, all(rotationFields), where + ": ");
      // fromTexts() leaves the name unset, as it is no entry of the table; it is filled in right
      // after.
      auto& rotation = configuration.rotations.emplace_back(fromTexts(all(rotationFields), texts, where + ": "));
      rotation.name = name;
    }
    if(configuration.rotations.empty()) {
      throw llrf::runtime_error(fileName + ": module 'Rotations': no instance");
    }
    // Runs before the modules beside "Rotations" are read, so a misspelled "Device" is refused
    // here instead of being taken for a configuration without a board.
    checkModuleNames(root, fileName);
    // Where the file lacks the module, the target keeps what it held: the common calibration its
    // initial values, the device none. The struct to build follows from the type of the fields.
    const auto read = [&](const std::string& name, auto fields, auto& module) {
      if(const xmlNode* element = topLevelModule(root, name, fileName)) {
        const std::string where = fileName + ": module '" + name + "': ";
        module = fromTexts(fields, entryTexts(element, fields, where), where);
      }
    };
    read("CommonCalibration", all(commonCalibrationFields), configuration.commonCalibration);
    read("Device", all(deviceFields), configuration.device);
    for(const auto* module : controlSystemModules()) {
      const auto fields = moduleFields(*module);
      // An optional keeps a module that is absent apart from one that is there without entries:
      // only the latter gets a key in the map, and optionalModule() finds it.
      std::optional<ModuleEntries> entries;
      read(module->name, std::span<const Field<ModuleEntries>>(fields), entries);
      if(entries) {
        configuration.modules[module->name] = std::move(*entries);
      }
    }
    try {
      // Comes last, so that the more specific messages above win for the modules they cover; this
      // pass goes over the whole tree again, including elements at the top that are no modules.
      // Its messages hold only the path in the tree, and the file name is put in front below.
      checkTree(root, "");
    } catch(const llrf::runtime_error& e) {
      throw llrf::runtime_error(fileName + ": " + e.what());
    }
    return configuration;
  }

  void forEachEntry(ServerConfiguration& configuration,
                    const std::function<void(const std::string& path, EntryValue value)>& visit)
  {
    // Rotations come first, in the order of the file, then the modules in the order of
    // forEachModule(). The paths have no leading slash here, as in "Rotations/cavity1/phaseStep",
    // unlike those of describeEntries().
    for(auto& rotation : configuration.rotations) {
      visitEntries(all(rotationFields), rotation, "Rotations/" + rotation.name + "/", visit);
    }
    forEachModule(configuration, [&](const std::string& name, auto fields, auto* module) {
      visitEntries(fields, *module, name + "/", visit);
    });
  }

  std::vector<EntryDescription> describeEntries(const ServerConfiguration& configuration)
  {
    std::vector<EntryDescription> descriptions;
    auto describe = [&](const auto& fields, auto& module, const std::string& prefix, const std::string& whose) {
      for(const auto& field : fields) {
        // Describes the same entries that forEachEntry() visits: those that hold a value. A
        // rotation without a maximum scale gets no description of one.
        if(field.text(module)) {
          // For cavity1's phase step this gives the path "/Rotations/cavity1/phaseStep", the
          // description "cavity1: phase step from one element to the next" and the unit "deg".
          descriptions.push_back({"/" + prefix + field.name, whose + ": " + field.description, field.unit});
        }
      }
    };
    ServerConfiguration c = configuration;
    for(auto& rotation : c.rotations) {
      describe(all(rotationFields), rotation, "Rotations/" + rotation.name + "/", rotation.name);
    }
    forEachModule(c, [&](const std::string& name, auto fields, auto* module) {
      describe(fields, *module, name + "/", "configuration " + name);
    });
    return descriptions;
  }

  std::map<std::string, double> initialSettings(const ServerConfiguration& configuration)
  {
    std::map<std::string, double> settings;
    // An entry that was not given adds no key, which keeps it apart from one given as 0.
    auto add = [&](const std::string& path, const std::optional<double>& value) {
      if(value) {
        settings[path] = *value;
      }
    };
    bool common = false;
    for(const auto& r : configuration.rotations) {
      add("/" + r.name + "/scale", r.initialScale);
      add("/" + r.name + "/angle", r.initialAngle);
      common = common || r.useCommonCalibration;
    }
    // The common values are left out when no rotation uses them, even if the file gives them. The
    // paths are those under which operatorMetadata() describes the inputs.
    if(common) {
      add("/Configuration/CommonCalibration/scale", configuration.commonCalibration.initialScale);
      add("/Configuration/CommonCalibration/angle", configuration.commonCalibration.initialAngle);
    }
    return settings;
  }

  std::span<const RotationEntry> rotationEntries()
  {
    // Built once, on the first call, and kept until the process ends, so the returned span stays
    // valid for its callers.
    static const std::vector<RotationEntry> entries = [] {
      std::vector<RotationEntry> result;
      for(const auto& field : rotationFields) {
        if(!field.listed) {
          continue;
        }
        // The test for null is needed because a std::string must not be made from a null pointer.
        result.push_back(
            {field.name, field.kind.type,
             field.generatedDefault != nullptr ? std::optional<std::string>(field.generatedDefault) : std::nullopt});
      }
      return result;
    }();
    return entries;
  }

  RotationConfiguration readRotation(const std::string& name, const std::map<std::string, std::string>& texts)
  {
    const std::string where = "rotation '" + name + "'";
    checkRotationName(name, where);
    // The same checks as for an instance in the file, apart from those of the XML elements and
    // their types. An entry that rotationEntries() does not list, such as the maximum scale, is
    // accepted here too.
    auto rotation = fromTexts(all(rotationFields), texts, where + ": ");
    rotation.name = name;
    return rotation;
  }

  std::vector<EntryText> writeRotation(const RotationConfiguration& rotation)
  {
    // The rotation's name is not among the texts, so a caller that wants to restore it with
    // readRotation() has to keep it separately.
    return toTexts(all(rotationFields), rotation);
  }

} // namespace tessavo
