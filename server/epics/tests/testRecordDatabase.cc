// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testRecordDatabase
#include "RecordDatabase.h"

#include "llrf/Exception.h"

#include <ChimeraTK/SupportedUserTypes.h>

#include <boost/test/unit_test.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The records of tessavo-server-epics as text: the end-to-end tests show that EPICS serves them and what clients see
// of them; these show what the text holds for the cases the example's variables do not reach.

using tessavo::ProcessVariableDescription;
using tessavo::VariableMetadata;
using Role = ProcessVariableDescription::Role;

namespace {

  // Sets the texts and the decimals only. The limits keep their defaults, which the cases below
  // use as "no limits"; a test that needs limits sets them on the result.
  VariableMetadata described(const std::string& description, const std::string& unit = "", unsigned decimals = 0)
  {
    VariableMetadata m;
    m.description = description;
    m.unit = unit;
    m.decimals = decimals;
    return m;
  }

  // Builds the description by position, so the order here has to follow the members of
  // ProcessVariableDescription. Without metadata and role it is a plain variable with no
  // description, unit or limits.
  ProcessVariableDescription variable(const std::string& path, std::type_index type, std::size_t elements,
                                      bool writeable, VariableMetadata metadata = {}, Role role = Role::plain)
  {
    return {path, type, elements, writeable, std::move(metadata), role};
  }

  // The text for one variable alone, with "app" as the application's name, which comes back in the
  // links as "@app /a/scale". Tests of how records refer to each other call recordDatabase() with
  // the whole list instead.
  std::string database(const ProcessVariableDescription& v, const std::string& prefix = "P:")
  {
    return tessavo::recordDatabase(prefix, "app", {v}).text;
  }

  bool holds(const std::string& text, const std::string& part)
  {
    return text.find(part) != std::string::npos;
  }

  /** The record of `name` in a database text, from its header to its closing brace. */
  std::string recordOf(const std::string& text, const std::string& name)
  {
    // The closing quote and the brace are part of the search, so "P:Devices:board:status" does not
    // find the record of "P:Devices:board:status_message", nor a link that merely names the
    // record. From there rfind() goes back to the start of the header. The result ends just before
    // the first "}" that ends a line.
    const auto start = text.find("\"" + name + "\") {");
    BOOST_REQUIRE_MESSAGE(start != std::string::npos, "no record " + name);
    return text.substr(text.rfind("record(", start), text.find("}\n", start) - text.rfind("record(", start));
  }

} // namespace

// The path loses its leading slash and its other slashes become colons. The prefix is put in front
// as it is, with no separator added: "X" and "/Devices/board/status" give "XDevices:board:status",
// so a prefix has to bring its own colon.
BOOST_AUTO_TEST_CASE(namesArePrefixAndPathWithColons)
{
  BOOST_TEST(tessavo::processVariableName("LLRF:ROT:", "/cavity1/scale/total") == "LLRF:ROT:cavity1:scale:total");
  BOOST_TEST(tessavo::processVariableName("X", "/Devices/board/status") == "XDevices:board:status");
}

