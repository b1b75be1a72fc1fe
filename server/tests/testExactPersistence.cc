// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testExactPersistence

#include "ExactPersistentDataStorage.h"
#include "ServerTestSupport.h"
#include "SettingsFile.h"

#include "llrf/Exception.h"

#include <boost/make_shared.hpp>
#include <boost/test/unit_test.hpp>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

  // Tells whether a file was replaced: a new version renamed over the old one has another inode,
  // while a file left alone keeps its own. A missing file ends the test case, as there is no
  // number to compare.
  ino_t inode(const std::string& fileName)
  {
    struct stat status {};
    BOOST_REQUIRE(::stat(fileName.c_str(), &status) == 0);
    return status.st_ino;
  }

  // The framework's storage writes its rounded values into the working directory when it is destroyed, so no
  // storage of these tests is ever destroyed, as in the server.
  template <typename Storage>
  boost::shared_ptr<Storage> keep(boost::shared_ptr<Storage> storage)
  {
    // Reached through a pointer that nothing deletes: a plain static vector would be destroyed at
    // exit, and the storages with it, which would then write into whatever directory is current by
    // then. The static belongs to the template's instantiation, so there is one vector for each
    // Storage type.
    static auto* const kept = new std::vector<boost::shared_ptr<ChimeraTK::PersistentDataStorage>>;
    kept->push_back(storage);
    return storage;
  }

  /** What is written to standard error while this exists, where the server's messages go. */
  class StandardError {
   public:
    StandardError() : _previous(std::cerr.rdbuf(_captured.rdbuf())) {}
    ~StandardError() { std::cerr.rdbuf(_previous); }
    StandardError(const StandardError&) = delete;
    StandardError& operator=(const StandardError&) = delete;
    [[nodiscard]] std::string text() const { return _captured.str(); }

   private:
    // Must stay above _previous: members are initialized in the order of their declaration, and
    // the initializer of _previous already passes on this stream's buffer.
    std::ostringstream _captured;
    std::streambuf* _previous;
  };

  std::string settings(const std::string& variables)
  {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PersistentData "
           "xmlns=\"https://github.com/ChimeraTK/ControlSystemAdapter\" application=\"app\">\n" +
           variables + "</PersistentData>\n";
  }

  // Gives one entry with a single element at index 0. The value goes in unescaped, so it must not
  // hold a quote, < or &. It may contradict the type, as "twelve" for an int32 does in the test of
  // unusable entries.
  std::string variable(const std::string& name, const std::string& type, const std::string& value)
  {
    return "  <variable name=\"" + name + "\" type=\"" + type + "\">\n    <val i=\"0\" v=\"" + value +
           "\"/>\n  </variable>\n";
  }

  // Rotation a has an initial scale of 1.5 and no initial angle, rotation b has neither, so the
  // tests can tell an input that falls back on the configuration from one that falls back on 0.
  tessavo::ServerConfiguration twoRotations()
  {
    tessavo::ServerConfiguration configuration;
    configuration.rotations = {{"a", 16, 22.5, 1., false, 1.5, std::nullopt, 2.},
                               {"b", 16, 22.5, 1., false, {}, {}, {}}};
    return configuration;
  }

} // namespace

// Each case runs in an object derived from the fixture, so it gets an empty working directory of
// its own, where relative names such as app.persist lead, and can call the fixture's write()
// directly.
BOOST_FIXTURE_TEST_SUITE(exactPersistence, testing::WorkingDirectory)

