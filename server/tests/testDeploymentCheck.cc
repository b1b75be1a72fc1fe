// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testDeploymentCheck
#include "DeploymentCheck.h"
#include "ServerTestSupport.h"

#include "llrf/Exception.h"

#include <unistd.h>

#include <boost/test/unit_test.hpp>

#include <filesystem>
#include <functional>
#include <string>

// The example deployment's board files, spoiled one at a time: each is refused before anything of a server exists, with
// a message that names the file and what is wrong.

namespace {

  namespace fs = std::filesystem;

  // The files in this directory are only read. Each test works on copies, so spoiling one cannot
  // damage the example or affect another case.
  const fs::path example = TESSAVO_SERVER_EXAMPLE;

  /** The example's configuration and board files in the working directory. */
  void copyExample(const testing::WorkingDirectory& dir)
  {
    // The names are kept as they are, since the files refer to one another by name. Reading and
    // writing are both binary, so the copies are byte for byte the same.
    for(const char* file : {"tessavoServer-config.xml", "devices.dmap", "board.xlmap", "board.map"}) {
      dir.write(file, testing::readFile(example / file));
    }
  }

  /** The file's text with its first `from` replaced by `to`, which it must hold. */
  void replaceIn(const testing::WorkingDirectory& dir, const std::string& file, const std::string& from,
                 const std::string& to)
  {
    // The file is read from the test's copy, so a second call on the same file builds on what the
    // first one changed.
    std::string text = testing::readFile(dir.path() / file);
    const auto at = text.find(from);
    // A text that is not found ends the test case here. Otherwise the file would stay good, and
    // the test would blame the deployment check for accepting it.
    BOOST_REQUIRE_MESSAGE(at != std::string::npos, file << " holds " << from);
    dir.write(file, text.replace(at, from.size(), to));
  }

  // Turns the outcome of the check into text: the message of an llrf::runtime_error, or an empty
  // string when the deployment in the working directory is accepted. An exception of another type
  // is not caught and fails the test case.
  std::string refusal()
  {
    try {
      tessavo::checkServerDeployment();
    } catch(const llrf::runtime_error& e) {
      return e.what();
    }
    return "";
  }

} // namespace

// The second check runs on the same directory after one edit. Only the opening tag of cavity2 is
// renamed, so cavity1 still finds its tables in the map.
BOOST_AUTO_TEST_CASE(theExampleIsAccepted)
{
  testing::WorkingDirectory dir;
  copyExample(dir);
  BOOST_TEST(refusal() == "");
  // Also where the board holds the tables of one rotation only: the control system alone serves the other's.
  replaceIn(dir, "board.xlmap", "<module name=\"cavity2\">", "<module name=\"other\">");
  BOOST_TEST(refusal() == "");
}

