// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testTestFacility
#include "Modules.h"

#include <ChimeraTK/ApplicationCore/ApplicationCore.h>
#include <ChimeraTK/ApplicationCore/TestFacility.h>

#include <boost/test/unit_test.hpp>

#include <string>

// The test facility as the control system: initial values, lookups, steps through chains, published metadata.

namespace ctk = ChimeraTK;
using testing::Copier;

namespace {

  struct Group : ctk::ModuleGroup {
    using ModuleGroup::ModuleGroup;
    Copier third{this, "third", "Copier", "in", "out", "copied value"};
  };

  /** "/first/in" → first → second → "/second/out", and a copier nested in a described group. */
  struct ChainApp : ctk::Application {
    ChainApp() : Application("facilityTest") {}
    ~ChainApp() override { shutdown(); }
    Copier first{this, "first", "", "in", "out", "copied value"};
    Copier second{this, "second", "", "/first/out", "out"};
    Group grp{this, "grp", "Group"};
  };

  struct Fixture {
    ChainApp app;
    ctk::TestFacility test{app};
  };

} // namespace

BOOST_FIXTURE_TEST_CASE(missingDefaultsAreZeroAndDefaultsReachTheEndOfAChain, Fixture)
{
  test.setScalarDefault<int>("/first/in", 7);
  test.runApplication();
  BOOST_TEST(test.readScalar<int>("/second/out") == 7);
  BOOST_TEST(test.readScalar<int>("/grp/third/out") == 0);
}

BOOST_FIXTURE_TEST_CASE(runApplicationTakesOverTheFirstValueAndReadScalarGivesTheNewest, Fixture)
{
  test.setScalarDefault<int>("/first/in", 7);
  test.runApplication();
  auto out = test.getScalar<int>("/second/out");
  BOOST_TEST(static_cast<int>(out) == 7);
  BOOST_TEST(!out.readNonBlocking());

  auto in = test.getScalar<int>("/first/in");
  for(int value : {1, 2, 3, 4, 5}) { // more than a queue holds
    in.setAndWrite(value);
  }
  test.stepApplication();
  BOOST_TEST(test.readScalar<int>("/second/out") == 5);
  BOOST_TEST(!out.readNonBlocking());

  // Nothing new to process is a mistake of the test, not an empty step.
  BOOST_CHECK_EXCEPTION(test.stepApplication(), ctk::logic_error, [](const ctk::logic_error& e) {
    return std::string(e.what()) ==
           "Application::stepApplication() called despite no input was provided to the application to process!";
  });
}

BOOST_FIXTURE_TEST_CASE(unknownPathsWrongTypesAndWrongDirectionsAreRefused, Fixture)
{
  // The messages differ between the calls; each names the path.
  auto naming = [](const std::string& path) {
    return
        [path](const ctk::logic_error& e) { return std::string(e.what()).find("'" + path + "'") != std::string::npos; };
  };
  BOOST_CHECK_EXCEPTION(test.getScalar<int>("/nowhere"), ctk::logic_error, naming("/nowhere"));
  BOOST_CHECK_EXCEPTION(test.getScalar<double>("/first/in"), ctk::logic_error, naming("/first/in")); // wrong type
  BOOST_CHECK_EXCEPTION(test.readScalar<int>("/first"), ctk::logic_error, naming("/first"));         // a directory
  BOOST_CHECK_EXCEPTION(test.setScalarDefault<int>("/first/nothing", 1), ctk::logic_error, naming("/first/nothing"));
  test.runApplication();
  BOOST_CHECK_EXCEPTION(test.writeScalar<int>("/first/nothing", 1), ctk::logic_error, naming("/first/nothing"));
  BOOST_CHECK_THROW(test.setScalarDefault<int>("/first/in", 1), ctk::logic_error);         // too late
  BOOST_CHECK_THROW(test.writeScalar<int>("/first/out", 1), ctk::logic_error);             // an output
  BOOST_CHECK_THROW(test.getScalar<int>("/first/in").readNonBlocking(), ctk::logic_error); // a plain input
}

BOOST_FIXTURE_TEST_CASE(descriptionsAreCompletedByTheOwners, Fixture)
{
  test.runApplication();
  BOOST_TEST(test.getScalar<int>("/grp/third/out").getDescription() == "Group - Copier - copied value");
  BOOST_TEST(test.getScalar<int>("/first/out").getDescription() == "copied value");
  BOOST_TEST(test.getScalar<int>("/grp/third/out").getUnit() == "mV");
}