BOOST_AUTO_TEST_CASE(theFrameworksReaderGetsEveryValueBackExactly)
{
  // Chosen for what a careless decimal text loses: with six digits 1/3 would come back as
  // 0.333333, -0. has a sign to keep, 5e-324 is the smallest positive double and max() the
  // largest.
  const std::vector<double> doubles{
      1. / 3, 1e-7, 12.3456789012345, -0., 1e300, 5e-324, std::numeric_limits<double>::max()};
  const std::vector<float> floats{1.f / 3, 1e-45f};
  const std::vector<std::int32_t> integers{-2147483647 - 1, 7};
  // Quotes, & and < need escaping in an XML attribute. A parser also turns a plain tab or line end
  // in an attribute into a space, so these come back only if they are written as character
  // references.
  const std::vector<std::string> texts{"a \"quoted\" & <tagged> text", "grün", "a\ttab and\nlines\r\n"};

  auto written = keep(boost::make_shared<tessavo::ExactPersistentDataStorage>("app"));
  written->updateValue(written->registerVariable<double>("/doubles", doubles.size()), doubles);
  written->updateValue(written->registerVariable<float>("/floats", floats.size()), floats);
  written->updateValue(written->registerVariable<std::int32_t>("/integers", integers.size()), integers);
  written->updateValue(written->registerVariable<std::string>("/texts", texts.size()), texts);
  written->write();

  // Read by the framework's own class instead of the one that wrote, so that two matching mistakes
  // in the server's writer and reader cannot cancel out.
  auto read = keep(boost::make_shared<ChimeraTK::PersistentDataStorage>("app", std::numeric_limits<unsigned>::max()));
  const auto readDoubles = read->retrieveValue<double>(read->registerVariable<double>("/doubles", doubles.size()));
  BOOST_REQUIRE_EQUAL(readDoubles.size(), doubles.size());
  for(size_t i = 0; i < doubles.size(); ++i) {
    BOOST_TEST_CONTEXT("element " << i)
    {
      // By their bytes, as == takes -0. and 0. for equal and would hide a lost sign.
      BOOST_TEST(std::memcmp(&readDoubles[i], &doubles[i], sizeof(double)) == 0);
    }
  }
  BOOST_TEST(read->retrieveValue<float>(read->registerVariable<float>("/floats", 2)) == floats);
  BOOST_TEST(read->retrieveValue<std::int32_t>(read->registerVariable<std::int32_t>("/integers", 2)) == integers);
  BOOST_TEST(read->retrieveValue<std::string>(read->registerVariable<std::string>("/texts", texts.size())) == texts);
}

BOOST_AUTO_TEST_CASE(writesOnlyChangesAndOnlyWhatTheApplicationHas)
{
  auto first = keep(boost::make_shared<tessavo::ExactPersistentDataStorage>("app"));
  const auto kept = first->registerVariable<double>("/kept", 1);
  first->updateValue(kept, std::vector<double>{2.5});
  first->updateValue(first->registerVariable<double>("/gone", 1), std::vector<double>{4.});
  first->write();
  const ino_t before = inode("app.persist");
  first->write();
  BOOST_TEST(inode("app.persist") == before); // unchanged values: the file is not replaced

  // A later start whose application has only one of the two variables keeps that one.
  auto second = keep(boost::make_shared<tessavo::ExactPersistentDataStorage>("app"));
  const auto again = second->registerVariable<double>("/kept", 1);
  BOOST_TEST(second->retrieveValue<double>(again) == std::vector<double>{2.5});
  second->updateValue(again, std::vector<double>{-1.});
  second->write();
  const std::string text = testing::readFile("app.persist");
  // The second storage started from a file with this entry but did not register the variable, so
  // its write drops it.
  BOOST_TEST(text.find("/gone") == std::string::npos);
  BOOST_TEST(text.find("v=\"-1\"") != std::string::npos);
  BOOST_TEST(!std::filesystem::exists("app.persist.new"));
}

BOOST_AUTO_TEST_CASE(aValueThatIsNotFiniteLeavesTheOneBeforeIt)
{
  // An angle that is not finite is not used, and not written back: the file keeps the one in force.
  auto storage = keep(boost::make_shared<tessavo::ExactPersistentDataStorage>("app"));
  const auto angle = storage->registerVariable<double>("/angle", 2);
  storage->updateValue(angle, std::vector<double>{10., -20.});
  storage->write();
  for(const double refused : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()}) {
    BOOST_TEST_CONTEXT(refused)
    {
      // The second element is finite and changes together with the refused first one. The file
      // must then hold 10 and -30: the refusal works by element and does not hold back the rest of
      // the array.
      storage->updateValue(angle, std::vector<double>{refused, -30.});
      storage->write();
      auto read =
          keep(boost::make_shared<ChimeraTK::PersistentDataStorage>("app", std::numeric_limits<unsigned>::max()));
      BOOST_TEST(read->retrieveValue<double>(read->registerVariable<double>("/angle", 2)) ==
                 (std::vector<double>{10., -30.}));
    }
  }
}

BOOST_AUTO_TEST_CASE(initialValuesWhereTheFileHasNone)
{
  auto first = keep(boost::make_shared<tessavo::ExactPersistentDataStorage>("app"));
  first->updateValue(first->registerVariable<double>("/set", 1), std::vector<double>{-1.5});
  first->write();

  // One value for each outcome: /set is in the file with -1.5, which wins over 2; /new is not, so
  // it starts at 1e-7; /unused is not registered at all.
  const std::map<std::string, double> initial{{"/set", 2.}, {"/new", 1e-7}, {"/unused", 3.}};
  auto second = keep(boost::make_shared<tessavo::ExactPersistentDataStorage>("app", tessavo::SettingsFile{}, initial));
  BOOST_TEST(second->retrieveValue<double>(second->registerVariable<double>("/set", 1)) == std::vector<double>{-1.5});
  BOOST_TEST(second->retrieveValue<double>(second->registerVariable<double>("/new", 1)) == std::vector<double>{1e-7});
  second->write();
  // A value the application never asked for is not written: it stays a setting of the configuration only.
  const std::string text = testing::readFile("app.persist");
  BOOST_TEST(text.find("/new") != std::string::npos);
  BOOST_TEST(text.find("/unused") == std::string::npos);
}

