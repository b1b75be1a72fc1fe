// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "SettingsFile.h"

#include "Xml.h"

#include "llrf/Exception.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <vector>

namespace tessavo {

  namespace {

    // Checks the settings file before a server starts and can keep a copy of it.
    // checkSettingsFile() first proves that the next version can be created, then reads the file
    // once, parses that text and walks its entries. Faults in the file's structure throw through
    // fail(), while an entry with a bad type or value is only recorded with its reason, so the
    // start can go on without it. The text read travels in the result, and keepSettingsFile()
    // later writes exactly that text to a new file beside the original.
    [[noreturn]] void fail(const std::string& fileName, const std::string& problem)
    {
      throw llrf::runtime_error(fileName + ": " + problem);
    }

    /** An input that the configuration declares: a scale, which the rotation takes above 0 only, or an angle. */
    struct DeclaredInput {
      bool scale{};
      std::optional<double> maximum; ///< of a scale: its drive limit, the largest whose tables the board holds
    };

    // Maps each input's path to the rule for its value. Entries whose path is not in this map are
    // checked against their type only.
    std::map<std::string, DeclaredInput> declaredInputs(const ServerConfiguration& configuration)
    {
      std::map<std::string, DeclaredInput> inputs;
      bool common = false;
      for(const auto& r : configuration.rotations) {
        inputs["/" + r.name + "/scale"] = {true, r.maximumScale};
        inputs["/" + r.name + "/angle"] = {};
        // The common calibration's inputs are declared once, and only if at least one rotation
        // uses them.
        common = common || r.useCommonCalibration;
      }
      if(common) {
        inputs["/Configuration/CommonCalibration/scale"] = {true, configuration.commonCalibration.maximumScale};
        inputs["/Configuration/CommonCalibration/angle"] = {};
      }
      return inputs;
    }

    template <typename T>
    bool parses(const std::string& text)
    {
      T value{};
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The whole text must be consumed and in range: "300" fails as uint8 with a range error, and
      // "1.0" fails as int32 because parsing stops at the point. Leading spaces and a plus sign
      // fail too.
      return !text.empty() && error == std::errc() && end == text.data() + text.size();
    }

    /** Whether the text is exactly a value of the framework's type, as the file names it. */
    std::optional<bool> isValueOf(const std::string& type, const std::string& text)
    {
      if(type == "int8") {
        return parses<std::int8_t>(text);
      }
      if(type == "uint8") {
        return parses<std::uint8_t>(text);
      }
      if(type == "int16") {
        return parses<std::int16_t>(text);
      }
      if(type == "uint16") {
        return parses<std::uint16_t>(text);
      }
      if(type == "int32") {
        return parses<std::int32_t>(text);
      }
      if(type == "uint32") {
        return parses<std::uint32_t>(text);
      }
      if(type == "int64") {
        return parses<std::int64_t>(text);
      }
      if(type == "uint64") {
        return parses<std::uint64_t>(text);
      }
      // The framework's reader takes "double" and "float", the names of its earlier files, as well.
      if(type == "float32" || type == "float") {
        return parses<float>(text);
      }
      if(type == "float64" || type == "double") {
        return parses<double>(text);
      }
      if(type == "Boolean") {
        return text == "0" || text == "1" || text == "true" || text == "false";
      }
      if(type == "string" || type == "Void") {
        return true;
      }
      // No value means that the type is unknown, which the caller tells apart from false, a known
      // type whose text does not fit.
      return std::nullopt;
    }

