// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ExactPersistentDataStorage.h"

#include "llrf/Exception.h"

#include "Xml.h"

#include <ChimeraTK/SupportedUserTypes.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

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

    [[noreturn]] void fail(const std::string& fileName, const std::string& what)
    {
      throw llrf::runtime_error(fileName + ": cannot be written: " + what + ": " + std::strerror(errno));
    }

  } // namespace

  // Without periodic writes: the framework's writer thread waits out its interval one second at a time.
  ExactPersistentDataStorage::ExactPersistentDataStorage(const std::string& applicationName)
      : PersistentDataStorage(applicationName, std::numeric_limits<unsigned int>::max())
  {
  }

  void ExactPersistentDataStorage::write()
  {
    const xml::Document document(xmlNewDoc(xml::text("1.0")));
    xmlNode* root = xmlNewDocNode(document.get(), nullptr, xml::text("PersistentData"), nullptr);
    xmlDocSetRootElement(document.get(), root);
    xmlSetNs(root, xmlNewNs(root, xml::text("https://github.com/ChimeraTK/ControlSystemAdapter"), nullptr));
    xmlNewProp(root, xml::text("application"), xml::text(_applicationName.c_str()));

    for(size_t id = 0; id < _variableNames.size(); ++id) {
      if(!_variableRegisteredFromApp[id]) {
        continue; // only in the file read at start, no longer in the application
      }
      xmlNode* variable = xmlNewChild(root, nullptr, xml::text("variable"), nullptr);
      xmlNewProp(variable, xml::text("name"), xml::text(static_cast<std::string>(_variableNames[id]).c_str()));
      const ChimeraTK::DataType type(*_variableTypes[id]);
      xmlNewProp(variable, xml::text("type"), xml::text(type.getAsString().c_str()));
      ChimeraTK::callForType(type, [&](auto t) {
        using UserType = decltype(t);
        const auto values = retrieveValue<UserType>(id);
        for(size_t i = 0; i < values.size(); ++i) {
          xmlNode* val = xmlNewChild(variable, nullptr, xml::text("val"), nullptr);
          xmlNewProp(val, xml::text("i"), xml::text(std::to_string(i).c_str()));
          xmlNewProp(val, xml::text("v"), xml::text(exactText(values[i]).c_str()));
        }
      });
    }

    xmlChar* dump = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(document.get(), &dump, &size, "UTF-8", 1);
    std::string text(reinterpret_cast<const char*>(dump), static_cast<size_t>(size));
    xmlFree(dump);
    if(text == _written) {
      return;
    }

    const std::string temporary = _filename + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if(fd < 0) {
      fail(temporary, "open");
    }
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if(!written) {
      errno = error;
      fail(temporary, "write");
    }
    if(std::rename(temporary.c_str(), _filename.c_str()) != 0) {
      fail(_filename, "rename");
    }
    _written = std::move(text);
  }

} // namespace tessavo