BOOST_AUTO_TEST_CASE(aFileTheFrameworksReaderCannotReadIsRefusedBeforeAnythingRuns)
{
  // The framework's reader ends the process on the first ones and crashes on the others.
  const struct {
    // The file's content and a part of the message that its refusal must hold. The text cut at 150
    // characters ends inside the start tag of its variable, past the complete start tag of the
    // root.
    std::string what, text, problem;
  } cases[] = {
      {"empty", "", "is not a settings file: it is empty"},
      {"cut short", settings(variable("/a/scale", "float64", "2")).substr(0, 150), "not well-formed XML"},
      {"garbage", "\x7f\x01 garbage", "not well-formed XML"},
      {"another root", "<configuration/>", "its root element is not <PersistentData>"},
      {"no name", settings("  <variable type=\"float64\"/>\n"), "line 3: each entry is <variable"},
      {"another element", settings("  <value name=\"/a\" type=\"float64\"/>\n"), "not <value>"},
      {"no v", settings("  <variable name=\"/a\" type=\"float64\"><val i=\"0\"/></variable>\n"),
       "variable '/a': each value is <val i=\"INDEX\" v=\"VALUE\"/>"},
      {"no index", settings("  <variable name=\"/a\" type=\"float64\"><val i=\"first\" v=\"1\"/></variable>\n"),
       "variable '/a': each value is"},
      {"twice", settings(variable("/a/angle", "float64", "1") + variable("/a/angle", "float64", "2")),
       "variable '/a/angle' given more than once"},
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT(c.what)
    {
      write("app.persist", c.text);
      try {
        (void)tessavo::checkSettingsFile("app", twoRotations());
        BOOST_ERROR("accepted");
      } catch(const llrf::runtime_error& e) {
        const std::string message = e.what();
        BOOST_TEST(message.starts_with("app.persist: "), message);
        BOOST_TEST(message.find(c.problem) != std::string::npos, message);
      }
      BOOST_TEST(testing::readFile("app.persist") == c.text, "the file stays as it was");
    }
  }
  std::filesystem::remove("app.persist");
  // No file is a deployment's first start; what a write that died left is removed.
  write("app.persist.new", "<PersistentData><variable na");
  BOOST_TEST(!tessavo::checkSettingsFile("app", twoRotations()).text.has_value());
  BOOST_TEST(!std::filesystem::exists("app.persist.new"));
  // Even an empty directory in the place of the leftover file is refused, not removed as the file
  // was.
  std::filesystem::create_directory("app.persist.new");
  BOOST_CHECK_THROW(tessavo::checkSettingsFile("app", twoRotations()), llrf::runtime_error);
}

