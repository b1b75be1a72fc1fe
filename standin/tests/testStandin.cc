// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testStandin
#include <ChimeraTK/ApplicationCore/ApplicationCore.h>
#include <ChimeraTK/ApplicationCore/TestFacility.h>
#include <ChimeraTK/ApplicationCore/UserInputValidator.h>

#include <boost/test/unit_test.hpp>

#include <filesystem>
#include <fstream>
#include <string>

// What only the stand-in does: it reports where ApplicationCore would wait for ever, read a file the stand-in cannot
// read, or leave testable mode without a word.

namespace ctk = ChimeraTK;

namespace {

  /** Waits for triggers and never writes its output, so the reader never gets an initial value. */
  struct Silent : ctk::ApplicationModule {
    using ApplicationModule::ApplicationModule;
    ctk::ScalarPushInput<int> trigger{this, "trigger", "", ""};
    ctk::ScalarOutput<int> out{this, "/shared/value", "", ""};
    void mainLoop() override
    {
      auto group = readAnyGroup();
      while(true)
        group.readAny();
    }
  };

  struct Reader : ctk::ApplicationModule {
    using ApplicationModule::ApplicationModule;
    ctk::ScalarPushInput<int> in{this, "/shared/value", "", ""};
    void mainLoop() override
    {
      auto group = readAnyGroup();
      while(true)
        group.readAny();
    }
  };

  struct StandinApp : ctk::Application {
    StandinApp() : Application("standinTest") {}
    ~StandinApp() override { shutdown(); }
    Silent silent{this, "silent", ""};
    Reader reader{this, "reader", ""};
  };

  /** Rejects values of its write-back input "limit" that are not positive. */
  struct Limit : ctk::ApplicationModule {
    using ApplicationModule::ApplicationModule;
    ctk::ScalarPushInputWB<int> limit{this, "limit", "", ""};
    void mainLoop() override
    {
      ctk::UserInputValidator validator;
      validator.add(
          "must be positive", [this] { return limit > 0; }, limit);
      auto group = readAnyGroup();
      ctk::TransferElementID change;
      while(true) {
        validator.validate(change);
        change = group.readAny();
      }
    }
  };

  struct LimitApp : ctk::Application {
    LimitApp() : Application("standinTest") {}
    ~LimitApp() override { shutdown(); }
    Limit limit{this, "l", ""};
  };

} // namespace

BOOST_AUTO_TEST_CASE(aReadThatDropsASupersededWriteBackEndsTestableMode)
{
  LimitApp app;
  ctk::TestFacility test{app};
  test.setScalarDefault<int>("/l/limit", 5);
  test.runApplication();
  test.writeScalar<int>("/l/limit", -1); // rejected: 5 is written back with the version of -1
  test.writeScalar<int>("/l/limit", 7);
  test.stepApplication();
  BOOST_TEST(!test.getScalar<int>("/l/limit").readNonBlocking()); // drops the write-back
  test.writeScalar<int>("/l/limit", 8);
  BOOST_CHECK_EXCEPTION(test.stepApplication(), ctk::logic_error, [](const ctk::logic_error& e) {
    return std::string(e.what()).starts_with("Testable mode was left when the control-system end of '/l/limit'");
  });
}

BOOST_AUTO_TEST_CASE(aMissingInitialValueIsReportedInsteadOfWaitedFor)
{
  StandinApp app;
  ctk::TestFacility test{app};
  BOOST_CHECK_EXCEPTION(test.runApplication(), ctk::logic_error, [](const ctk::logic_error& e) {
    return std::string(e.what()) == "Module 'reader' never receives the initial value of '/shared/value', so the "
                                    "application never reaches testable mode.";
  });
}

BOOST_AUTO_TEST_CASE(aConfigurationFileIsRefusedRatherThanIgnored)
{
  const std::filesystem::path file = "standinTest-config.xml";
  std::ofstream(file) << "<configuration/>\n";
  BOOST_CHECK_THROW(StandinApp{}, ctk::logic_error);
  std::filesystem::remove(file);
  BOOST_CHECK_NO_THROW(StandinApp{});
}
