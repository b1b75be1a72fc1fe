// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testServerConfiguration
#include "ServerTestSupport.h"
#include "TessavoServer.h"

#include "llrf/Exception.h"

#include "Numeric.h"
#include "RotationTables.h"

#include <ChimeraTK/ApplicationCore/TestFacility.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/test/unit_test.hpp>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

// The server reads tessavoServer-config.xml strictly: a file it cannot run is refused at construction with a message
// that names the file and the place in it, and leaves the process able to construct and run a good server.

namespace ctk = ChimeraTK;
using testing::WorkingDirectory;

namespace {

  // A relative name: the server looks for it in the working directory, so a test needs a
  // WorkingDirectory of its own before it writes the file. Refusal messages begin with the same
  // name, which matches() puts in front.
  const std::string configFile = "tessavoServer-config.xml";

  // The parts go in as they are, without escaping. Tests use this to give a value as XML spells
  // it, such as a character reference for a tab, and must not pass a quote, < or & that is meant
  // as itself.
  std::string variable(const std::string& name, const std::string& type, const std::string& value)
  {
    return "<variable name=\"" + name + "\" type=\"" + type + "\" value=\"" + value + "\"/>";
  }

  // The content is XML again, so modules nest by passing the result of one call to the next. Empty
  // content gives a module without entries, as the cases with a missing entry of Login and Tango
  // need it.
  std::string module(const std::string& name, const std::string& content)
  {
    return "<module name=\"" + name + "\">" + content + "</module>";
  }

  std::string configuration(const std::string& content)
  {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration>" + content + "</configuration>\n";
  }

  struct Entry {
    std::string name;
    std::string xml;
  };

  /** The entries of a good rotation instance, in the order of the example file. */
  std::vector<Entry> goodEntries()
  {
    // With useCommonCalibration false an instance depends on its own scale and angle alone, and
    // the server has no inputs for a common calibration.
    return {{"tableLength", variable("tableLength", "uint32", "4")},
            {"phaseStep", variable("phaseStep", "double", "90")},
            {"sineFactor", variable("sineFactor", "double", "1")},
            {"useCommonCalibration", variable("useCommonCalibration", "boolean", "false")}};
  }

  /** The entries of a good instance, entry `name` given as `xml` instead (left out when `xml` is empty). */
  std::string entries(const std::string& name = "", const std::string& xml = "")
  {
    std::string text;
    // Replaces in place, so the order in the file stays the same. A name that is none of the four
    // changes nothing, so a misspelt one would give a good file; further entries go through
    // withExtra() instead.
    for(const auto& e : goodEntries()) {
      text += e.name == name ? xml : e.xml;
    }
    return text;
  }

  std::string goodInstance(const std::string& name = "c")
  {
    return module(name, entries());
  }

  /** A file with the given instances in Rotations, and `modules` beside it. */
  std::string rotations(const std::string& instances, const std::string& modules = "")
  {
    return configuration(module("Rotations", instances) + modules);
  }

  /** A file with the one instance "c", its entry `name` given as `xml` instead. */
  std::string withEntry(const std::string& name, const std::string& xml)
  {
    // The other entries stay good, so that the changed one is the reason when the file is refused.
    return rotations(module("c", entries(name, xml)));
  }

  std::string withValue(const std::string& name, const std::string& type, const std::string& value)
  {
    return withEntry(name, variable(name, type, value));
  }

  std::string without(const std::string& name)
  {
    return withEntry(name, "");
  }

  /** A file with the one instance "c", `xml` after its entries. */
  std::string withExtra(const std::string& xml)
  {
    // Adds where withEntry() replaces: a name that the instance has already gives a repeated
    // entry, another name an optional or an unknown one.
    return rotations(module("c", entries() + xml));
  }

  /** A file with the one instance "c", and `modules` beside Rotations. */
  std::string withModules(const std::string& modules)
  {
    return rotations(goodInstance(), modules);
  }

  std::string device(const std::string& dmapFile, const std::string& alias)
  {
    return module("Device", variable("dmapFile", "string", dmapFile) + variable("alias", "string", alias));
  }

  /** A good server with one rotation runs: its scale reaches the tables. */
  void checkAGoodServerRuns()
  {
    // Declared first, so destroyed last: the facility and the application end while their working
    // directory still exists.
    WorkingDirectory dir;
    dir.write(configFile, rotations(goodInstance()));
    tessavo::TessavoServer app;
    ctk::TestFacility test{app};
    // Defaults have to be set before runApplication(), which hands them to the modules as their
    // initial values.
    test.setScalarDefault<double>("/c/scale", 2.);
    test.runApplication();
    BOOST_TEST(test.readScalar<double>("/c/scale/total") == 2.);
    // The angle is left at 0, so the first element is the scale times the cosine of 0: 2 * 1 = 2,
    // which a float holds exactly.
    BOOST_TEST(test.readArray<float>("/c/cosineTable")[0] == 2.f);
  }