    /** Why a declared input's values cannot be used, or nothing. */
    std::string inputProblem(const DeclaredInput& input, const std::string& type,
                             const std::vector<std::string>& values, const std::string& limitedBy)
    {
      // Stricter than isValueOf(): a float32 entry is a valid value of the framework, yet not for
      // these inputs.
      if(type != "float64" && type != "double") {
        return "the input takes a double";
      }
      // Must come before values[0] is read, since an entry without any val element arrives here
      // with an empty vector.
      if(values.size() != 1) {
        return "the input takes one value";
      }
      double value{};
      // The result code needs no look, because the caller has already parsed every value as this
      // type.
      std::from_chars(values[0].data(), values[0].data() + values[0].size(), value);
      // from_chars() accepts "inf" and "nan", so such texts pass the type check and are stopped
      // only here.
      if(!std::isfinite(value)) {
        return "the input takes a finite number";
      }
      if(input.scale && !(value > 0)) {
        return "a scale is above 0";
      }
      // With limitedBy empty, a scale above the maximum is accepted; a scale equal to the maximum
      // always is.
      if(input.scale && input.maximum && value > *input.maximum && !limitedBy.empty()) {
        char maximum[32];
        // to_chars() writes no terminating null, so the string is built from the range up to the
        // returned end.
        const auto end = std::to_chars(maximum, maximum + sizeof maximum, *input.maximum).ptr;
        return limitedBy + " takes a scale up to " + std::string(maximum, end) + ", the largest the board holds";
      }
      return {};
    }

    std::string describeValues(const std::string& type, const std::vector<std::string>& values)
    {
      std::string text;
      for(const auto& value : values) {
        // The values 1 and 2 of type int32 become "'1', '2' (int32)".
        text += (text.empty() ? "'" : ", '") + value + "'";
      }
      return (text.empty() ? std::string("no value") : text) + " (" + type + ")";
    }

    /** Makes and removes the file's next version, as a write does, so that a deployment that cannot keep its
     * settings is found at the start; removes a partial one that a server which died left. */
    void checkWritable(const std::string& fileName)
    {
      const std::string next = fileName + ".new";
      struct stat status {};
      // lstat() judges the name itself, so a symbolic link is refused as not a regular file
      // instead of being followed.
      if(::lstat(next.c_str(), &status) == 0) {
        if(!S_ISREG(status.st_mode)) {
          fail(next,
               "is not a regular file, and a server writes its settings there before it renames them to " + fileName);
        }
        // A leftover must go first, because the exclusive open below fails on any existing name.
        if(::unlink(next.c_str()) != 0) {
          fail(next, std::string("is left from an earlier write but cannot be removed: ") + std::strerror(errno));
        }
      }
      const int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if(fd < 0) {
        fail(next, std::string("cannot be written, so no setting could be kept: ") + std::strerror(errno));
      }
      ::close(fd);
      ::unlink(next.c_str());
    }

  } // namespace