BOOST_AUTO_TEST_CASE(eachBrokenBoardFileIsRefusedWithItsName)
{
  using Spoil = std::function<void(const testing::WorkingDirectory&)>;
  // These helpers return the function that does the damage, so that the table below can name the
  // file now and spoil it later. They capture the bare pointer, so the argument must outlive the
  // table, as a string literal does.
  auto remove = [](const char* file) {
    return [file](const testing::WorkingDirectory& d) { fs::remove(d.path() / file); };
  };
  auto empty = [](const char* file) { return [file](const testing::WorkingDirectory& d) { d.write(file, ""); }; };
  // Cuts the file to its first half, rounded down: 101 bytes become 50. The result is a file that
  // can be opened but whose content stops early.
  auto truncate = [](const char* file) {
    return [file](const testing::WorkingDirectory& d) {
      const std::string text = testing::readFile(d.path() / file);
      d.write(file, text.substr(0, text.size() / 2));
    };
  };
  // A message in this table stops where the wording of the system or of a library begins, for
  // example after the colon for a logical name map that cannot be parsed.
  const struct {
    const char* what;
    Spoil spoil;
    std::string message; // what the refusal says, from its start
  } cases[] = {
      {"no dmap file", remove("devices.dmap"),
       "devices.dmap (tessavoServer-config.xml, module 'Device', entry 'dmapFile'): cannot be read: No such file"},
      {"an empty dmap file", empty("devices.dmap"),
       "devices.dmap (tessavoServer-config.xml, module 'Device', entry 'dmapFile'): No data in in dmap file"},
      {"no logical name map", remove("board.xlmap"),
       "board.xlmap (the logical name map of device 'board' of devices.dmap): cannot be read: No such file"},
      {"an empty logical name map", empty("board.xlmap"),
       "board.xlmap (the logical name map of device 'board' of devices.dmap): "},
      {"a truncated logical name map", truncate("board.xlmap"),
       "board.xlmap (the logical name map of device 'board' of devices.dmap): "},
      {"no register map", remove("board.map"),
       "board.map (the register map of device 'boardRaw' of devices.dmap): cannot be read: No such file"},
      {"an empty register map", empty("board.map"),
       "board.map: has no register ROTATION.CAVITY1_COSINE, which board.xlmap maps cavity1/cosineTable to"},
      {"a register map cut before its registers", truncate("board.map"),
       "board.map: has no register ROTATION.CAVITY1_COSINE, which board.xlmap maps cavity1/cosineTable to"},
      {"a register map of other table lengths",
       [](const testing::WorkingDirectory& d) {
         // The text must match the columns of board.map to the space, or replaceIn stops the test.
         // Elements take 4 bytes, so 8 elements go with 32 bytes as 16 went with 64.
         replaceIn(d, "board.map", "ROTATION.CAVITY2_SINE     16        192      64",
                   "ROTATION.CAVITY2_SINE     8        192      32");
       },
       "board.map: ROTATION.CAVITY2_SINE, which board.xlmap maps cavity2/sineTable to, holds 8 elements, but the table "
       "length of cavity2 is 16"},
      {"a register that is not there",
       [](const testing::WorkingDirectory& d) {
         replaceIn(d, "board.xlmap", "ROTATION.CAVITY1_SINE", "ROTATION.CAVITY7_SINE");
       },
       "board.map: has no register ROTATION.CAVITY7_SINE, which board.xlmap maps cavity1/sineTable to"},
      {"an alias that the dmap file does not hold",
       [](const testing::WorkingDirectory& d) {
         // The configuration is changed here and the dmap file stays good, yet the message begins
         // with devices.dmap, where the device is missing, and then names the entry that asked for
         // it.
         replaceIn(d, "tessavoServer-config.xml", "value=\"board\"", "value=\"bored\"");
       },
       "devices.dmap: has no device 'bored' (tessavoServer-config.xml, module 'Device', entry 'alias')"},
      {"a target device that the dmap file does not hold",
       [](const testing::WorkingDirectory& d) { replaceIn(d, "board.xlmap", "boardRaw", "boardCooked"); },
       "devices.dmap: has no device 'boardCooked' (the target device of cavity1/cosineTable in board.xlmap)"},
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT(c.what)
    {
      // A new directory and a new copy for each case, so that the damage of one case does not add
      // to the next.
      testing::WorkingDirectory dir;
      copyExample(dir);
      c.spoil(dir);
      const std::string message = refusal();
      // An accepted deployment gives an empty message, which starts with none of the expected
      // texts, so it fails here too.
      BOOST_TEST(message.starts_with(c.message), message);
    }
  }
}

BOOST_AUTO_TEST_CASE(tablesThatTheMachineCannotHoldAreRefusedWithWhatTheyNeed)
{
  // Rotations of the longest table length, as many as take more than this machine's memory.
  const auto memory = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
  // With a longest table of 16777216 elements, 256 bytes for each come to 4294967296 bytes, or
  // 4096 MiB, for one rotation.
  const std::uint64_t perRotation = std::uint64_t{tessavo::maximumTableLength} * 256;
  // Rounding down and adding one always lands above the memory. For 16384 MiB that is 16384 / 4096
  // + 1 = 5 rotations, which need 20480 MiB.
  const std::uint64_t count = memory / perRotation + 1;
  std::string rotations;
  for(std::uint64_t n = 0; n < count; ++n) {
    rotations += "<module name=\"r" + std::to_string(n) + "\"><variable name=\"tableLength\" type=\"uint32\" value=\"" +
                 std::to_string(tessavo::maximumTableLength) +
                 "\"/><variable name=\"phaseStep\" type=\"double\" value=\"0\"/><variable name=\"sineFactor\" "
                 "type=\"double\" value=\"1\"/><variable name=\"useCommonCalibration\" type=\"boolean\" "
                 "value=\"false\"/></module>";
  }
  testing::WorkingDirectory dir;
  // There is no Device module, so this file is the whole deployment and no board file is needed.
  dir.write("tessavoServer-config.xml",
            "<configuration><module name=\"Rotations\">" + rotations + "</module></configuration>");
  const std::string message = refusal();
  BOOST_TEST(message.starts_with("tessavoServer-config.xml: the tables of its " + std::to_string(count) +
                                 " rotations (" + std::to_string(count * tessavo::maximumTableLength) +
                                 " elements in all) need about " + std::to_string(count * perRotation >> 20) +
                                 " MiB in a server, more than this machine's " + std::to_string(memory >> 20) + " MiB"),
             message);

  // One element more than the longest table is refused by the configuration's schema, as tessavo deployment does.
  replaceIn(dir, "tessavoServer-config.xml", "value=\"" + std::to_string(tessavo::maximumTableLength) + "\"",
            "value=\"" + std::to_string(tessavo::maximumTableLength + 1) + "\"");
  // Only the first rotation was changed, so the tables are still too large in all. Finding the
  // schema's message shows that the entries are checked before the memory.
  BOOST_TEST(refusal().find("entry 'tableLength': value '16777217' is not a whole number from 1 to 16777216") !=
             std::string::npos);
}
