// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "AdapterMapping.h"

#include "ServerConfiguration.h"
#include "Xml.h"

#include "llrf/Exception.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace tessavo {

  namespace {

    [[noreturn]] void fail(const std::string& fileName, const std::string& problem)
    {
      throw llrf::runtime_error(fileName + ": " + problem);
    }

    const xmlNode* findElement(const xmlNode* node, const char* name)
    {
      for(; node != nullptr; node = node->next) {
        if(xml::isElement(node, name)) {
          return node;
        }
        if(const xmlNode* found = findElement(node->children, name)) {
          return found;
        }
      }
      return nullptr;
    }

    bool holdsAFile(const std::string& directory)
    {
      if(directory.empty()) {
        return false;
      }
      std::error_code error;
      for(const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if(entry.is_regular_file(error)) {
          return true;
        }
      }
      return false;
    }

  } // namespace

  AdapterMapping composeAdapterMapping(const std::string& templateFile, const std::optional<Credentials>& login)
  {
    const xml::Document document = xml::read(templateFile);
    if(!document) {
      fail(templateFile, "cannot be read" + xml::lastError());
    }
    xmlNode* root = xmlDocGetRootElement(document.get());
    if(root == nullptr || !xml::isElement(root, "uamapping")) {
      fail(templateFile, "the root element is not <uamapping>");
    }
    if(findElement(root, "login") != nullptr) {
      fail(templateFile, "holds a <login>; the login comes from the credentials file named in the configuration");
    }
    xmlNode* config = xml::child(root, "config");

    AdapterMapping mapping{{}, 16664, {}, {}, {}, applicationName};
    const xmlNode* server = config != nullptr ? xml::child(config, "server") : nullptr;
    for(auto [element, name] :
        {std::pair{server, "applicationName"}, std::pair<const xmlNode*, const char*>{config, "rootFolder"}}) {
      if(const auto folder = element != nullptr ? xml::attribute(element, name) : std::nullopt;
         folder && !folder->empty()) {
        mapping.rootFolder = *folder;
      }
    }
    if(server != nullptr) {
      if(const auto port = xml::attribute(server, "port")) {
        unsigned int number{};
        const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
        if(port->empty() || error != std::errc() || end != port->data() + port->size() || number == 0 ||
           number > 65535) {
          fail(templateFile, "port '" + *port + "' is not a port number from 1 to 65535");
        }
        mapping.port = number;
      }
    }

    const xmlNode* security = config != nullptr ? xml::child(config, "security") : nullptr;
    if(login) {
      if(security == nullptr) {
        fail(templateFile, "a login needs encrypted endpoints: <config> has no <security>");
      }
      std::string unsecure = xml::attribute(security, "unsecure").value_or("");
      std::transform(unsecure.begin(), unsecure.end(), unsecure.begin(),
                     [](unsigned char c) { return std::toupper(c); });
      if(unsecure == "TRUE") {
        fail(templateFile, "a login needs encrypted endpoints only, not <security unsecure=\"true\">");
      }
      // With no trusted certificate the stack accepts every client's certificate, also as a user's identity in place
      // of the password: the login would keep nobody out.
      const std::string trustList = xml::attribute(security, "trustlist").value_or("");
      if(!holdsAFile(trustList)) {
        fail(templateFile,
             "a login needs a trust list: no certificate in <security trustlist=\"" + trustList +
                 "\">, so the server would accept any client's certificate, also in place of the password");
      }
      xmlNode* element = xmlNewChild(config, nullptr, xml::text("login"), nullptr);
      xmlNewProp(element, xml::text("username"), xml::text(login->username.c_str()));
      xmlNewProp(element, xml::text("password"), xml::text(login->password.c_str()));
    }

    if(security != nullptr) {
      // The adapter loads both whenever there is a <security>; without them it crashes at its start.
      for(auto [attribute, file] :
          {std::pair{"certificate", &mapping.certificateFile}, std::pair{"privatekey", &mapping.privateKeyFile}}) {
        *file = xml::attribute(security, attribute).value_or("");
        if(file->empty()) {
          fail(templateFile, std::string("<security> names no ") + attribute + " file (attribute " + attribute + ")");
        }
      }
      mapping.trustListDirectory = xml::attribute(security, "trustlist").value_or("");
    }

    // The adapter's default, stated, so that it does not warn at every start that it takes it.
    if(config != nullptr && findElement(config->children, "process_variable_hierarchy") == nullptr) {
      xmlNode* hierarchy = xmlNewChild(config, nullptr, xml::text("process_variable_hierarchy"), nullptr);
      xmlNewProp(xmlNewChild(hierarchy, nullptr, xml::text("unroll"), xml::text("True")), xml::text("pathSep"),
                 xml::text("/"));
    }

    xmlChar* dump = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(document.get(), &dump, &size, "UTF-8");
    mapping.text.assign(reinterpret_cast<const char*>(dump), static_cast<std::size_t>(size));
    xmlFree(dump);
    return mapping;
  }

} // namespace tessavo
