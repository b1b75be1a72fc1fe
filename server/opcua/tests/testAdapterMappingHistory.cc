// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testAdapterMappingHistory
#include "AdapterMapping.h"
#include "ServerTestSupport.h"

#include "llrf/Exception.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <boost/test/unit_test.hpp>

#include <memory>
#include <string>
#include <vector>

// The history that the adapter's mapping asks for, from the template's history setup "rotations", and the root folder
// of the node ids; the mapping read back with libxml2's XPath, as the adapter looks its elements up.

using testing::WorkingDirectory;

namespace {

  // The name is relative and is used both for writing the template and for the call under test;
  // the refusal messages further down are expected to begin with exactly this text.
  const std::string templateFile = "tessavoServer-opcua.xml";
  // These paths have a leading slash, while the sourceName values expected in the mapping have
  // none; compare withHistory.
  const std::vector<std::string> historized{"/cavity1/cosineTable", "/cavity1/scale/total"};

  // Both strings go into the XML unescaped, so the caller must pass well-formed markup. A
  // non-empty configAttributes has to begin with a space because it directly follows "<config": "
  // rootFolder=\"rotations\"" gives <config rootFolder="rotations">.
  std::string mappingTemplate(const std::string& config, const std::string& configAttributes = "")
  {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<csa:uamapping xmlns:csa=\"https://github.com/ChimeraTK/ControlSystemAdapter-OPC-UA-Adapter\">\n"
           "  <config" +
           configAttributes + ">\n    " + config +
           "\n  </config>\n"
           "</csa:uamapping>\n";
  }

  std::string historizing(const std::string& setups)
  {
    return "<server port=\"16664\"/><historizing>" + setups + "</historizing>";
  }

  /** "sourceName history" of every <process_variable> of the mapping, as the adapter's XPath finds them. */
  std::vector<std::string> historizedVariables(const std::string& mapping)
  {
    // The three owners are destroyed in reverse order: the XPath result, then its context, then
    // the document. Keep the document declared first, since the nodes in the result point into it.
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> document(
        xmlReadMemory(mapping.data(), static_cast<int>(mapping.size()), nullptr, nullptr, XML_PARSE_NONET), xmlFreeDoc);
    // xmlReadMemory returns null for text that is not well-formed, so a broken mapping ends the
    // test case here instead of being searched.
    BOOST_REQUIRE(document);
    std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> context(xmlXPathNewContext(document.get()),
                                                                             xmlXPathFreeContext);
    xmlXPathRegisterNs(
        context.get(), reinterpret_cast<const xmlChar*>("csa"),
        reinterpret_cast<const xmlChar*>("https://github.com/ChimeraTK/ControlSystemAdapter-OPC-UA-Adapter"));
    // An unprefixed name in XPath matches only elements in no namespace. The template declares its
    // namespace for the prefix csa alone, so elements without a prefix are found, and a
    // process_variable placed in that namespace would be missed.
    std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> found(
        xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>("//process_variable"), context.get()),
        xmlXPathFreeObject);
    std::vector<std::string> variables;
    // The node set may be null when nothing matches; the loop then does not run and the result is
    // an empty list, which is what the cases without history expect.
    for(int i = 0; found && found->nodesetval != nullptr && i < found->nodesetval->nodeNr; ++i) {
      auto attribute = [&](const char* name) {
        // xmlGetProp returns a copy that the caller owns, or null for an absent attribute. The
        // text has to be copied into the string before the release below.
        xmlChar* value = xmlGetProp(found->nodesetval->nodeTab[i], reinterpret_cast<const xmlChar*>(name));
        std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
        xmlFree(value);
        return text;
      };
      // A variable without a history attribute still yields an entry, ending in the space, such as
      // "cavity1/cosineTable ", so it cannot pass for one that is historized.
      variables.push_back(attribute("sourceName") + " " + attribute("history"));
    }
    return variables;
  }

  // Each entry joins the variable's path, without its leading slash, to the name of the setup that
  // historizes it, in the order of the list passed in.
  const std::vector<std::string> withHistory{"cavity1/cosineTable rotations", "cavity1/scale/total rotations"};

} // namespace