  SettingsFile checkSettingsFile(const std::string& name, const ServerConfiguration& configuration,
                                 const std::string& limitedBy)
  {
    SettingsFile file{name + ".persist", std::nullopt, {}, {}};
    // Done before looking for the file itself, so a first start without settings also proves that
    // they can be kept.
    checkWritable(file.name);
    struct stat status {};
    if(::stat(file.name.c_str(), &status) != 0) {
      // Only a missing file counts as having no settings; the result then has no text and no
      // entries. Any other error refuses the start.
      if(errno != ENOENT) {
        fail(file.name, std::string("cannot be read: ") + std::strerror(errno));
      }
      return file;
    }
    if(!S_ISREG(status.st_mode)) {
      fail(file.name, "is not a regular file");
    }
    std::ifstream in(file.name, std::ios::binary);
    if(!in) {
      fail(file.name, std::string("cannot be read: ") + std::strerror(errno));
    }
    std::ostringstream text;
    text << in.rdbuf();
    // The same bytes are parsed below and kept for a later copy, so the copy matches what was
    // judged even if the file changes meanwhile.
    file.text = text.str();

    // The parser's own messages are switched off and its network access is barred; the reason for
    // a failure goes into the exception instead.
    const xml::Document document(xmlReadMemory(file.text->data(), static_cast<int>(file.text->size()),
                                               file.name.c_str(), nullptr,
                                               XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if(!document) {
      fail(file.name, "is not a settings file: " +
                          (file.text->empty() ? std::string("it is empty") : "not well-formed XML" + xml::lastError()));
    }
    const xmlNode* root = xmlDocGetRootElement(document.get());
    if(root == nullptr || !xml::isElement(root, "PersistentData")) {
      fail(file.name, "is not a settings file: its root element is not <PersistentData>");
    }
    const auto declared = declaredInputs(configuration);
    for(const xmlNode* variable = root->children; variable != nullptr; variable = variable->next) {
      // Whitespace and comments between elements are nodes of their own and are passed over.
      if(variable->type != XML_ELEMENT_NODE) {
        continue;
      }
      const auto path = xml::attribute(variable, "name");
      const auto type = xml::attribute(variable, "type");
      const std::string line = "line " + std::to_string(xmlGetLineNo(variable)) + ": ";
      if(!xml::isElement(variable, "variable") || !path || !type) {
        fail(file.name, line + "each entry is <variable name=\"PATH\" type=\"TYPE\">, not <" + xml::name(variable) +
                            ">" + (path && type ? "" : " without its name and type"));
      }
      // Looks in entries, which also holds the unusable ones, so a repeated path is refused even
      // if its first entry was unusable.
      if(file.entries.contains(*path)) {
        fail(file.name, line + "variable '" + *path + "' given more than once");
      }
      std::vector<std::string> values;
      for(const xmlNode* val = variable->children; val != nullptr; val = val->next) {
        if(val->type != XML_ELEMENT_NODE) {
          continue;
        }
        const auto index = xml::attribute(val, "i");
        const auto value = xml::attribute(val, "v");
        // The index is parsed here as a whole number, so std::stoull() below cannot throw on it.
        if(!xml::isElement(val, "val") || !index || !value || !parses<std::size_t>(*index)) {
          fail(file.name, "line " + std::to_string(xmlGetLineNo(val)) + ": variable '" + *path +
                              "': each value is <val i=\"INDEX\" v=\"VALUE\"/>");
        }
        const auto i = std::stoull(*index);
        if(i >= values.size()) {
          // Values are placed by index, in whatever order they come. An index that is left out
          // stays an empty string: a lone i="2" gives three values, the first two empty, which no
          // numeric type accepts.
          values.resize(i + 1);
        }
        values[i] = *value;
      }
      // Recorded before the value checks, so entries lists unusable variables as well.
      file.entries[*path] = describeValues(*type, values);

      // The empty text only asks whether the type is known; whether it fits the type does not
      // matter. Past this test, the optional in the search below always holds a value.
      const auto known = isValueOf(*type, "");
      if(!known) {
        file.unusable[*path] = "the type '" + *type + "' is none of the framework's";
        continue;
      }
      if(const auto bad = std::ranges::find_if(values, [&](const auto& v) { return !*isValueOf(*type, v); });
         bad != values.end()) {
        file.unusable[*path] = "'" + *bad + "' is no " + *type + " value";
        continue;
      }
      // Reached only by entries whose values all fit their type, which inputProblem() relies on.
      if(const auto input = declared.find(*path); input != declared.end()) {
        if(auto problem = inputProblem(input->second, *type, values, limitedBy); !problem.empty()) {
          file.unusable[*path] = std::move(problem);
        }
      }
    }
    return file;
  }

  std::string keepSettingsFile(const SettingsFile& file)
  {
    char time[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(time, sizeof time, "%Y%m%dT%H%M%SZ", &utc);
    // Goes round again only when the name is taken; a second copy within the same second gets the
    // suffix "-2".
    for(int attempt = 1;; ++attempt) {
      std::string kept = file.name + ".unusable-" + time;
      if(attempt > 1) {
        kept += '-';
        kept += std::to_string(attempt);
      }
      // O_EXCL makes the open fail on an existing name, so an earlier copy is never overwritten.
      const int fd = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if(fd < 0 && errno == EEXIST) {
        continue;
      }
      const std::string& text = file.text.value_or("");
      // A short write counts as a failure, and fsync() must succeed before the name is returned,
      // since the caller may then write over the original.
      const bool written =
          fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
      // Saved at once, because close() and unlink() may change errno before the message is made.
      const int error = errno;
      if(fd >= 0) {
        ::close(fd);
      }
      if(!written) {
        if(fd >= 0) {
          ::unlink(kept.c_str());
        }
        throw llrf::runtime_error(kept + ": cannot be written, so " + file.name +
                                  " is not written over either: " + std::strerror(error));
      }
      return kept;
    }
  }

} // namespace tessavo