  struct Refusal {
    std::string what;
    std::string file;        ///< empty: there is no file
    std::string message;     ///< after "tessavoServer-config.xml: "; "{dir}" stands for the working directory
    bool prefixOnly = false; ///< the rest is libxml2's or the framework's, and differs between their versions
  };

  // Compares the whole message unless prefixOnly is set, so a change of the server's wording shows
  // up in the tests.
  bool matches(const Refusal& r, const std::string& message)
  {
    std::string expected = configFile + ": " + r.message;
    // A temporary directory has another name in each run, so it is filled in here; the 5 is the
    // length of the placeholder. The working directory must still be the one in which the server
    // was refused, so call this before the WorkingDirectory ends.
    if(const auto at = expected.find("{dir}"); at != std::string::npos) {
      expected.replace(at, 5, std::filesystem::current_path().string());
    }
    return r.prefixOnly ? message.starts_with(expected) : message == expected;
  }

  // Reads until the end of the pipe, which comes when the last copy of its writing end is closed.
  // The caller must have closed its own copy before, or this waits for ever. Takes over the
  // descriptor and closes it. A failed read ends the text just as the end of the pipe does.
  std::string readAll(int fd)
  {
    std::string text;
    char buffer[4096];
    for(ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
  }

  /** How constructing a server ended in a child process, and what the process printed. */
  struct ChildOutcome {
    std::string result;     ///< "refused: <message>", "constructed", or how the process ended without saying
    std::string afterwards; ///< after a refusal, how constructing a server from a good file ended
    std::string output;
  };

  // Gives the outcome as text, which can pass through a pipe. An exception other than
  // llrf::runtime_error gets another beginning, so that it does not count as a refusal. The server
  // is destroyed before the caller has the text, so a process that dies in the destructor reports
  // nothing and is noticed too.
  std::string construct()
  {
    try {
      tessavo::TessavoServer app;
      return "constructed";
    } catch(const llrf::runtime_error& e) {
      return std::string("refused: ") + e.what();
    } catch(const std::exception& e) {
      return std::string("other exception: ") + e.what();
    }
  }

  /**
   * Constructs a server in a child process from the file in the working directory, as some framework errors end the
   * process; after a refusal, also one from a good file. The child ends by itself within seconds, also when it hangs.
   */
  ChildOutcome constructInChild()
  {
    int result[2];
    int output[2];
    BOOST_REQUIRE(::pipe(result) == 0 && ::pipe(output) == 0);
    // Text still buffered at the fork would exist in both processes and be printed twice, the
    // second time into the pipe.
    std::cout.flush();
    std::cerr.flush();
    const pid_t pid = ::fork();
    BOOST_REQUIRE(pid >= 0);
    if(pid == 0) {
      // An abort or a hang ends the child as it would end the server: without the test framework's handlers, and
      // without a core.
      std::signal(SIGABRT, SIG_DFL);
      // The alarm's default action ends the process, so a child that hangs is gone after 10
      // seconds. Its ends of the pipes close with it, which lets the parent's reads come to an
      // end.
      std::signal(SIGALRM, SIG_DFL);
      ::alarm(10);
      const rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      ::dup2(output[1], STDOUT_FILENO);
      ::dup2(output[1], STDERR_FILENO);
      ::close(output[0]);
      ::close(output[1]);
      ::close(result[0]);
      // This call may not come back: an error that aborts the process leaves the result pipe
      // empty, and the parent then asks for the way the child ended.
      std::string text = construct();
      if(text.starts_with("refused: ")) {
        // The temporary stream is closed at the end of this statement, so the good file is
        // complete before the second construct() reads it. It replaces the refused file in the
        // directory that child and parent share.
        std::ofstream(configFile) << rotations(goodInstance());
        // A null byte separates the two outcomes, as it cannot occur in a message that came
        // through what().
        text += '\0' + construct();
      }
      // _exit() flushes no streams, so buffered output would be lost without this. It also runs no
      // destructors of static objects, and keeps the child from going on with the parent's test
      // run.
      std::cout.flush();
      [[maybe_unused]] auto written = ::write(result[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(result[1]);
    ::close(output[1]);
    ChildOutcome outcome;
    // The output comes first: the child writes its result as its last step, and that text is short
    // enough to wait in the pipe. The other way round, a child that prints more than a pipe holds
    // would block while the parent waits for the result.
    outcome.output = readAll(output[0]);
    outcome.result = readAll(result[0]);
    if(const auto end = outcome.result.find('\0'); end != std::string::npos) {
      outcome.afterwards = outcome.result.substr(end + 1);
      outcome.result.resize(end);
    }
    int status = 0;
    // Comes after both pipes have ended: a child that still had output to write could block on a
    // full pipe, and the parent would wait for it without end. It also collects the child, which
    // would stay a zombie otherwise.
    BOOST_REQUIRE(::waitpid(pid, &status, 0) == pid);
    // Nothing came through the pipe, so the process ended before it could report. An abort gives
    // the name of its signal, and so does the alarm after a hang.
    if(outcome.result.empty()) {
      outcome.result = WIFSIGNALED(status) ? std::string("ended by signal ") + ::strsignal(WTERMSIG(status))
                                           : "ended with status " + std::to_string(WEXITSTATUS(status));
    }
    return outcome;
  }

} // namespace

BOOST_AUTO_TEST_SUITE(goodFiles)

BOOST_AUTO_TEST_CASE(rotationsInTheirOrderWithTheirValuesTheDeviceAndTheLogin)
{
  WorkingDirectory dir;
  dir.write("devices.dmap", testing::boardDmap);
  // Not in alphabetical order, so that the file's order shows. cavity1 matches the board's logical name map.
  dir.write(configFile, R"(<?xml version="1.0" encoding="UTF-8"?>
<configuration>
  <module name="Rotations">
    <module name="probe">
      <variable name="tableLength" type="uint32" value="7"/>
      <variable name="phaseStep" type="double" value="22.5"/>
      <variable name="sineFactor" type="double" value="-1.5"/>
      <variable name="useCommonCalibration" type="boolean" value="true"/>
    </module>
    <!-- a comment between the instances -->
    <module name="cavity1">
      <variable name="tableLength" type="uint32" value="16"/>
      <variable name="phaseStep" type="double" value="45"/>
      <variable name="sineFactor" type="double" value="1"/>
      <variable name="useCommonCalibration" type="boolean" value="false"/>
    </module>
  </module>
  <module name="Device">
    <variable name="dmapFile" type="string" value="devices.dmap"/>
    <variable name="alias" type="string" value="board"/>
  </module>
  <module name="Login">
    <variable name="credentialsFile" type="string" value="login.txt"/>
  </module>
</configuration>
)");

  tessavo::TessavoServer app;
  const auto& c = app.configuration();
  BOOST_REQUIRE(c.rotations.size() == 2);
  BOOST_TEST(c.rotations[0].name == "probe");
  BOOST_TEST(c.rotations[0].tableLength == 7);
  BOOST_TEST(c.rotations[0].phaseStep == 22.5);
  BOOST_TEST(c.rotations[0].sineFactor == -1.5);
  BOOST_TEST(c.rotations[0].useCommonCalibration);
  BOOST_TEST(c.rotations[1].name == "cavity1");
  BOOST_TEST(c.rotations[1].tableLength == 16);
  BOOST_TEST(c.rotations[1].phaseStep == 45.);
  BOOST_TEST(c.rotations[1].sineFactor == 1.);
  BOOST_TEST(!c.rotations[1].useCommonCalibration);
  BOOST_REQUIRE(c.device.has_value());
  BOOST_TEST(c.device->dmapFile == "devices.dmap");
  BOOST_TEST(c.device->alias == "board");
  // The credentials file is read when the adapter starts, not here: it need not exist yet.
  BOOST_REQUIRE(c.modules.contains("Login"));
  // The inner parentheses hand BOOST_TEST a finished bool, so that the operands need not be
  // printable.
  BOOST_TEST((tessavo::entryText(c.modules.at("Login"), "credentialsFile") == "login.txt"));

  ctk::TestFacility test{app};
  // The lengths of the published tables show that tableLength reached the modules and not just the
  // configuration.
  BOOST_TEST(test.getArray<float>("/probe/cosineTable").getNElements() == 7);
  BOOST_TEST(test.getArray<float>("/cavity1/sineTable").getNElements() == 16);
  BOOST_CHECK_NO_THROW(test.getScalar<std::int32_t>("/Devices/board/status"));
  BOOST_CHECK_NO_THROW(test.getScalar<std::string>("/Devices/board/status_message"));

  // Each module computes with the values of its own instance.
  test.setScalarDefault<double>("/probe/scale", 2.);
  test.setScalarDefault<double>("/probe/angle", 30.);
  // These inputs exist because probe uses the common calibration. cavity1 does not, so their
  // values must not show in its tables.
  test.setScalarDefault<double>("/Configuration/CommonCalibration/scale", 0.5);
  test.setScalarDefault<double>("/Configuration/CommonCalibration/angle", 10.);
  test.setScalarDefault<double>("/cavity1/scale", 0.75);
  test.setScalarDefault<double>("/cavity1/angle", -20.);
  test.runApplication();
  // probe combines its own settings with the common ones: the scales multiply, 2 * 0.5 = 1, and
  // the angles add up, 30 + 10 = 40. The other arguments are its length, phase step and sine
  // factor from the file.
  const auto probe = testing::expectedTables(7, 22.5, -1.5, 1., 40.);
  BOOST_TEST(testing::sameTable(test.readArray<float>("/probe/cosineTable"), probe.cosine));
  BOOST_TEST(testing::sameTable(test.readArray<float>("/probe/sineTable"), probe.sine));
  // The settings of cavity1 alone, 0.75 and -20. With the common ones mixed in they would be 0.375
  // and -10.
  const auto cavity1 = testing::expectedTables(16, 45., 1., 0.75, -20.);
  BOOST_TEST(testing::sameTable(test.readArray<float>("/cavity1/cosineTable"), cavity1.cosine));
  BOOST_TEST(testing::sameTable(test.readArray<float>("/cavity1/sineTable"), cavity1.sine));
}

BOOST_AUTO_TEST_CASE(withoutDeviceAndLoginThereAreNeither)
{
  WorkingDirectory dir;
  dir.write(configFile, rotations(goodInstance()));
  tessavo::TessavoServer app;
  BOOST_TEST(!app.configuration().device.has_value());
  BOOST_TEST(!app.configuration().modules.contains("Login"));
  ctk::TestFacility test{app};
  BOOST_CHECK_THROW(test.getScalar<std::int32_t>("/Devices/board/status"), ctk::logic_error);
  // The one rotation has useCommonCalibration false, so no common calibration is published, and
  // TestFacility answers an unknown name with a logic_error.
  BOOST_CHECK_THROW(test.getScalar<double>("/Configuration/CommonCalibration/scale"), ctk::logic_error);
}

BOOST_AUTO_TEST_CASE(initialSettingsAndTheModulesOfEachControlSystem)
{
  WorkingDirectory dir;
  // The instance own has both initial settings and its own calibration; shared uses the common one
  // and gives an angle but no scale; CommonCalibration gives a scale but no angle. Scale and angle
  // thus both occur given and left out.
  dir.write(configFile,
            rotations(module("own", entries() + variable("initialScale", "double", "1e-7") +
                                        variable("initialAngle", "double", "-179.99999999999997")) +
                          module("shared",
                                 entries("useCommonCalibration", variable("useCommonCalibration", "boolean", "true")) +
                                     variable("initialAngle", "double", "30")),
                      module("CommonCalibration", variable("initialScale", "double", "0.30000000000000004")) +
                          module("EPICS", variable("pvPrefix", "string", "LLRF:ROT:") +
                                              variable("accessSecurityFile", "string", "rotations.acf")) +
                          module("Tango", variable("deviceName", "string", "llrf/rotation/station1"))));
  tessavo::TessavoServer app;
  const auto& c = app.configuration();
  BOOST_TEST((c.rotations.at(0).initialScale == 1e-7));
  // The double next to -180 on the side of 0, as 0.30000000000000004 below is the one next above
  // 0.3. A reader that rounds to 15 digits would give -180 and 0.3 instead.
  BOOST_TEST((c.rotations.at(0).initialAngle == -179.99999999999997));
  BOOST_TEST(!c.rotations.at(1).initialScale.has_value());
  BOOST_TEST((c.rotations.at(1).initialAngle == 30.));
  BOOST_TEST((c.commonCalibration.initialScale == 0.30000000000000004));
  BOOST_TEST(!c.commonCalibration.initialAngle.has_value());
  BOOST_REQUIRE(c.modules.contains("EPICS"));
  BOOST_TEST((tessavo::entryText(c.modules.at("EPICS"), "pvPrefix") == "LLRF:ROT:"));
  BOOST_TEST((tessavo::entryText(c.modules.at("EPICS"), "accessSecurityFile") == "rotations.acf"));
  BOOST_REQUIRE(c.modules.contains("Tango"));
  BOOST_TEST((tessavo::entryText(c.modules.at("Tango"), "deviceName") == "llrf/rotation/station1"));

  // By the paths of the control system's inputs, exactly; what the file leaves out is not there.
  const std::map<std::string, double> expected{{"/own/scale", 1e-7},
                                               {"/own/angle", -179.99999999999997},
                                               {"/shared/angle", 30.},
                                               {"/Configuration/CommonCalibration/scale", 0.30000000000000004}};
  // The whole map is compared, so an entry for a setting that the file leaves out, such as
  // /shared/scale, would fail as well.
  BOOST_TEST(tessavo::initialSettings(c) == expected);

  // Without a rotation that uses it, the common calibration's settings would name inputs that do not exist.
  auto alone = c;
  // Removes shared, the one rotation that uses the common calibration. The two settings that
  // remain are the scale and the angle of own; the common scale is still in the configuration but
  // must not be given out.
  alone.rotations.erase(alone.rotations.begin() + 1);
  BOOST_TEST(tessavo::initialSettings(alone).size() == 2);
  BOOST_TEST(!tessavo::initialSettings(alone).contains("/Configuration/CommonCalibration/scale"));
}

BOOST_AUTO_TEST_CASE(tangoDeviceNamesAsFacilitiesWriteThem)
{
  // Covers hyphens, capitals with an underscore, parts of a single letter, a dot, a plus and a
  // tilde: the check forbids certain characters instead of allowing a short list.
  for(const std::string name :
      {"sr/d-ct/1", "fe/v-pen/id11-1", "LLRF/Rotation/Station_1", "a/b/c", "p02/motor.eh1/x+y", "id11/rv/1~test"}) {
    BOOST_TEST_CONTEXT(name)
    {
      WorkingDirectory dir;
      dir.write(configFile, withModules(module("Tango", variable("deviceName", "string", name))));
      // checkServerConfiguration() reads the file without a server being constructed. The good
      // rotation that withModules() adds is needed, as a file without an instance is refused.
      BOOST_TEST((tessavo::entryText(tessavo::checkServerConfiguration(configFile).modules.at("Tango"), "deviceName") ==
                  name));
    }
  }
}

BOOST_AUTO_TEST_CASE(acceptedSpellingsReadAsTheySay)
{
  // Texts the check accepts must reach the modules with the value the check saw.
  const struct {
    std::string entry, type, value;
    double expected; // the boolean as 0 or 1
  } cases[] = {
      {"tableLength", "uint32", "007", 7.}, // decimal, not octal
      {"phaseStep", "double", "-0", -0.},   // the sign of zero stays
      {"phaseStep", "double", ".5", 0.5},           {"sineFactor", "double", "-2.5E-1", -0.25},
      {"useCommonCalibration", "boolean", "1", 1.}, {"useCommonCalibration", "boolean", "true", 1.},
      {"useCommonCalibration", "boolean", "0", 0.},
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT(c.entry << " \"" << c.value << "\"")
    {
      WorkingDirectory dir;
      dir.write(configFile, withValue(c.entry, c.type, c.value));
      tessavo::TessavoServer app;
      const auto& r = app.configuration().rotations.at(0);
      // Brings the entry that the case is about into a double, to compare it with the one expected
      // value; a length such as 7 and the boolean as 0 or 1 convert exactly. A case for another
      // entry needs a branch here, or it would be read as the boolean.
      const double actual = c.entry == "tableLength"  ? double(r.tableLength)
                            : c.entry == "phaseStep"  ? r.phaseStep
                            : c.entry == "sineFactor" ? r.sineFactor
                                                      : double(r.useCommonCalibration);
      // By bits, since == would accept 0 where the text was -0.
      BOOST_TEST(testing::sameBits(actual, c.expected));
    }
  }
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(badFiles)

BOOST_AUTO_TEST_CASE(refusedWithTheFileThePlaceAndTheProblem)
{
  // Takes the name as XML spells it, while notADevice() takes it as the message quotes it, after
  // parsing. The two differ where the file gives a character by reference: the tab and the quote.
  auto tango = [](const std::string& deviceNameInXml) {
    return withModules(module("Tango", variable("deviceName", "string", deviceNameInXml)));
  };
  auto notADevice = [](const std::string& deviceName) {
    return "module 'Tango': entry 'deviceName': value '" + deviceName +
           "' is not a Tango device name domain/family/member: three non-empty parts of visible ASCII characters "
           "but # : ? * \" , and ->";
  };
  // Shared by the values that are no number, negative, 0, a fraction or out of range. 4294967296
  // is 2^32, which would become 0 if it were cut to 32 bits, so the message must quote the text of
  // the file and not a converted number.
  const std::string notACount = "is not a whole number from 1 to 16777216";
  // 1e400 gets this message too: it is beyond the largest double, about 1.8e308, so it has no
  // finite value.
  const std::string notFinite = "is not a finite decimal number";
  // A dot is refused because in EPICS it separates a record's name from its field, and $( because
  // it starts a macro.
  const std::string notPrefix =
      "is not the start of an EPICS record name: letters, digits and _-+:;[]<>, not starting with - + [";
  // Each case gives a title, the content of the file and the message that follows the file's name.
  // The expected text names the place as well as the problem, so a refusal for another reason
  // fails. An entry given twice is reported as repeated even when its second type, such as int32
  // for tableLength, would be refused by itself.
  const Refusal cases[] = {
      {"no file", "", "cannot be read: ", true},
      {"no Rotations", configuration(""), "module 'Rotations': missing"},
      {"empty Rotations", rotations(""), "module 'Rotations': no instance"},
      {"Rotations twice", withModules(module("Rotations", goodInstance())), "module 'Rotations' given more than once"},
      {"instance twice", rotations(goodInstance() + goodInstance()), "instance 'c' given more than once"},
      {"entry missing", without("phaseStep"), "instance 'c': entry 'phaseStep': missing"},
      {"entry twice", withExtra(variable("sineFactor", "double", "1")),
       "instance 'c': entry 'sineFactor': given more than once"},
      {"entry twice with two types", withExtra(variable("tableLength", "int32", "4")),
       "instance 'c': entry 'tableLength': given more than once"},
      {"type int32", withValue("tableLength", "int32", "4"),
       "instance 'c': entry 'tableLength': type 'int32', expected 'uint32'"},
      {"type float", withValue("phaseStep", "float", "90"),
       "instance 'c': entry 'phaseStep': type 'float', expected 'double'"},
      {"type string", withValue("useCommonCalibration", "string", "true"),
       "instance 'c': entry 'useCommonCalibration': type 'string', expected 'boolean'"},
      {"tableLength sixteen", withValue("tableLength", "uint32", "sixteen"),
       "instance 'c': entry 'tableLength': value 'sixteen' " + notACount},
      {"tableLength -1", withValue("tableLength", "uint32", "-1"),
       "instance 'c': entry 'tableLength': value '-1' " + notACount},
      {"tableLength 0", withValue("tableLength", "uint32", "0"),
       "instance 'c': entry 'tableLength': value '0' " + notACount},
      {"tableLength 1.5", withValue("tableLength", "uint32", "1.5"),
       "instance 'c': entry 'tableLength': value '1.5' " + notACount},
      {"tableLength 2^32", withValue("tableLength", "uint32", "4294967296"),
       "instance 'c': entry 'tableLength': value '4294967296' " + notACount},
      {"tableLength hexadecimal", withValue("tableLength", "uint32", "0x10"),
       "instance 'c': entry 'tableLength': value '0x10' " + notACount},
      {"tableLength empty", withValue("tableLength", "uint32", ""),
       "instance 'c': entry 'tableLength': value '' " + notACount},
      {"phaseStep nan", withValue("phaseStep", "double", "nan"),
       "instance 'c': entry 'phaseStep': value 'nan' " + notFinite},
      {"phaseStep inf", withValue("phaseStep", "double", "inf"),
       "instance 'c': entry 'phaseStep': value 'inf' " + notFinite},
      {"phaseStep 1e400", withValue("phaseStep", "double", "1e400"),
       "instance 'c': entry 'phaseStep': value '1e400' " + notFinite},
      {"phaseStep 1,5", withValue("phaseStep", "double", "1,5"),
       "instance 'c': entry 'phaseStep': value '1,5' " + notFinite},
      {"sineFactor -inf", withValue("sineFactor", "double", "-inf"),
       "instance 'c': entry 'sineFactor': value '-inf' " + notFinite},
      {"sineFactor with a space", withValue("sineFactor", "double", " 1"),
       "instance 'c': entry 'sineFactor': value ' 1' " + notFinite},
      {"boolean flase", withValue("useCommonCalibration", "boolean", "flase"),
       "instance 'c': entry 'useCommonCalibration': value 'flase' is not true, false, 1 or 0"},
      {"an array for a value",
       withEntry("tableLength", "<variable name=\"tableLength\" type=\"uint32\"><value i=\"0\" v=\"4\"/></variable>"),
       "instance 'c': entry 'tableLength': no value attribute"},
      {"unknown entry", withExtra(variable("tablelength", "uint32", "4")), "instance 'c': unknown entry 'tablelength'"},
      {"module in an instance", withExtra(module("extra", "")), "instance 'c': unexpected <module> 'extra'"},
      {"variable in Rotations", rotations(variable("tableLength", "uint32", "4") + goodInstance()),
       "module 'Rotations': unexpected <variable> 'tableLength'"},
      {"Device without alias", withModules(module("Device", variable("dmapFile", "string", "devices.dmap"))),
       "module 'Device': entry 'alias': missing"},
      {"Device with an empty dmapFile", withModules(device("", "board")),
       "module 'Device': entry 'dmapFile': value '' is empty"},
      {"Device with an unknown entry",
       withModules(module("Device", variable("dmapFile", "string", "devices.dmap") +
                                        variable("alias", "string", "board") + variable("trigger", "string", "/t"))),
       "module 'Device': unknown entry 'trigger'"},
      {"Login without credentialsFile", withModules(module("Login", "")),
       "module 'Login': entry 'credentialsFile': missing"},
      {"Login with an empty credentialsFile", withModules(module("Login", variable("credentialsFile", "string", ""))),
       "module 'Login': entry 'credentialsFile': value '' is empty"},
      {"initialScale 0", withExtra(variable("initialScale", "double", "0")),
       "instance 'c': entry 'initialScale': value '0' is not a positive finite decimal number"},
      {"initialScale -1", withExtra(variable("initialScale", "double", "-1")),
       "instance 'c': entry 'initialScale': value '-1' is not a positive finite decimal number"},
      {"initialScale nan", withExtra(variable("initialScale", "double", "nan")),
       "instance 'c': entry 'initialScale': value 'nan' is not a positive finite decimal number"},
      {"initialAngle inf", withExtra(variable("initialAngle", "double", "inf")),
       "instance 'c': entry 'initialAngle': value 'inf' " + notFinite},
      {"initialAngle twice",
       withExtra(variable("initialAngle", "double", "1") + variable("initialAngle", "double", "2")),
       "instance 'c': entry 'initialAngle': given more than once"},
      {"CommonCalibration with an unknown entry",
       withModules(module("CommonCalibration", variable("scale", "double", "1"))),
       "module 'CommonCalibration': unknown entry 'scale'"},
      {"CommonCalibration with -0", withModules(module("CommonCalibration", variable("initialScale", "double", "-0"))),
       "module 'CommonCalibration': entry 'initialScale': value '-0' is not a positive finite decimal number"},
      {"EPICS without pvPrefix", withModules(module("EPICS", variable("accessSecurityFile", "string", "a.acf"))),
       "module 'EPICS': entry 'pvPrefix': missing"},
      {"EPICS with an empty accessSecurityFile",
       withModules(
           module("EPICS", variable("pvPrefix", "string", "P:") + variable("accessSecurityFile", "string", ""))),
       "module 'EPICS': entry 'accessSecurityFile': value '' is empty"},
      {"EPICS with a pvPrefix holding a space",
       withModules(module("EPICS", variable("pvPrefix", "string", "LLRF ROT:"))),
       "module 'EPICS': entry 'pvPrefix': value 'LLRF ROT:' " + notPrefix},
      {"EPICS with a pvPrefix holding a macro", withModules(module("EPICS", variable("pvPrefix", "string", "$(P):"))),
       "module 'EPICS': entry 'pvPrefix': value '$(P):' " + notPrefix},
      {"EPICS with a pvPrefix holding a field's dot",
       withModules(module("EPICS", variable("pvPrefix", "string", "LLRF.ROT:"))),
       "module 'EPICS': entry 'pvPrefix': value 'LLRF.ROT:' " + notPrefix},
      {"EPICS with a pvPrefix starting with -", withModules(module("EPICS", variable("pvPrefix", "string", "-ROT:"))),
       "module 'EPICS': entry 'pvPrefix': value '-ROT:' " + notPrefix},
      {"Tango without deviceName", withModules(module("Tango", "")), "module 'Tango': entry 'deviceName': missing"},
      {"Tango deviceName of two parts", tango("llrf/rotation"), notADevice("llrf/rotation")},
      {"Tango deviceName of four parts", tango("llrf/rotation/station/1"), notADevice("llrf/rotation/station/1")},
      {"Tango deviceName with an empty part", tango("llrf//station1"), notADevice("llrf//station1")},
      {"Tango deviceName ending in /", tango("llrf/rotation/"), notADevice("llrf/rotation/")},
      {"Tango deviceName with a space", tango("llrf/rotation/station 1"), notADevice("llrf/rotation/station 1")},
      {"Tango deviceName with a tab", tango("llrf/rotation/&#9;station1"), notADevice("llrf/rotation/\tstation1")},
      {"Tango deviceName not ASCII", tango("llrf/rotation/st\xC3\xA4tion1"),
       notADevice("llrf/rotation/st\xC3\xA4tion1")},
      {"Tango deviceName with a host", tango("host:10000/rotation/station1"),
       notADevice("host:10000/rotation/station1")},
      {"Tango deviceName with #dbase=no", tango("llrf/rotation/station1#dbase=no"),
       notADevice("llrf/rotation/station1#dbase=no")},
      {"Tango deviceName with a property", tango("llrf/rotation/station1->p"), notADevice("llrf/rotation/station1->p")},
      {"Tango deviceName with a wildcard", tango("llrf/rotation/*"), notADevice("llrf/rotation/*")},
      {"Tango deviceName with a query", tango("llrf/rotation/station1?x"), notADevice("llrf/rotation/station1?x")},
      {"Tango deviceName with a quote", tango("llrf/rotation/&quot;station1"), notADevice("llrf/rotation/\"station1")},
      {"Tango deviceName of two devices", tango("llrf/rotation/a,llrf/rotation/b"),
       notADevice("llrf/rotation/a,llrf/rotation/b")},
      {"instance name ending in /", rotations(goodInstance("c/")),
       "instance 'c/': the name may only hold letters, digits and underscores"},
      // A missing dmap file or alias, and the board's other files: testDeploymentCheck.cc.
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT(c.what)
    {
      {
        // The inner braces end this directory, and restore the working directory, before
        // checkAGoodServerRuns() makes its own.
        WorkingDirectory dir;
        // Present in each case, so that a refusal of the Device module is about its entries and
        // not about a dmap file that is not there.
        dir.write("devices.dmap", testing::boardDmap);
        if(!c.file.empty()) {
          dir.write(configFile, c.file);
        }
        try {
          tessavo::TessavoServer app;
          // Does not throw, so the remaining cases still run.
          BOOST_ERROR("constructed");
        } catch(const llrf::runtime_error& e) {
          BOOST_TEST(matches(c, e.what()), "message: " << e.what());
        }
      }
      // Runs in the same process as the refusal, so that anything a refused construction leaves
      // behind that would stop the next server shows here, under the title of the case that caused
      // it.
      checkAGoodServerRuns();
    }
  }
}

BOOST_AUTO_TEST_CASE(refusedAlsoWhereTheFrameworkCannotReadTheFile)
{
  // The framework reads the file in the Application's constructor, and ends the process when it cannot: its exception
  // cannot leave that constructor, whose base class terminates when destroyed before shutdown(). These files must be
  // refused before, as the server refuses the others. Each runs in a child process, where an abort fails one case.
  const Refusal cases[] = {
      {"not well-formed", "<configuration><module name=\"Rotations\">", "cannot be read: ", true},
      {"no element", "\n", "cannot be read: ", true},
      {"root not <configuration>", "<config>" + module("Rotations", goodInstance()) + "</config>",
       "the root element is not <configuration>"},
      {"variable without type", withEntry("tableLength", "<variable name=\"tableLength\" value=\"4\"/>"),
       "instance 'c': entry 'tableLength': type '', expected 'uint32'"},
      {"type the framework does not know", withValue("tableLength", "uint33", "4"),
       "instance 'c': entry 'tableLength': type 'uint33', expected 'uint32'"},
      {"variable without value", withEntry("tableLength", "<variable name=\"tableLength\" type=\"uint32\"/>"),
       "instance 'c': entry 'tableLength': no value attribute"},
      {"unknown element in an instance", withExtra("<entry/>"), "instance 'c': unexpected <entry> ''"},
      {"instance name with a hyphen", rotations(goodInstance("cavity-1")), "instance 'cavity-1': ", true},
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT(c.what)
    {
      WorkingDirectory dir;
      dir.write(configFile, c.file);
      // Uses the file that dir holds, as a child process starts in its parent's working directory.
      // The parent constructs no server itself, so an abort cannot end the test run.
      const auto outcome = constructInChild();
      const std::string refused = "refused: ";
      // The && keeps substr() from running on a result without the prefix, which may be shorter
      // than its nine characters and would make it throw. When the child died, the message tells
      // how, together with what it printed.
      BOOST_TEST((outcome.result.starts_with(refused) && matches(c, outcome.result.substr(refused.size()))),
                 outcome.result << "\nThe process printed:\n"
                                << outcome.output);
      // Without a refusal the child tries no second server and afterwards stays empty, so testing
      // it would report the same failure twice.
      if(outcome.result.starts_with(refused)) {
        BOOST_TEST(outcome.afterwards == "constructed");
      }
    }
  }
}

BOOST_AUTO_TEST_SUITE_END()