// Each case gives one variable, the start of its record's header and some fields that must be
// there. The fields are a selection: others in the text do not fail the test.
BOOST_AUTO_TEST_CASE(recordTypeFollowsTypeDirectionAndLength)
{
  struct Case {
    ProcessVariableDescription v;
    std::string header;
    std::vector<std::string> fields;
  };
  // A scalar's direction picks between the output and the input record, as ao and ai for a double;
  // more than one element makes it aao or aai, with the type in FTVL and the length in NELM. An
  // unsigned 32-bit number gets int64out, since its largest value, 4294967295, is beyond the
  // 2147483647 of a signed 32-bit record. A void has no value of its own and still gets a longin.
  const std::vector<Case> cases{
      {variable("/a/scale", typeid(double), 1, true, described("", "", 9)),
       R"(record(ao, "P:a:scale"))",
       {R"(field(OUT, "@app /a/scale"))", R"(field(PREC, "9"))"}},
      {variable("/a/total", typeid(double), 1, false),
       R"(record(ai, "P:a:total"))",
       {R"(field(INP, "@app /a/total"))", R"(field(SCAN, "I/O Intr"))", R"(field(TSE, "-2"))", R"(field(MDEL, "-1"))",
        R"(field(DISP, "1"))", R"(field(ASG, "READONLY"))"}},
      {variable("/a/table", typeid(float), 16384, false, described("", "", 6)),
       R"(record(aai, "P:a:table"))",
       {R"(field(FTVL, "FLOAT"))", R"(field(NELM, "16384"))", R"(field(PREC, "6"))", R"(field(DISP, "1"))"}},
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
      // The text has to begin with the record, so nothing may come before the header for a plain
      // variable.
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

// Covers fieldText(), which only cuts at the end, and descriptionText(), which first drops words
// at the start. The last checks show both a unit and a description in the finished record.
BOOST_AUTO_TEST_CASE(descriptionsAreCutAfterTheLastWholeWord)
{
  struct Case {
    std::string text;
    std::size_t length;
    std::string cut;
  };
  // The length counts bytes without a terminating zero. "common calibration scale, shared by all"
  // is exactly 39 and stays whole. With 13, "cavity1: own," would just fit, but its comma goes and
  // 12 remain. The "\xC3\xA9" is one character of two bytes: after 38 letters it would end at 40
  // and is dropped, after 37 it ends at 39 and stays.
  const std::vector<Case> cases{
      {"common calibration scale, shared by all rotations", 39, "common calibration scale, shared by all"},
      {"cavity1: combined scale, own x common", 39, "cavity1: combined scale, own x common"},
      // What ended the last word that fits goes too.
      {"averyveryverylongrotationname: combined scale", 39, "averyveryverylongrotationname: combined"},
      {"rotation12345678901234567890: own calibration", 39, "rotation12345678901234567890: own"},
      {"cavity1: own, calibration", 13, "cavity1: own"},
      {"a word exactly at the end", 25, "a word exactly at the end"},
      // One word longer than the field is cut; a character of UTF-8 across the cut goes whole.
      {std::string(38, 'd') + "\xC3\xA9" + "tail", 39, std::string(38, 'd')},
      {std::string(37, 'd') + "\xC3\xA9" + "tail", 39, std::string(37, 'd') + "\xC3\xA9"},
      {"line\nbreak", 39, "line break"},
  };
  for(const auto& c : cases) {
    BOOST_TEST(tessavo::fieldText(c.text, c.length) == c.cut, c.text);
  }
  // "whose: what": the words of "whose" go first, from its start but its last, then the end of "what".
  const std::vector<Case> descriptions{
      {"configuration CommonCalibration: first common scale", 39, "CommonCalibration: first common scale"},
      {"configuration CommonCalibration: first common angle", 39, "CommonCalibration: first common angle"},
      {"cavity1: phase step from one element to the next", 39, "cavity1: phase step from one element to"},
      {"board board: largest combined scale whose tables", 39, "board: largest combined scale whose"},
      {"cavity1: own calibration scale", 39, "cavity1: own calibration scale"},
      {"whose: a what that is longer than the field itself", 20, "whose: a what that"},
      {"common calibration scale, shared by all rotations", 39, "common calibration scale, shared by all"},
  };
  // "configuration CommonCalibration: first common scale" has 51 bytes; without "configuration "
  // it has 37 and needs no further cut. "board board: largest combined scale whose tables" has 48,
  // still 42 without its first word, so "tables" goes from the end too. "cavity1" is the only word
  // before its colon and therefore stays. A text without a colon is cut as by fieldText().
  for(const auto& c : descriptions) {
    BOOST_TEST(tessavo::descriptionText(c.text, c.length) == c.cut, c.text);
  }
  // Quotes and backslashes would end or change the quoted value in the database text, so they come
  // out with a backslash in front. The line break in the unit counts as a space: "turn" would make
  // the unit 16 characters long and is left out. In the description "than" would bring 35
  // characters to 40, one more than the 39 used above.
  const std::string text = database(
      variable("/a/x", typeid(double), 1, true,
               described("\"quoted\" \\ and a description longer than the field holds", "\"deg\" \\ per\nturn of it")));
  BOOST_TEST(holds(text, R"(field(EGU, "\"deg\" \\ per"))"));
  BOOST_TEST(holds(text, R"(field(DESC, "\"quoted\" \\ and a description longer"))"));
}

BOOST_AUTO_TEST_CASE(unitsAreLeftOutWhereThereIsNone)
{
  // An empty unit and "n./a." both mean that there is none. The scalar and the array are checked
  // separately because they become different record types, ai and aai.
  for(const std::string unit : {"", "n./a."}) {
    BOOST_TEST(!holds(database(variable("/a/x", typeid(double), 1, false, described("x", unit))), "EGU"), unit);
    BOOST_TEST(!holds(database(variable("/a/t", typeid(float), 4, false, described("t", unit))), "EGU"), unit);
  }
  BOOST_TEST(
      holds(database(variable("/a/angle", typeid(double), 1, true, described("a", "deg"))), R"(field(EGU, "deg"))"));
}

BOOST_AUTO_TEST_CASE(limitsAndAlarmsComeFromTheMetadata)
{
  // 131071 / 65536, the largest signed number of that format, which a double holds exactly. The
  // expected texts can therefore be compared digit by digit.
  const double largest = 1.9999847412109375; // 18 bits, 16 of them fractional
  VariableMetadata input = described("scale", "", 9);
  // Display and drive limits are separate members that lead to separate fields, LOPR and HOPR or
  // DRVL and DRVH. The total below sets no drive limits, and the table display limits only.
  input.displayLow = input.driveLow = 0.0;
  input.displayHigh = input.driveHigh = largest;
  VariableMetadata total = described("total", "", 9);
  total.displayLow = 0.0;
  total.displayHigh = total.alarmHigh = largest;
  VariableMetadata table = described("table", "", 6);
  table.displayLow = -1.5;
  table.displayHigh = 1.5;

  struct Case {
    std::string what;
    ProcessVariableDescription v;
    std::vector<std::string> fields, absent;
  };
  // EPICS raises a limit alarm as soon as the value reaches the limit, so the alarm fields hold
  // the next number outside the range. Above 1.9999847412109375 that is the next double,
  // 1.9999847412109377. Below 0 it is -2.2250738585072014e-308, the normal double nearest to zero.
  // Beyond its drive limits an input has a MINOR alarm, beyond its alarm limit the total has a
  // MAJOR one.
  const std::vector<Case> cases{
      // The drive limits are the ones written; a value beyond them is in alarm, the limit itself is not.
      {"an input with drive limits",
       variable("/a/scale", typeid(double), 1, true, input),
       {R"(field(LOPR, "0"))", R"(field(HOPR, "1.9999847412109375"))", R"(field(DRVL, "0"))",
        R"(field(DRVH, "1.9999847412109375"))", R"(field(HIGH, "1.9999847412109377"))", R"(field(HSV, "MINOR"))",
        R"(field(LOW, "-2.2250738585072014e-308"))", R"(field(LSV, "MINOR"))"},
       {"HIHI"}},
      {"a total with an alarm beyond the board's largest",
       variable("/a/scale/total", typeid(double), 1, false, total),
       {R"(field(HOPR, "1.9999847412109375"))", R"(field(HIHI, "1.9999847412109377"))", R"(field(HHSV, "MAJOR"))"},
       {"DRVH", "HIGH"}},
      {"a table with display limits",
       variable("/a/table", typeid(float), 16, false, table),
       {R"(field(LOPR, "-1.5"))", R"(field(HOPR, "1.5"))"},
       {"DRVH", "HIHI"}},
      // An input without drive limits takes any value: clients would read DRVL = DRVH = 0 as a range of 0 alone.
      {"an input without limits",
       variable("/a/angle", typeid(double), 1, true, described("angle", "deg", 6)),
       {R"(field(PREC, "6"))", R"(field(DRVL, "-inf"))", R"(field(DRVH, "inf"))"},
       {"HOPR", "LOPR", "HIGH", "LOW", "HIHI"}},
      {"an output without limits",
       variable("/a/angle/total", typeid(double), 1, false, described("angle", "deg", 6)),
       {R"(field(PREC, "6"))"},
       {"HOPR", "LOPR", "DRVH", "DRVL", "HIGH", "LOW", "HIHI"}},
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT(c.what)
    {
      const std::string text = database(c.v);
      for(const auto& f : c.fields) {
        BOOST_TEST(holds(text, f), f);
      }
      for(const auto& f : c.absent) {
        // Searching for "field(" and the comma finds a field of exactly this name, not the same
        // letters inside a value or a longer name.
        BOOST_TEST(!holds(text, "field(" + f + ","), f);
      }
    }
  }
}

BOOST_AUTO_TEST_CASE(theBoardsStatusAlarmsAndGivesItsAlarmToTheTablesOnTheBoard)
{
  // One variable of each kind that the board's alarm has to tell apart: the status it starts from,
  // two other values of the board, a table that lies on the board, and an output and an input that
  // do not.
  const std::vector<ProcessVariableDescription> variables{
      variable("/Devices/board/status", typeid(std::int32_t), 1, false, described("board board: status"),
               Role::boardStatus),
      variable("/Devices/board/status_message", typeid(std::string), 1, false, described("m"), Role::board),
      variable("/Devices/board/deviceBecameFunctional", typeid(ChimeraTK::Void), 1, false, {}, Role::board),
      variable("/cavity1/cosineTable", typeid(float), 16, false, described("t"), Role::onBoard),
      variable("/cavity1/scale/total", typeid(double), 1, false, described("s")),
      variable("/cavity1/scale", typeid(double), 1, true, described("s")),
  };
  // All variables go in with one call, because the table's record links to one that exists only
  // through the board's status.
  const auto records = tessavo::recordDatabase("P:", "app", variables);

  // The status is an mbbi with two states: 0 reads "OK" without alarm, 1 reads "FAULT" with a
  // MAJOR one, and any other number is INVALID through UNSV. FLNK processes holdsTables after each
  // new status, so that it follows without a scan of its own.
  const std::string status = recordOf(records.text, "P:Devices:board:status");
  BOOST_TEST(status.starts_with(R"(record(mbbi, "P:Devices:board:status"))"));
  for(const std::string f :
      {R"(field(ZRVL, "0"))", R"(field(ZRST, "OK"))", R"(field(ZRSV, "NO_ALARM"))", R"(field(ONVL, "1"))",
       R"(field(ONST, "FAULT"))", R"(field(ONSV, "MAJOR"))", R"(field(UNSV, "INVALID"))",
       R"(field(FLNK, "P:Devices:board:holdsTables"))", R"(field(SCAN, "I/O Intr"))"}) {
    BOOST_TEST(holds(status, f), f);
  }
  // The framework gives the board's values the time of its last error, also once the board works again.
  BOOST_TEST(!holds(status, "TSE"));
  BOOST_TEST(!holds(recordOf(records.text, "P:Devices:board:status_message"), "TSE"));

  // This record is made from the status and matches no variable in the list. MSI passes on the
  // status's severity only when that is INVALID, so a FAULT does not reach it through this link;
  // the function named in SNAM works out the value.
  const std::string holdsTables = recordOf(records.text, "P:Devices:board:holdsTables");
  BOOST_TEST(holdsTables.starts_with(R"(record(sub, "P:Devices:board:holdsTables"))"));
  BOOST_TEST(holds(holdsTables, R"(field(INPA, "P:Devices:board:status NPP MSI"))"));
  BOOST_TEST(holds(holdsTables, std::string(R"(field(SNAM, ")") + tessavo::boardHoldsTablesFunction + "\")"));
  BOOST_TEST(holds(holdsTables, R"(field(DESC, "board board: 1 holds the tables, 0 not"))"));
  BOOST_TEST(holds(holdsTables, R"(field(ASG, "READONLY"))"));

  // Only the values on the board take its alarm, and are never disabled by the link that gives it.
  const std::string table = recordOf(records.text, "P:cavity1:cosineTable");
  // MSS hands the severity and status of holdsTables to the table. The same link also fetches its
  // value, and EPICS disables a record whose fetched value equals DISV. That value is 0 or 1, so
  // -1 never matches, whereas the default DISV of 1 would stop the table just while the board
  // holds it.
  BOOST_TEST(holds(table, R"(field(SDIS, "P:Devices:board:holdsTables NPP MSS"))"));
  BOOST_TEST(holds(table, R"(field(DISV, "-1"))"));
  BOOST_TEST(!holds(recordOf(records.text, "P:cavity1:scale:total"), "SDIS"));

  // Besides the text the result names the records by their part, with the prefix already in front.
  // The inputs are the writeable variables; the table is in two lists, as a value on the board and
  // as an output.
  BOOST_TEST(records.boardStatus == "P:Devices:board:status");
  BOOST_TEST(records.boardHoldsTables == "P:Devices:board:holdsTables");
  BOOST_TEST(records.onBoard == std::vector<std::string>{"P:cavity1:cosineTable"});
  BOOST_TEST(records.inputs == std::vector<std::string>{"P:cavity1:scale"});
  // The first values to wait for: not the board's, which come when it opens, nor a void's, which has none.
  BOOST_TEST(records.outputs == (std::vector<std::string>{"P:cavity1:cosineTable", "P:cavity1:scale:total"}));
}

BOOST_AUTO_TEST_CASE(withoutABoardTheTablesHaveNoBoardAlarm)
{
  const auto records = tessavo::recordDatabase(
      "P:", "app", {variable("/cavity1/cosineTable", typeid(float), 16, false, described("t"), Role::onBoard)});
  // A link to a holdsTables record that nobody made would lead nowhere, so without a status the
  // role onBoard has no effect, and the list of such records stays empty too.
  BOOST_TEST(!holds(records.text, "SDIS"));
  BOOST_TEST(records.boardStatus.empty());
  BOOST_TEST(records.onBoard.empty());
}

BOOST_AUTO_TEST_CASE(recordsEpicsCannotServeAreRefused)
{
  struct Case {
    std::string what, prefix;
    ProcessVariableDescription v;
    std::string message;
  };
  // Together with the two characters of "P:" these 58 make 60, the longest name allowed. The slash
  // in front does not count, as it is dropped.
  const std::string sixty(60 - 2, 'x');
  // A dot is refused because EPICS reads what follows it as the name of a field. In the last case
  // the status itself just fits, with 40 + 20 = 60 characters; only "Devices:board:holdsTables",
  // with 25, brings the name to 65.
  const std::vector<Case> cases{
      {"60 characters fit", "P:", variable("/" + sixty, typeid(double), 1, true), ""},
      {"61 do not", "P:", variable("/" + sixty + "y", typeid(double), 1, true),
       "the process variable 'P:" + sixty + "y' has 61 characters, EPICS allows 60"},
      {"a dot in the path", "P:", variable("/Devices/board.1/status", typeid(std::int32_t), 1, false),
       "the process variable 'P:Devices:board.1:status' holds '.', which EPICS does not allow in a record name"},
      {"an array of int64", "P:", variable("/a/b", typeid(std::int64_t), 2, false),
       "the process variable 'P:a:b' has a type that the EPICS device support serves as scalars only"},
      // The board's sub record is named after its status, and must fit too.
      {"the board's sub record", std::string(40, 'P'),
       variable("/Devices/board/status", typeid(std::int32_t), 1, false, {}, Role::boardStatus),
       "the process variable '" + std::string(40, 'P') +
           "Devices:board:holdsTables' has 65 characters, EPICS "
           "allows 60"},
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT(c.what)
    {
      // An empty message marks a variable that must be accepted. For the others the whole text is
      // compared, so a refusal for a different reason fails the test.
      if(c.message.empty()) {
        BOOST_CHECK_NO_THROW(database(c.v, c.prefix));
      } else {
        BOOST_CHECK_EXCEPTION(database(c.v, c.prefix), llrf::runtime_error,
                              [&](const llrf::runtime_error& e) { return e.what() == c.message; });
      }
    }
  }
}
