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
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tessavo {

  namespace {

    // Puts the file's name in front of every problem. As it never returns, the code after a failed
    // check can rely on what was checked.
    [[noreturn]] void fail(const std::string& fileName, const std::string& problem)
    {
      throw llrf::runtime_error(fileName + ": " + problem);
    }

    // Searches depth first, in document order, through the node, its following siblings and
    // everything below them. A null node gives null, so an element without children needs no check
    // before the call.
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

    // One regular file directly in the directory is enough; subdirectories are not entered. A
    // directory that cannot be opened sets the error code and gives an empty range, so it counts
    // as holding nothing.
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

    /** A whole number from 1 up, as the decimal digits of the text, or nothing. */
    std::optional<std::size_t> countOf(const std::string& text)
    {
      std::size_t number{};
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      // The number has to use up the whole text: "12abc" stops at the "a" and is refused. "-1"
      // fails because the type is unsigned, too many digits fail as out of range, and "0" is
      // refused on its own.
      if(text.empty() || error != std::errc() || end != text.data() + text.size() || number == 0) {
        return std::nullopt;
      }
      return number;
    }

    // The two kinds are told apart because only a circular history can be left out later; one in
    // InfluxDB is kept in any case.
    enum class History { none, circular, influx };

    /**
     * Where the template's <config> has a <historizing> with the setup "rotations", after the check of its numbers,
     * which the adapter reads with sscanf(): "abc" would leave its default, "-1" the largest number.
     */
    History historySetupOf(const std::string& templateFile, xmlNode* config)
    {
      xmlNode* historizing = config != nullptr ? xml::child(config, "historizing") : nullptr;
      if(historizing == nullptr) {
        return History::none;
      }
      for(const xmlNode* setup = historizing->children; setup != nullptr; setup = setup->next) {
        // The first setup of this name decides, and others are passed over unchecked.
        if(!xml::isElement(setup, "setup") || xml::attribute(setup, "name") != historySetup) {
          continue;
        }
        std::string influx = xml::attribute(setup, "useInfluxBackend").value_or("");
        // Upper case makes "true" and "True" alike. A missing attribute becomes the empty text and
        // so means the circular buffer.
        std::transform(influx.begin(), influx.end(), influx.begin(), [](unsigned char c) { return std::toupper(c); });
        for(const std::string name : {"buffer_length", "entries_per_response", "interval"}) {
          if(name == "buffer_length" && influx == "TRUE") {
            continue; // InfluxDB keeps what its own configuration says
          }
          const auto value = xml::attribute(setup, name.c_str());
          if(!countOf(value.value_or(""))) {
            fail(templateFile, "<setup name=\"" + historySetup + "\"> of <historizing>: " + name +
                                   (value ? " '" + *value + "' is not a whole number from 1 up" : " is missing"));
          }
        }
        return influx == "TRUE" ? History::influx : History::circular;
      }
      return History::none;
    }

  } // namespace

  // Reads the template, checks it, extends the tree in memory and returns it as text together with
  // the settings picked out on the way. The template file itself is not written. Any problem
  // throws before there is a result.
  AdapterMapping composeAdapterMapping(const std::string& templateFile, const std::optional<Credentials>& login,
                                       const std::vector<std::string>& historized, bool circularHistoryAnswers)
  {
    const xml::Document document = xml::read(templateFile);
    if(!document) {
      fail(templateFile, "cannot be read" + xml::lastError());
    }
    xmlNode* root = xmlDocGetRootElement(document.get());
    if(root == nullptr || !xml::isElement(root, "uamapping")) {
      fail(templateFile, "the root element is not <uamapping>");
    }
    // The search covers the whole tree, so a <login> is refused wherever it stands, also when no
    // credentials are given.
    if(findElement(root, "login") != nullptr) {
      fail(templateFile, "holds a <login>; the login comes from the credentials file named in the configuration");
    }
    xmlNode* config = xml::child(root, "config");

    // The defaults for what the template leaves open: port 16664 and the application's name as the
    // root folder.
    AdapterMapping mapping{{}, 16664, {}, {}, {}, applicationName, false};
    const xmlNode* server = config != nullptr ? xml::child(config, "server") : nullptr;
    // The order gives the precedence: a rootFolder of <config> overwrites the applicationName of
    // <server>. Empty attributes count as missing and leave the earlier value.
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
        // As in countOf(), the digits have to be the whole text. "65536" still fits the unsigned
        // int and is caught by the upper bound, before the assignment could shorten it.
        if(port->empty() || error != std::errc() || end != port->data() + port->size() || number == 0 ||
           number > 65535) {
          fail(templateFile, "port '" + *port + "' is not a port number from 1 to 65535");
        }
        mapping.port = number;
      }
    }

    const xmlNode* security = config != nullptr ? xml::child(config, "security") : nullptr;
    // All conditions are checked before the element is added. Past the first of them <config> is
    // known to exist too, since <security> was found inside it.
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

    // Applies without a login as well. The trust list may then be empty, while the certificate and
    // the key have to be named.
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

    // The numbers are checked here even if the history is then left out or no variable is
    // historized.
    const History history = historySetupOf(templateFile, config);
    mapping.historyLeftOut = history == History::circular && !circularHistoryAnswers;
    if(history != History::none && !mapping.historyLeftOut) {
      // Each names its variable's node only; the adapter takes the node as it made it.
      for(const auto& path : historized) {
        // The node is made without a document; xmlAddChild() hands it to the tree, which frees it
        // with the document. substr(1) drops the leading slash, "/cavity1/scale" becoming
        // "cavity1/scale", so a path must not be empty.
        xmlNode* variable = xmlNewNode(nullptr, xml::text("process_variable"));
        xmlNewProp(variable, xml::text("sourceName"), xml::text(path.substr(1).c_str()));
        xmlNewProp(variable, xml::text("history"), xml::text(historySetup.c_str()));
        xmlAddChild(root, variable);
      }
    }

    // The adapter's default, stated, so that it does not warn at every start that it takes it.
    if(config != nullptr && findElement(config->children, "process_variable_hierarchy") == nullptr) {
      xmlNode* hierarchy = xmlNewChild(config, nullptr, xml::text("process_variable_hierarchy"), nullptr);
      // Gives <unroll pathSep="/">True</unroll>. A hierarchy that the template already has under
      // <config> is left as it is.
      xmlNewProp(xmlNewChild(hierarchy, nullptr, xml::text("unroll"), xml::text("True")), xml::text("pathSep"),
                 xml::text("/"));
    }

    xmlChar* dump = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(document.get(), &dump, &size, "UTF-8");
    // The text is copied by its size before the buffer is released, which xmlFree() has to do
    // because libxml2 allocated it.
    mapping.text.assign(reinterpret_cast<const char*>(dump), static_cast<std::size_t>(size));
    xmlFree(dump);
    return mapping;
  }

} // namespace tessavo