BOOST_AUTO_TEST_CASE(theSetupRotationsHistorizesTheGivenVariables)
{
  // The flag leftOut is expected only where a setup "rotations" exists but cannot be used. Without
  // such a setup nothing was asked for, so the list is empty and the flag stays false. The third
  // case gives "archive" a buffer_length of "x" and still expects success: only the numbers of
  // "rotations" matter here.
  const struct {
    const char* what;
    std::string config;
    bool circularHistoryAnswers;
    std::vector<std::string> variables;
    bool leftOut;
  } cases[] = {
      {"no <historizing>", "<server port=\"16664\"/>", true, {}, false},
      {"only other setups",
       historizing("<setup name=\"archive\" buffer_length=\"5\" entries_per_response=\"5\" interval=\"100\"/>"),
       true,
       {},
       false},
      {"the setup rotations among others",
       historizing("<setup name=\"archive\" buffer_length=\"x\"/>"
                   "<setup name=\"rotations\" buffer_length=\"100\" entries_per_response=\"10\" interval=\"250\"/>"),
       true, withHistory, false},
      {"in a circular buffer that the stack cannot read back as asked",
       historizing("<setup name=\"rotations\" buffer_length=\"100\" entries_per_response=\"10\" interval=\"250\"/>"),
       false,
       {},
       true},
      {"in InfluxDB, which needs no buffer and reads back what it keeps",
       historizing("<setup name=\"rotations\" useInfluxBackend=\"True\" entries_per_response=\"10\" interval=\"1\"/>"),
       false, withHistory, false},
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT(c.what)
    {
      WorkingDirectory dir;
      dir.write(templateFile, mappingTemplate(c.config));
      const auto mapping =
          tessavo::composeAdapterMapping(templateFile, std::nullopt, historized, c.circularHistoryAnswers);
      // Comparing per element names the entry that differs, and a different number of entries
      // fails as well.
      BOOST_TEST(historizedVariables(mapping.text) == c.variables, boost::test_tools::per_element());
      BOOST_TEST(mapping.historyLeftOut == c.leftOut);
    }
  }
}

BOOST_AUTO_TEST_CASE(numbersThatTheAdapterWouldMisreadAreRefused)
{
  // Every row has a single fault, so the message must name that attribute. The last row has no
  // buffer_length, yet the complaint must be about interval: with useInfluxBackend="true" no
  // buffer is demanded.
  const struct {
    std::string attributes;
    std::string message;
  } cases[] = {
      {"buffer_length=\"0\" entries_per_response=\"1\" interval=\"1\"", "buffer_length '0' is not a whole number"},
      {"buffer_length=\"-1\" entries_per_response=\"1\" interval=\"1\"", "buffer_length '-1' is not a whole number"},
      {"buffer_length=\"100k\" entries_per_response=\"1\" interval=\"1\"", "buffer_length '100k' is not"},
      {"buffer_length=\"\" entries_per_response=\"1\" interval=\"1\"", "buffer_length '' is not"},
      {"entries_per_response=\"1\" interval=\"1\"", "buffer_length is missing"},
      {"buffer_length=\"10\" entries_per_response=\"1.5\" interval=\"1\"", "entries_per_response '1.5' is not"},
      {"buffer_length=\"10\" entries_per_response=\"1\"", "interval is missing"},
      {"useInfluxBackend=\"true\" entries_per_response=\"1\" interval=\"abc\"", "interval 'abc' is not"},
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT(c.attributes)
    {
      WorkingDirectory dir;
      dir.write(templateFile, mappingTemplate(historizing("<setup name=\"rotations\" " + c.attributes + "/>")));
      // The check fails if nothing is thrown or if the predicate returns false.
      BOOST_CHECK_EXCEPTION(tessavo::composeAdapterMapping(templateFile, std::nullopt, historized), llrf::runtime_error,
                            [&](const llrf::runtime_error& e) {
                              const std::string message = e.what();
                              // Boost.Test prints this text only if the assertion fails, so the
                              // full message is then visible next to the failure.
                              BOOST_TEST_INFO(message);
                              // The start pins down the file and the element to correct; the rest
                              // is searched for a fragment only, so the wording after it may
                              // change.
                              return message.starts_with(templateFile +
                                                         ": <setup name=\"rotations\"> of <historizing>: ") &&
                                     message.find(c.message) != std::string::npos;
                            });
    }
  }
}

BOOST_AUTO_TEST_CASE(theRootFolderOfTheNodeIds)
{
  // The rows fix the precedence: the rootFolder attribute of <config> wins over the server's
  // applicationName, and "tessavoServer" is used when neither is given. The third row sets both
  // and expects "rotations".
  const struct {
    std::string server, configAttributes, rootFolder;
  } cases[] = {
      {"<server port=\"16664\"/>", "", "tessavoServer"},
      {"<server port=\"16664\" applicationName=\"station1\"/>", "", "station1"},
      {"<server port=\"16664\" applicationName=\"station1\"/>", " rootFolder=\"rotations\"", "rotations"},
      {"<server port=\"16664\"/>", " rootFolder=\"rotations\"", "rotations"},
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT(c.server << c.configAttributes)
    {
      WorkingDirectory dir;
      dir.write(templateFile, mappingTemplate(c.server, c.configAttributes));
      BOOST_TEST(tessavo::composeAdapterMapping(templateFile, std::nullopt).rootFolder == c.rootFolder);
    }
  }
}
