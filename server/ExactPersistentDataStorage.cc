// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ExactPersistentDataStorage.h"

#include "Reporting.h"

#include "llrf/Exception.h"

#include <ChimeraTK/SupportedUserTypes.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace tessavo {

  namespace {

    /** What the framework's reader (a stream extraction) reads back to the same value. */
    template <typename UserType>
    std::string exactText(const UserType& value)
    {
      if constexpr(std::is_floating_point_v<UserType>) {
        char text[64];
        const auto end = std::to_chars(text, text + sizeof text, value).ptr;
        return {text, end};
      } else {
        return ChimeraTK::userTypeToUserType<std::string>(value);
      }
    }

    /** The text as an XML attribute value, which keeps tabs and line ends, too. */
    std::string escaped(const std::string& text)
    {
      std::string result;
      for(const char c : text) {
        switch(c) {
        case '&':
          result += "&amp;";
          break;
        case '<':
          result += "&lt;";
          break;
        case '>':
          result += "&gt;";
          break;
        case '"':
          result += "&quot;";
          break;
        case '\t':
          result += "&#9;";
          break;
        case '\n':
          result += "&#10;";
          break;
        case '\r':
          result += "&#13;";
          break;
        default:
          result += c;
        }
      }
      return result;
    }

    [[noreturn]] void fail(const std::string& fileName, const std::string& what)
    {
      throw llrf::runtime_error(fileName + ": cannot be written: " + what + ": " + std::strerror(errno));
    }

  } // namespace

  // Without periodic writes: the framework's writer thread waits out its interval one second at a time.
  ExactPersistentDataStorage::ExactPersistentDataStorage(const std::string& application, const SettingsFile& file,
                                                         const std::map<std::string, double>& initialValues)
      : PersistentDataStorage(application, std::numeric_limits<unsigned int>::max()), _file(file)
  {
    for(const auto& [name, why] : _file.unusable) {
      report(_file.name + ": variable '" + name + "' = " + _file.entries.at(name) + " cannot be used: " + why +
             "; the server starts as if the file held none");
      const auto known = std::find(_variableNames.begin(), _variableNames.end(), ChimeraTK::RegisterPath(name));
      if(known == _variableNames.end() || !initialValues.contains(name)) {
        // Read as 0, or left out where its type is none of the framework's: as an entry that the file does not hold.
        if(known != _variableNames.end() && *_variableTypes[known - _variableNames.begin()] == typeid(double)) {
          updateValue(static_cast<int>(known - _variableNames.begin()), std::vector<double>{0.0});
        }
        continue;
      }
      // Of a declared input, which the application registers as a double.
      const auto id = registerVariable<double>(name, 1);
      _variableRegisteredFromApp[id] = false;
      updateValue(static_cast<int>(id), std::vector<double>{initialValues.at(name)});
    }
    for(const auto& [name, value] : initialValues) {
      if(std::find(_variableNames.begin(), _variableNames.end(), ChimeraTK::RegisterPath(name)) ==
         _variableNames.end()) {
        // As if read from the file: the application's registration takes the value.
        updateValue(static_cast<int>(registerVariable<double>(name, 1, true)), std::vector<double>{value});
      }
    }
  }

  std::vector<std::vector<std::string>> ExactPersistentDataStorage::currentValues()
  {
    std::vector<std::vector<std::string>> values(_variableNames.size());
    for(size_t id = 0; id < _variableNames.size(); ++id) {
      if(!_variableRegisteredFromApp[id]) {
        continue; // only in the file read at start, no longer in the application
      }
      ChimeraTK::callForType(*_variableTypes[id], [&](auto t) {
        using UserType = decltype(t);
        for(const auto& value : retrieveValue<UserType>(id)) {
          // A value that is not finite stays out: the rotations use none (a scale is written back, an angle is not
          // used), so the one in force stays in the file, and a restart brings back the tables of before.
          if constexpr(std::is_floating_point_v<UserType>) {
            const auto i = values[id].size();
            if(!std::isfinite(value) && _everWritten && i < _written[id].size()) {
              values[id].push_back(_written[id][i]);
              continue;
            }
          }
          values[id].push_back(exactText(value));
        }
      });
    }
    return values;
  }

  void ExactPersistentDataStorage::keepDroppedEntries()
  {
    std::vector<std::string> unknown;
    for(const auto& [name, given] : _file.entries) {
      const auto id = std::find(_variableNames.begin(), _variableNames.end(), ChimeraTK::RegisterPath(name));
      if(!_file.unusable.contains(name) &&
         (id == _variableNames.end() || !_variableRegisteredFromApp[id - _variableNames.begin()])) {
        unknown.push_back(name);
      }
    }
    if(unknown.empty() && _file.unusable.empty()) {
      return;
    }
    const std::string kept = keepSettingsFile(_file);
    for(const auto& name : unknown) {
      report(_file.name + ": variable '" + name + "' = " + _file.entries.at(name) +
             " is no setting of this server's application, which drops it");
    }
    report(_file.name + ": the file as it was is kept as " + kept);
  }

  void ExactPersistentDataStorage::write()
  {
    if(std::find(_variableRegisteredFromApp.begin(), _variableRegisteredFromApp.end(), true) ==
       _variableRegisteredFromApp.end()) {
      return; // the application has not registered its variables: a write would drop every setting
    }
    auto values = currentValues();
    if(_everWritten && values == _written) {
      return;
    }
    if(!_kept) {
      keepDroppedEntries();
      _kept = true;
    }
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PersistentData "
                       "xmlns=\"https://github.com/ChimeraTK/ControlSystemAdapter\" application=\"" +
                       escaped(_applicationName) + "\">\n";
    for(size_t id = 0; id < _variableNames.size(); ++id) {
      if(!_variableRegisteredFromApp[id]) {
        continue;
      }
      const ChimeraTK::DataType type(*_variableTypes[id]);
      text += "  <variable name=\"" + escaped(static_cast<std::string>(_variableNames[id])) + "\" type=\"" +
              type.getAsString() + "\">\n";
      for(size_t i = 0; i < values[id].size(); ++i) {
        text += "    <val i=\"" + std::to_string(i) + "\" v=\"" + escaped(values[id][i]) + "\"/>\n";
      }
      text += "  </variable>\n";
    }
    text += "</PersistentData>\n";

    const std::string temporary = _filename + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if(fd < 0) {
      fail(temporary, "open");
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    const int error = written ? 0 : errno == 0 ? ENOSPC : errno; // a short write sets none: the disk is full
    ::close(fd);
    if(!written) {
      ::unlink(temporary.c_str());
      errno = error;
      fail(temporary, "write");
    }
    if(std::rename(temporary.c_str(), _filename.c_str()) != 0) {
      const int renameError = errno;
      ::unlink(temporary.c_str());
      errno = renameError;
      fail(_filename, "rename");
    }
    _written = std::move(values);
    _everWritten = true;
  }

} // namespace tessavo
