// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testRecordDatabase
#include "RecordDatabase.h"

#include "llrf/Exception.h"

#include <ChimeraTK/SupportedUserTypes.h>

#include <boost/test/unit_test.hpp>

#include <cstdint>
#include <string>
#include <vector>

// The records of tessavo-server-epics as text: the end-to-end tests show that EPICS serves them; these show what the
// text holds for the cases the example's variables do not reach.

using tessavo::ProcessVariableDescription;

namespace {

  ProcessVariableDescription variable(const std::string& path, std::type_index type, std::size_t elements,
                                      bool writeable, const std::string& unit = "", const std::string& description = "")
  {
    return {path, type, elements, writeable, unit, description};
  }

  std::string database(const ProcessVariableDescription& v, const std::string& prefix = "P:")
  {
    return tessavo::recordDatabase(prefix, "app", {v});
  }

  bool holds(const std::string& text, const std::string& part)
  {
    return text.find(part) != std::string::npos;
  }

} // namespace

BOOST_AUTO_TEST_CASE(namesArePrefixAndPathWithColons)
{
  BOOST_TEST(tessavo::processVariableName("LLRF:ROT:", "/cavity1/scale/total") == "LLRF:ROT:cavity1:scale:total");
  BOOST_TEST(tessavo::processVariableName("X", "/Devices/board/status") == "XDevices:board:status");
}

BOOST_AUTO_TEST_CASE(recordTypeFollowsTypeDirectionAndLength)
{
  struct Case {
    ProcessVariableDescription v;
    std::string header;
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases{
      {variable("/a/scale", typeid(double), 1, true),
       R"(record(ao, "P:a:scale"))",
       {R"(field(OUT, "@app /a/scale"))", R"(field(PREC, "9"))"}},
      {variable("/a/total", typeid(double), 1, false),
       R"(record(ai, "P:a:total"))",
       {R"(field(INP, "@app /a/total"))", R"(field(SCAN, "I/O Intr"))", R"(field(MDEL, "-1"))", R"(field(DISP, "1"))",
        R"(field(ASG, "READONLY"))"}},
      {variable("/a/table", typeid(float), 16384, false),
       R"(record(aai, "P:a:table"))",
       {R"(field(FTVL, "FLOAT"))", R"(field(NELM, "16384"))", R"(field(DISP, "1"))"}},
      {variable("/a/setpoints", typeid(std::int32_t), 3, true),
       R"(record(aao, "P:a:setpoints"))",
       {R"(field(FTVL, "LONG"))", R"(field(NELM, "3"))"}},
      {variable("/a/status", typeid(std::int32_t), 1, false), R"(record(longin, "P:a:status"))", {}},
      {variable("/a/count", typeid(std::uint32_t), 1, true), R"(record(int64out, "P:a:count"))", {}},
      {variable("/a/on", typeid(ChimeraTK::Boolean), 1, true), R"(record(bo, "P:a:on"))", {}},
      {variable("/a/message", typeid(std::string), 1, false),
       R"(record(lsi, "P:a:message"))",
       {R"(field(SIZV, "4096"))", R"(field(MPST, "Always"))"}},
      {variable("/a/trigger", typeid(ChimeraTK::Void), 1, false), R"(record(longin, "P:a:trigger"))", {}},
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT(c.header)
    {
      const std::string text = database(c.v);
      BOOST_TEST(text.starts_with(c.header + " {\n"));
      BOOST_TEST(holds(text, R"(field(DTYP, "ChimeraTK"))"));
      for(const auto& f : c.fields) {
        BOOST_TEST(holds(text, f), f);
      }
      // Inputs of the application take writes; only its outputs refuse them.
      BOOST_TEST(holds(text, "DISP") == !c.v.writeable);
    }
  }
}

BOOST_AUTO_TEST_CASE(unitsAndDescriptionsAreCutToTheirFieldsAndQuoted)
{
  // 38 ASCII characters, then "é" (2 bytes) across the 39th byte: the cut leaves it out whole.
  const std::string description = std::string(38, 'd') + "\xC3\xA9" + "tail";
  const std::string text =
      database(variable("/a/x", typeid(double), 1, true, "\"deg\" \\ per\nturn of it", description));
  BOOST_TEST(holds(text, R"(field(EGU, "\"deg\" \\ per tur"))"));
  BOOST_TEST(holds(text, "field(DESC, \"" + std::string(38, 'd') + "\")"));
  const std::string fits = std::string(37, 'd') + "\xC3\xA9";
  BOOST_TEST(holds(database(variable("/a/x", typeid(double), 1, true, "", fits + "tail")), "\"" + fits + "\""));
}

BOOST_AUTO_TEST_CASE(recordsEpicsCannotServeAreRefused)
{
  struct Case {
    std::string what, prefix;
    ProcessVariableDescription v;
    std::string message;
  };
  const std::string sixty(60 - 2, 'x');
  const std::vector<Case> cases{
      {"60 characters fit", "P:", variable("/" + sixty, typeid(double), 1, true), ""},
      {"61 do not", "P:", variable("/" + sixty + "y", typeid(double), 1, true),
       "the process variable 'P:" + sixty + "y' has 61 characters, EPICS allows 60"},
      {"a dot in the path", "P:", variable("/Devices/board.1/status", typeid(std::int32_t), 1, false),
       "the process variable 'P:Devices:board.1:status' holds '.', which EPICS does not allow in a record name"},
      {"an array of int64", "P:", variable("/a/b", typeid(std::int64_t), 2, false),
       "the process variable 'P:a:b' has a type that the EPICS device support serves as scalars only"},
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT(c.what)
    {
      if(c.message.empty()) {
        BOOST_CHECK_NO_THROW(database(c.v, c.prefix));
      } else {
        BOOST_CHECK_EXCEPTION(database(c.v, c.prefix), llrf::runtime_error,
                              [&](const llrf::runtime_error& e) { return e.what() == c.message; });
      }
    }
  }
}