BOOST_AUTO_TEST_CASE(entriesThatCannotBeUsedStartAsIfAbsentAndTheFileIsKeptBeforeTheyAreDropped)
{
  const std::string text =
      settings(variable("/a/scale", "int32", "2") + variable("/a/angle", "float64", "nan") +
               variable("/b/scale", "float64", "-1") + variable("/b/angle", "float64", "12.5") +
               variable("/gone/scale", "float64", "3") + variable("/board/word", "int32", "twelve") +
               variable("/board/complex", "complex128", "1+2i") + variable("/board/limit", "uint16", "7"));
  write("app.persist", text);
  const auto file = tessavo::checkSettingsFile("app", twoRotations());
  // Of the eight entries, /a/scale has the wrong type, /a/angle is not finite, /b/scale is not
  // above 0, /board/word does not parse and /board/complex has an unknown type. /gone/scale is not
  // counted here; the storage reports that no variable takes it.
  BOOST_TEST(file.unusable.size() == 5u);

  StandardError errors;
  auto storage = keep(
      boost::make_shared<tessavo::ExactPersistentDataStorage>("app", file, tessavo::initialSettings(twoRotations())));
  // Registers the variable and then reads it. A variable registered here also counts as one that
  // the application has when the storage writes.
  const auto value = [&](const std::string& name) {
    return storage->retrieveValue<double>(storage->registerVariable<double>(name, 1)).at(0);
  };
  BOOST_TEST(value("/a/scale") == 1.5); // the configuration's initialScale
  BOOST_TEST(value("/a/angle") == 0.);
  BOOST_TEST(value("/b/scale") == 0.); // as without an entry: the rotation refuses it and takes 1
  BOOST_TEST(value("/b/angle") == 12.5);
  BOOST_TEST(storage->retrieveValue<std::int32_t>(storage->registerVariable<std::int32_t>("/board/word", 1)).at(0) ==
             0);
  BOOST_TEST(storage->retrieveValue<std::uint16_t>(storage->registerVariable<std::uint16_t>("/board/limit", 1)).at(0) ==
             7);
  for(const std::string reported : {"app.persist: variable '/a/scale' = '2' (int32) cannot be used: the input takes a "
                                    "double; the server starts as if the file held none",
                                    "'/a/angle' = 'nan' (float64) cannot be used: the input takes a finite number",
                                    "'/b/scale' = '-1' (float64) cannot be used: a scale is above 0",
                                    "'/board/word' = 'twelve' (int32) cannot be used: 'twelve' is no int32 value",
                                    "'/board/complex' = '1+2i' (complex128) cannot be used: the type 'complex128' is "
                                    "none of the framework's"}) {
    BOOST_TEST(errors.text().find(reported) != std::string::npos, reported << "\nin\n" << errors.text());
  }

  // The first write drops them and the entry of a variable that the application does not have: the file as it was is
  // kept first, beside it.
  storage->write();
  BOOST_TEST(errors.text().find("app.persist: variable '/gone/scale' = '3' (float64) is no setting of this server's "
                                "application, which drops it") != std::string::npos,
             errors.text());
  // The copy's name goes on after the prefix with a part that the test does not fix, so the
  // directory is searched for it.
  std::vector<std::filesystem::path> kept;
  for(const auto& entry : std::filesystem::directory_iterator(".")) {
    if(entry.path().filename().string().starts_with("app.persist.unusable-")) {
      kept.push_back(entry.path());
    }
  }
  BOOST_REQUIRE(kept.size() == 1u);
  BOOST_TEST(testing::readFile(kept[0]) == text);
  BOOST_TEST(errors.text().find("app.persist: the file as it was is kept as " + kept[0].filename().string()) !=
             std::string::npos);
  const std::string written = testing::readFile("app.persist");
  BOOST_TEST(written.find("name=\"/a/scale\" type=\"float64\">\n    <val i=\"0\" v=\"1.5\"") != std::string::npos,
             written);
  BOOST_TEST(written.find("/gone") == std::string::npos);
  storage->write();
  // Two files, app.persist and the one copy: the second write made no further copy and left no
  // app.persist.new.
  BOOST_TEST(std::distance(std::filesystem::directory_iterator("."), std::filesystem::directory_iterator()) == 2,
             "kept once");
}

BOOST_AUTO_TEST_CASE(aWriteThatFailsLeavesTheLastFileWholeAndNoPartOfItsNextVersion)
{
  auto storage = keep(boost::make_shared<tessavo::ExactPersistentDataStorage>("app"));
  const auto text = storage->registerVariable<std::string>("/text", 1);
  storage->updateValue(text, std::vector<std::string>{"short"});
  storage->write();
  const std::string before = testing::readFile("app.persist");

  // A full disk, as a limit of the file size: the write stops in the middle.
  rlimit previous{};
  BOOST_REQUIRE(::getrlimit(RLIMIT_FSIZE, &previous) == 0);
  // A write beyond the limit raises SIGXFSZ, which by default ends the process. While it is
  // ignored, the write fails with an error instead, as on a full disk.
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = previous;
  // Ten bytes more than the file with "short" has, far too few for the 1000 characters that
  // follow, so the write stops partway. The hard limit stays as it was, since a process without
  // privileges could not raise it again.
  small.rlim_cur = before.size() + 10;
  BOOST_REQUIRE(::setrlimit(RLIMIT_FSIZE, &small) == 0);
  storage->updateValue(text, std::vector<std::string>{std::string(1000, 'x')});
  std::string refusal;
  try {
    storage->write();
  } catch(const llrf::runtime_error& e) {
    refusal = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, previousHandler);
  BOOST_TEST(refusal.starts_with("app.persist.new: cannot be written: write: "), refusal);
  BOOST_TEST(!std::filesystem::exists("app.persist.new"));
  BOOST_TEST(testing::readFile("app.persist") == before);
  // Written once it can be again.
  storage->write();
  // No updateValue came between: the failed write must have left the new value as still to be
  // written, or this write would find nothing to do and the file would keep "short".
  BOOST_TEST(testing::readFile("app.persist").find(std::string(1000, 'x')) != std::string::npos);
}

BOOST_AUTO_TEST_SUITE_END()
