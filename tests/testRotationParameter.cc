// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testRotationParameter
#include "llrf/Exception.h"
#include "llrf/Phase.h"
#include "llrf/RotationParameter.h"
#include "llrf/RotationTables.h"

#include "ModuleApp.h"
#include "Numeric.h"
#include "RotationTables.h"

#include <ChimeraTK/ApplicationCore/ApplicationCore.h>
#include <ChimeraTK/ApplicationCore/TestFacility.h>

#include <boost/test/unit_test.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

// Only the framework's test facility is used, so these tests run unchanged against a real ApplicationCore.

namespace ctk = ChimeraTK;
using testing::infinity;
using testing::quietNaN;
using testing::sameBits;
using testing::sameTable;
using testing::Tables;

namespace {

  // Absolute paths, so every instance that uses the common calibration is connected to the same
  // two inputs. They exist only if at least one instance was built with useCommonCalibration set.
  const std::string commonScale = "/Configuration/CommonCalibration/scale";
  const std::string commonAngle = "/Configuration/CommonCalibration/angle";
  // The messages are compared for equality with what the module publishes, so a change of wording
  // there has to be repeated here.
  const std::string message = "Scaling must be a positive number.";
  const std::string angleMessage = "Rotation angle must be a finite number.";
  const std::string combinedScaleMessage = "Combined scaling is out of range.";
  const std::string combinedAngleMessage = "Combined rotation angle is out of range.";

  // The order of the fields matters: the tests fill them by position, as in {3, 45., 1., true},
  // and also by name, which C++ accepts only in the order of declaration. The defaults give a
  // table of four elements a quarter turn apart, without the common inputs.
  struct Config {
    unsigned int tableLength = 4;
    double phaseStep = 90.;
    double sineFactor = 1.;
    bool useCommonCalibration = false;
  };

  struct SingleApp : ctk::Application {
    explicit SingleApp(const Config& c)
        : Application("RotationTest"),
          rp(this, "rp", "", c.tableLength, c.phaseStep, c.sineFactor, c.useCommonCalibration)
    {
    }
    // Stops the application's threads while rp still exists. Members are destroyed after this body
    // has run, so leaving the call to the base class would let a thread work on a destroyed
    // module.
    ~SingleApp() override { shutdown(); }

    // Public, so that a test can look at the module's own copy of an input and not only at what
    // the control system sees.
    llrf::RotationParameter rp;
  };

  // Two instances sharing the common calibration inputs.
  struct SharedApp : ctk::Application {
    // The instances differ in length, step and sine factor, so tables that ended up at the wrong
    // instance would not match. Tests that use this application repeat these numbers in their
    // calls of expectedTables; both places must be changed together.
    SharedApp()
        : Application("RotationTest"), rp1(this, "rp1", "", 3, 45., 1., true), rp2(this, "rp2", "", 2, 10., -2., true)
    {
    }
    ~SharedApp() override { shutdown(); }

    llrf::RotationParameter rp1;
    llrf::RotationParameter rp2;
  };

  // The scale and the angle are the totals after combination, not the single inputs. With an own
  // scale of 2 and a common one of 0.25, the caller passes 0.5.
  Tables expectedTables(const Config& c, double scale, double angle)
  {
    return testing::expectedTables(c.tableLength, c.phaseStep, c.sineFactor, scale, angle);
  }

  // Reading the tables takes the pending updates off the variables. Checks that count publications
  // with arrayPublishedOnce therefore have to come before this call.
  void checkTables(ctk::TestFacility& test, const std::string& module, const Tables& expected)
  {
    BOOST_TEST(sameTable(test.readArray<float>(module + "/sineTable"), expected.sine));
    BOOST_TEST(sameTable(test.readArray<float>(module + "/cosineTable"), expected.cosine));
  }

  // True when exactly one new value was published on the variable since the last read.
  template <typename T>
  bool publishedOnce(ctk::TestFacility& test, const std::string& path)
  {
    auto accessor = test.getScalar<T>(path);
    // The first read must find a value and the second must not, so neither zero nor two
    // publications pass. The value is consumed but stays in the accessor's buffer, which is why
    // callers can still check it with readScalar afterwards.
    return accessor.readNonBlocking() && !accessor.readNonBlocking();
  }

  // The counterpart of publishedOnce for the tables: it consumes the update in the same way, so a
  // second call without a new pass in between gives false.
  bool arrayPublishedOnce(ctk::TestFacility& test, const std::string& path)
  {
    auto accessor = test.getArray<float>(path);
    return accessor.readNonBlocking() && !accessor.readNonBlocking();
  }

} // namespace

BOOST_AUTO_TEST_SUITE(processVariables)

BOOST_AUTO_TEST_CASE(variablesUnitsDescriptionsAndLengths)
{
  for(bool common : {false, true}) {
    BOOST_TEST_CONTEXT("useCommonCalibration " << common)
    {
      // A length of 7 differs from the default of 4, so the checks below show that the configured
      // length reaches the tables. The application is never run here, as names, units and lengths
      // are known once it is connected.
      SingleApp app({.tableLength = 7, .useCommonCalibration = common});
      ctk::TestFacility test{app};

      // Texts are compared exactly, including the blanks around the description of the total
      // scale.
      const struct {
        std::string path;
        std::string unit;
        std::string description;
      } outputs[] = {
          {"/rp/scale/total", "", " Scaling factor "},
          {"/rp/angle/total", "deg", "Rotation angle"},
      };
      for(const auto& o : outputs) {
        auto accessor = test.getScalar<double>(o.path);
        BOOST_TEST(accessor.getUnit() == o.unit, o.path);
        BOOST_TEST(accessor.getDescription() == o.description, o.path);
      }
      auto sine = test.getArray<float>("/rp/sineTable");
      auto cosine = test.getArray<float>("/rp/cosineTable");
      BOOST_TEST(sine.getNElements() == 7);
      BOOST_TEST(cosine.getNElements() == 7);
      BOOST_TEST(sine.getDescription() == "Imaginary part / sine table");
      BOOST_TEST(cosine.getDescription() == "Real part / cosine table");
      BOOST_TEST(sine.getUnit() == "");
      BOOST_TEST(test.getScalar<std::string>("/rp/errorMessage").getDescription() ==
                 "Inform about out-of-range scalings");
      BOOST_TEST(test.getScalar<double>("/rp/scale").getUnit() == "");
      // The angle input has no unit, although the total made from it is published in deg.
      BOOST_TEST(test.getScalar<double>("/rp/angle").getUnit() == "");

      for(const auto& path : {commonScale, commonAngle}) {
        if(common) {
          BOOST_CHECK_NO_THROW(test.getScalar<double>(path));
        } else {
          // Asking for a variable that was never registered throws, which proves that an instance
          // without common calibration does not create these inputs at all.
          BOOST_CHECK_THROW(test.getScalar<double>(path), ctk::logic_error);
        }
      }
    }
  }
}

BOOST_AUTO_TEST_CASE(zeroTableLengthCannotBeConnected)
{
  // Building the application with length 0 must still succeed, as it happens outside the check;
  // the error comes when the test facility connects the variables.
  SingleApp app({.tableLength = 0});
  BOOST_CHECK_THROW(ctk::TestFacility{app}, ctk::logic_error);
}

BOOST_AUTO_TEST_CASE(firstErrorMessageIsPublishedBeforeTheMainLoop)
{
  SingleApp app({});
  ctk::TestFacility test{app};
  // Needed because an unset scale starts at 0, which is rejected and would fill the error message.
  test.setScalarDefault<double>("/rp/scale", 1.0);
  test.runApplication();
  auto errorMessage = test.getScalar<std::string>("/rp/errorMessage");
  // A null version marks a variable that was never written. Without this check, the comparison
  // with the empty string would also pass if nothing had been published, since a string starts out
  // empty.
  BOOST_TEST(errorMessage.getVersionNumber() != ctk::VersionNumber(nullptr));
  BOOST_TEST(std::string(errorMessage) == "");
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(combination)

BOOST_AUTO_TEST_CASE(combinedScaleAndAngle)
{
  // In the rows without common calibration the common values are 0, so using them by mistake would
  // spoil the scale. In the fourth row 2 * 0.25 gives 0.5 and 170 + 20 = 190 degrees wraps to
  // -170. An own angle of -180 becomes 180, since the range excludes its lower end.
  const struct {
    bool common;
    double scale, commonScaleValue, angle, commonAngleValue;
    double expectedScale, expectedAngle;
  } cases[] = {
      {false, 2.5, 0., 270., 0., 2.5, -90.}, {false, 1., 0., 180., 0., 1., 180.},
      {false, 1., 0., -180., 0., 1., 180.},  {true, 2., 0.25, 170., 20., 0.5, -170.},
      {true, 3., 1., 90., -90., 3., 0.},
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT("scale " << c.scale << "/" << c.commonScaleValue << ", angle " << c.angle << "/"
                                << c.commonAngleValue)
    {
      const Config config{.tableLength = 3, .phaseStep = 50., .sineFactor = 1.5, .useCommonCalibration = c.common};
      SingleApp app(config);
      ctk::TestFacility test{app};
      test.setScalarDefault<double>("/rp/scale", c.scale);
      test.setScalarDefault<double>("/rp/angle", c.angle);
      // Without common calibration these variables do not exist, and setting a default for them
      // would fail.
      if(c.common) {
        test.setScalarDefault<double>(commonScale, c.commonScaleValue);
        test.setScalarDefault<double>(commonAngle, c.commonAngleValue);
      }
      test.runApplication();
      BOOST_TEST(sameBits(test.readScalar<double>("/rp/scale/total"), c.expectedScale));
      BOOST_TEST(sameBits(test.readScalar<double>("/rp/angle/total"), c.expectedAngle));
      BOOST_TEST(test.readScalar<std::string>("/rp/errorMessage") == "");
      checkTables(test, "/rp", expectedTables(config, c.expectedScale, c.expectedAngle));
    }
  }
}

// One changed input has to lead to one publication of the total angle and of each table, and to
// none of the outputs that do not depend on the angle. A second pass, or outputs written without
// need, would make the listeners of these variables work for nothing.
BOOST_AUTO_TEST_CASE(anAngleUpdateRunsOnePass)
{
  const Config config{};
  SingleApp app(config);
  ctk::TestFacility test{app};
  test.setScalarDefault<double>("/rp/scale", 2.0);
  test.runApplication();
  auto sine = test.getArray<float>("/rp/sineTable");
  auto cosine = test.getArray<float>("/rp/cosineTable");
  // Taken after start-up and before the write, so that the comparison below can tell a new version
  // from the one the start-up tables carried.
  const auto startVersion = cosine.getVersionNumber();

  // Outside the canonical range on purpose: 370 has to appear as 10 in the total.
  test.writeScalar<double>("/rp/angle", 370.);
  test.stepApplication();
  BOOST_TEST(publishedOnce<double>(test, "/rp/angle/total"));
  BOOST_TEST(arrayPublishedOnce(test, "/rp/sineTable"));
  BOOST_TEST(arrayPublishedOnce(test, "/rp/cosineTable"));
  // Both writes of one pass carry the same, new version.
  BOOST_TEST(sine.getVersionNumber() == cosine.getVersionNumber());
  BOOST_TEST(cosine.getVersionNumber() > startVersion);
  // The scale did not change, so neither its total nor the message may have an update waiting.
  BOOST_TEST(!test.getScalar<double>("/rp/scale/total").readNonBlocking());
  BOOST_TEST(!test.getScalar<std::string>("/rp/errorMessage").readNonBlocking());
  BOOST_TEST(test.readScalar<double>("/rp/angle/total") == 10.);
  checkTables(test, "/rp", expectedTables(config, 2., 10.));
}

// The shared inputs act on each instance together with its own ones. At start rp1 gets 2 * 0.5 = 1
// and 10 + 175 = 185, which wraps to -175, while rp2 gets 4 * 0.5 = 2 and, with its own angle left
// at 0, 175.
BOOST_AUTO_TEST_CASE(twoInstancesShareTheCommonInputs)
{
  SharedApp app;
  ctk::TestFacility test{app};
  test.setScalarDefault<double>("/rp1/scale", 2.);
  test.setScalarDefault<double>("/rp2/scale", 4.);
  test.setScalarDefault<double>(commonScale, 0.5);
  test.setScalarDefault<double>("/rp1/angle", 10.);
  test.setScalarDefault<double>(commonAngle, 175.);
  test.runApplication();
  BOOST_TEST(test.readScalar<double>("/rp1/scale/total") == 1.);
  BOOST_TEST(test.readScalar<double>("/rp2/scale/total") == 2.);
  BOOST_TEST(test.readScalar<double>("/rp1/angle/total") == -175.);
  BOOST_TEST(test.readScalar<double>("/rp2/angle/total") == 175.);

  // A single write has to wake both instances: the totals become 10 - 30 = -20 and 0 - 30 = -30.
  test.writeScalar<double>(commonAngle, -30.);
  test.stepApplication();
  for(const std::string module : {"/rp1", "/rp2"}) {
    BOOST_TEST_CONTEXT(module)
    {
      BOOST_TEST(arrayPublishedOnce(test, module + "/sineTable"));
      BOOST_TEST(arrayPublishedOnce(test, module + "/cosineTable"));
    }
  }
  BOOST_TEST(test.readScalar<double>("/rp1/angle/total") == -20.);
  BOOST_TEST(test.readScalar<double>("/rp2/angle/total") == -30.);
  checkTables(test, "/rp1", expectedTables({3, 45., 1., true}, 1., -20.));
  checkTables(test, "/rp2", expectedTables({2, 10., -2., true}, 2., -30.));
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(validation)

BOOST_AUTO_TEST_CASE(rejectedStartValuesFallBackToOne)
{
  // At start there is no accepted value to return to, so the module takes 1. Negative zero and NaN
  // are in the list because they slip through carelessly written comparisons: -0. < 0. is false,
  // and so is every ordering comparison with NaN.
  for(const double start : {0., -0., -2., quietNaN}) {
    BOOST_TEST_CONTEXT("start value " << start)
    {
      const Config config{.useCommonCalibration = true};
      SingleApp app(config);
      ctk::TestFacility test{app};
      test.setScalarDefault<double>("/rp/scale", start);
      // A common scale other than 1 shows that only the rejected input is replaced: the total is 1
      // * 3, not the plain fallback 1.
      test.setScalarDefault<double>(commonScale, 3.);
      test.runApplication();

      // Exactly one start-up value, the validated one: the rejected combination is never published.
      auto total = test.getScalar<double>("/rp/scale/total");
      BOOST_TEST(sameBits(double(total), 3.));
      // The start-up value has already arrived when runApplication returns, so a further value
      // here would mean a second publication.
      BOOST_TEST(!total.readNonBlocking());
      BOOST_TEST(test.readScalar<double>("/rp/scale") == 1.); // written back to the control system
      BOOST_TEST(test.readScalar<std::string>("/rp/errorMessage") == message);
      checkTables(test, "/rp", expectedTables(config, 3., 0.));
    }
  }
}

BOOST_AUTO_TEST_CASE(laterRejectsRestoreTheLastAcceptedValue)
{
  for(const double rejected : {0., -0., -1e-300, -infinity, infinity, quietNaN}) {
    BOOST_TEST_CONTEXT("rejected value " << rejected)
    {
      const Config config{};
      SingleApp app(config);
      ctk::TestFacility test{app};
      test.setScalarDefault<double>("/rp/scale", 4.);
      test.runApplication();
      // An accepted value that differs from the start value 4 and from the fallback 1. Only a
      // module that remembers the last accepted value can come back to 2.5.
      test.writeScalar<double>("/rp/scale", 2.5);
      test.stepApplication();
      // This read also consumes the update of the accepted value, so that publishedOnce below
      // counts only what the rejection publishes.
      BOOST_TEST(test.readScalar<double>("/rp/scale/total") == 2.5);
      checkTables(test, "/rp", expectedTables(config, 2.5, 0.));

      test.writeScalar<double>("/rp/scale", rejected);
      test.stepApplication();
      // A rejection still completes a pass: the total and the tables are published again with the
      // values they had before.
      BOOST_TEST(publishedOnce<double>(test, "/rp/scale/total"));
      BOOST_TEST(test.readScalar<double>("/rp/scale/total") == 2.5);
      BOOST_TEST(test.readScalar<double>("/rp/scale") == 2.5);
      // The module's own input must hold the restored value, too. Otherwise the next pass, started
      // for instance by a new angle, would combine with the rejected one.
      BOOST_TEST(double(app.rp.scale) == 2.5);
      BOOST_TEST(test.readScalar<std::string>("/rp/errorMessage") == message);
      BOOST_TEST(arrayPublishedOnce(test, "/rp/sineTable"));
      BOOST_TEST(arrayPublishedOnce(test, "/rp/cosineTable"));
      checkTables(test, "/rp", expectedTables(config, 2.5, 0.));

      // A second rejection restores the same value.
      test.writeScalar<double>("/rp/scale", -5.);
      test.stepApplication();
      BOOST_TEST(test.readScalar<double>("/rp/scale") == 2.5);
      BOOST_TEST(test.readScalar<double>("/rp/scale/total") == 2.5);
    }
  }
}

BOOST_AUTO_TEST_CASE(acceptanceNeitherWritesBackNorClearsTheMessage)
{
  const Config config{};
  SingleApp app(config);
  ctk::TestFacility test{app};
  // Starting with a rejected value puts a message in place, which the accepted value below must
  // leave alone.
  test.setScalarDefault<double>("/rp/scale", 0.);
  test.runApplication();
  BOOST_TEST(test.readScalar<std::string>("/rp/errorMessage") == message);
  BOOST_TEST(test.readScalar<double>("/rp/scale") == 1.);

  // With sine factor 1 and angle 0, no table element exceeds the scale in magnitude, so this is
  // the upper end of what is accepted.
  const double largest = std::numeric_limits<float>::max(); // the largest tables a float holds
  test.writeScalar<double>("/rp/scale", largest);
  test.stepApplication();
  BOOST_TEST(publishedOnce<double>(test, "/rp/scale/total"));
  BOOST_TEST(test.readScalar<double>("/rp/scale/total") == largest);
  // No update may be waiting at the input: writing an accepted value back would only echo it to
  // the control system.
  BOOST_TEST(!test.getScalar<double>("/rp/scale").readNonBlocking());
  BOOST_TEST(!test.getScalar<std::string>("/rp/errorMessage").readNonBlocking());
  // The old text stays readable after a valid value, so a message tells that something was
  // rejected before, not that the present scale is wrong.
  BOOST_TEST(test.readScalar<std::string>("/rp/errorMessage") == message);
  checkTables(test, "/rp", expectedTables(config, largest, 0.));
}

// A common scale of -1 is invalid for every instance, so both reject it, both report it and both
// write the last accepted 2 back. The totals return to 1 * 2 and 3 * 2.
BOOST_AUTO_TEST_CASE(aRejectedCommonScaleIsRestoredInBothInstances)
{
  SharedApp app;
  ctk::TestFacility test{app};
  test.setScalarDefault<double>("/rp1/scale", 1.);
  test.setScalarDefault<double>("/rp2/scale", 3.);
  test.setScalarDefault<double>(commonScale, 2.);
  test.runApplication();

  test.writeScalar<double>(commonScale, -1.);
  test.stepApplication();
  BOOST_TEST(test.readScalar<double>(commonScale) == 2.);
  BOOST_TEST(test.readScalar<double>("/rp1/scale/total") == 2.);
  BOOST_TEST(test.readScalar<double>("/rp2/scale/total") == 6.);
  BOOST_TEST(test.readScalar<std::string>("/rp1/errorMessage") == message);
  BOOST_TEST(test.readScalar<std::string>("/rp2/errorMessage") == message);
  checkTables(test, "/rp1", expectedTables({3, 45., 1., true}, 2., 0.));
  checkTables(test, "/rp2", expectedTables({2, 10., -2., true}, 6., 0.));
}

BOOST_AUTO_TEST_CASE(anAngleThatIsNotFiniteIsNotUsed)
{
  // Unlike a scale, an angle may be zero or negative, so only infinities and NaN are refused. The
  // angle accepted before, 30, stays in force.
  for(const double rejected : {infinity, -infinity, quietNaN}) {
    BOOST_TEST_CONTEXT("rejected angle " << rejected)
    {
      const Config config{};
      SingleApp app(config);
      ctk::TestFacility test{app};
      test.setScalarDefault<double>("/rp/scale", 2.);
      test.setScalarDefault<double>("/rp/angle", 30.);
      test.runApplication();

      test.writeScalar<double>("/rp/angle", rejected);
      test.stepApplication();
      BOOST_TEST(publishedOnce<double>(test, "/rp/angle/total"));
      BOOST_TEST(test.readScalar<double>("/rp/angle/total") == 30.);
      BOOST_TEST(test.readScalar<std::string>("/rp/errorMessage") == angleMessage);
      BOOST_TEST(arrayPublishedOnce(test, "/rp/cosineTable"));
      checkTables(test, "/rp", expectedTables(config, 2., 30.));

      // A valid angle after the rejected one must be taken as usual, so no trace of the infinity
      // or NaN may remain in the sum.
      test.writeScalar<double>("/rp/angle", -45.);
      test.stepApplication();
      BOOST_TEST(test.readScalar<double>("/rp/angle/total") == -45.);
      checkTables(test, "/rp", expectedTables(config, 2., -45.));
    }
  }

  // Before any accepted angle, 0 is used.
  const Config config{};
  SingleApp app(config);
  ctk::TestFacility test{app};
  test.setScalarDefault<double>("/rp/scale", 1.);
  test.setScalarDefault<double>("/rp/angle", quietNaN);
  test.runApplication();
  BOOST_TEST(test.readScalar<double>("/rp/angle/total") == 0.);
  BOOST_TEST(test.readScalar<std::string>("/rp/errorMessage") == angleMessage);
  checkTables(test, "/rp", expectedTables(config, 1., 0.));
}

BOOST_AUTO_TEST_CASE(aCombinationThatIsOutOfRangeRejectsTheInputThatChangedLast)
{
  // Each input accepted, but not what they give together: the tables would not be finite floats, or the total is no
  // positive number.
  const std::string own = "/rp/scale";
  const struct {
    double sineFactor;
    // The order matters in the first row. The own scale drops to 1e-270 first, so that a common
    // scale of 1e300 gives about 1e30, which fits a float; the other way round, 1 * 1e300 would
    // already be rejected.
    std::vector<std::pair<std::string, double>> accepted; // written first, in this order
    double rejected;                                      // the own scale, written last
    // In the second row 1e20 * 1e20 = 1e40 exceeds the float limit of about 3.4e38. In the third
    // the total would be 1e30, but the sine factor 1e10 lifts the sine table to 1e40. The last row
    // shows that the total alone has to be positive: 1e-300 is accepted although it is 0 as a
    // float.
    double total;                                         // what stays in force
  } cases[] = {
      {1., {{own, 1e-270}, {commonScale, 1e300}}, 1e300, 1e-270 * 1e300}, // the product overflows to infinity
      {1., {{commonScale, 1e20}}, 1e20, 1e20},                            // finite, but beyond the float range
      {1e10, {{commonScale, 1e20}}, 1e10, 1e20},     // the cosine table holds it, the sine table not
      {1., {{commonScale, 1e-300}}, 1e-300, 1e-300}, // the product underflows to 0
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT("sine factor " << c.sineFactor << ", own scale " << c.rejected << ", total " << c.total)
    {
      const Config config{.sineFactor = c.sineFactor, .useCommonCalibration = true};
      SingleApp app(config);
      ctk::TestFacility test{app};
      test.setScalarDefault<double>(own, 1.);
      test.setScalarDefault<double>(commonScale, 1.);
      test.runApplication();

      for(const auto& [path, value] : c.accepted) {
        test.writeScalar<double>(path, value);
        // Stepping after every write makes each value a combination of its own, which has to be
        // accepted before the next one arrives.
        test.stepApplication();
      }
      BOOST_TEST(test.readScalar<double>("/rp/scale/total") == c.total);
      // Confirms that the preparation went through without a rejection; otherwise the message
      // checked below could stem from there.
      BOOST_TEST(test.readScalar<std::string>("/rp/errorMessage") == "");
      // This is 1e-270 in the first row and the start value 1 in the others. The common scale
      // changed earlier and is not the one to be undone.
      const double ownBefore = test.readScalar<double>(own);

      test.writeScalar<double>(own, c.rejected);
      test.stepApplication();
      BOOST_TEST(test.readScalar<double>(own) == ownBefore); // written back
      BOOST_TEST(test.readScalar<double>("/rp/scale/total") == c.total);
      BOOST_TEST(test.readScalar<std::string>("/rp/errorMessage") == combinedScaleMessage);
      checkTables(test, "/rp", expectedTables(config, c.total, 0.));
    }
  }

  // Two finite angles whose sum is not.
  const Config config{.useCommonCalibration = true};
  SingleApp app(config);
  ctk::TestFacility test{app};
  test.setScalarDefault<double>("/rp/scale", 1.);
  test.setScalarDefault<double>(commonScale, 1.);
  test.setScalarDefault<double>("/rp/angle", 1.7e308);
  test.runApplication();
  // The largest double is about 1.8e308, so the sum of 3.4e308 overflows to infinity. The common
  // angle changed last and is dropped, which leaves the own angle with a common angle of 0.
  test.writeScalar<double>(commonAngle, 1.7e308);
  test.stepApplication();
  BOOST_TEST(test.readScalar<std::string>("/rp/errorMessage") == combinedAngleMessage);
  BOOST_TEST(sameBits(test.readScalar<double>("/rp/angle/total"), llrf::canonicalPhaseDefinition(1.7e308)));
  checkTables(test, "/rp", expectedTables(config, 1., llrf::canonicalPhaseDefinition(1.7e308)));
}

BOOST_AUTO_TEST_CASE(aCommonScaleThatOneInstanceRejectsIsRestoredInAll)
{
  // The common scale fits the first instance's tables but not the second's: the second rejects it and writes the
  // last accepted value back, which reaches the first, too.
  SharedApp app;
  ctk::TestFacility test{app};
  test.setScalarDefault<double>("/rp1/scale", 1.);
  // With the common scale 2 this gives 2e20, which is a valid start. The 1e20 written later would
  // give 1e40 here but only 1e20 in rp1.
  test.setScalarDefault<double>("/rp2/scale", 1e20);
  test.setScalarDefault<double>(commonScale, 2.);
  test.runApplication();

  test.writeScalar<double>(commonScale, 1e20);
  test.stepApplication();
  BOOST_TEST(test.readScalar<double>(commonScale) == 2.);
  BOOST_TEST(test.readScalar<double>("/rp1/scale/total") == 2.);
  BOOST_TEST(test.readScalar<double>("/rp2/scale/total") == 2e20);
  // The first instance saw only values it could use, the new one and then the restored one, so it
  // has nothing to report.
  BOOST_TEST(test.readScalar<std::string>("/rp1/errorMessage") == "");
  BOOST_TEST(test.readScalar<std::string>("/rp2/errorMessage") == combinedScaleMessage);
  checkTables(test, "/rp1", expectedTables({3, 45., 1., true}, 2., 0.));
  checkTables(test, "/rp2", expectedTables({2, 10., -2., true}, 2e20, 0.));
}

BOOST_AUTO_TEST_CASE(instancesThatDisagreeOnTheCommonScaleDoNotFightOverIt)
{
  // rp1 takes a common scale that rp2 rejects (its product underflows), and before rp2's write-back of the last value
  // arrives, rp1's own scale changes so that it cannot take that value back either. Each would reject what the other
  // writes back; rp2 uses the value instead when it comes back, so the exchange ends.
  SharedApp app;
  ctk::TestFacility test{app};
  test.setScalarDefault<double>("/rp1/scale", 1.);
  test.setScalarDefault<double>("/rp2/scale", 1e-300);
  test.setScalarDefault<double>(commonScale, 1.);
  test.runApplication();

  // For rp2 the product 1e-300 * 1e-30 underflows to 0. For rp1 the new pair gives about 1e9, but
  // its new own scale with the old common scale 1 gives 1e39, beyond the float range. There is no
  // step between the two writes, so they are in flight together.
  test.writeScalar<double>(commonScale, 1e-30);
  test.writeScalar<double>("/rp1/scale", 1e39);
  test.stepApplication(); // returns: nothing is left in flight

  // Which combinations end in force depends on the order in which the framework hands rp1 its two updates; each
  // instance's tables are those of a combination it holds, and each says why it refused one.
  const double rp1Total = test.readScalar<double>("/rp1/scale/total");
  // The three totals are the new own scale with the new common one, the old own scale 1 with the
  // new common one, and the old pair. The first is written as a product because the rounded result
  // need not equal the literal 1e9.
  BOOST_TEST((rp1Total == 1e39 * 1e-30 || rp1Total == 1e-30 || rp1Total == 1.), rp1Total);
  // This one does not depend on the order: rp2 cannot use 1e-30 in any case and stays with 1e-300
  // * 1.
  BOOST_TEST(test.readScalar<double>("/rp2/scale/total") == 1e-300);
  checkTables(test, "/rp1", expectedTables({3, 45., 1., true}, rp1Total, 0.));
  checkTables(test, "/rp2", expectedTables({2, 10., -2., true}, 1e-300, 0.));
  for(const std::string module : {"/rp1", "/rp2"}) {
    BOOST_TEST(test.readScalar<std::string>(module + "/errorMessage") == combinedScaleMessage, module);
  }
}

BOOST_AUTO_TEST_CASE(aBurstOfScaleValuesEndsWithItsLastValueEverywhere)
{
  // Several values written before the application runs: a rejected one's write-back carries its own, older version
  // and must not displace the newer value at the control system or at the other consumers of a shared scale.
  const struct {
    unsigned int instances; // one: its own scale is written; more: they share the common scale, which is written
    std::vector<double> burst;
    bool rejected;
  } cases[] = {
      {1, {-1., 4.}, true},         // a rejected value, then a valid one
      {1, {2., 3., 5., 7.}, false}, // more valid values than a queue holds
      {2, {-1., 4.}, true},         // the shared scale: each instance's write-back reaches the other
      {3, {-1., 4.}, true},         // two write-backs reach each instance
      {3, {2., 3., 5., 7.}, false}, // valid values only: nothing is written back
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT(c.instances << " instance(s), burst ending in " << c.burst.back())
    {
      const bool common = c.instances > 1;
      const std::string written = common ? commonScale : "/rp1/scale";
      // The number of instances varies from case to case, so they are added at run time. This has
      // to be finished before the test facility is created, as that connects the variables.
      testing::ModuleApp app;
      for(unsigned int n = 1; n <= c.instances; ++n)
        app.add({"rp" + std::to_string(n), 3, 45., 1., common});
      ctk::TestFacility test{app};
      // Instance n starts with the own scale n, which gives each instance a different total when
      // they share the common scale.
      for(unsigned int n = 1; n <= c.instances; ++n)
        test.setScalarDefault<double>("/rp" + std::to_string(n) + "/scale", n);
      if(common)
        test.setScalarDefault<double>(commonScale, 0.5);
      test.runApplication();

      // There is no step between the writes, so the whole burst is waiting before a module handles
      // its first value. Stepping in between would let each write-back arrive before the next
      // value and hide the conflict.
      for(double value : c.burst)
        test.writeScalar<double>(written, value);
      test.stepApplication();

      for(unsigned int n = 1; n <= c.instances; ++n) {
        const std::string module = "/rp" + std::to_string(n);
        BOOST_TEST_CONTEXT(module)
        {
          // In the shared case the own scale n stays and multiplies the last common value, for
          // example 3 * 4 = 12 in rp3. A single instance has its own scale replaced, so the total
          // is the last value itself.
          const double total = common ? n * c.burst.back() : c.burst.back();
          BOOST_TEST(test.readScalar<double>(module + "/scale/total") == total);
          // The valid value at the end of the burst does not clear the message of the rejected
          // one.
          BOOST_TEST(test.readScalar<std::string>(module + "/errorMessage") == (c.rejected ? message : ""));
          checkTables(test, module, expectedTables({3, 45., 1., common}, total, 0.));
        }
      }
      // Nothing is left in flight: no write-back keeps the instances busy.
      BOOST_CHECK_EXCEPTION(test.stepApplication(), ctk::logic_error, [](const ctk::logic_error& e) {
        // A step with nothing to process throws, which is what is wanted here. The start of the
        // text is compared because other errors have the same exception type.
        return std::string(e.what()).starts_with("Application::stepApplication() called despite no input");
      });

      // Last, as ApplicationCore 04.08 lets the application run on unpaused once this read drops a write-back.
      auto controlSystem = test.getScalar<double>(written);
      BOOST_TEST(!controlSystem.readNonBlocking()); // no write-back arrived, or it was older than the last write
      BOOST_TEST(double(controlSystem) == c.burst.back());
    }
  }
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(tables)

BOOST_AUTO_TEST_CASE(knownTables)
{
  // Degrees to radians as the module converts them: multiply by pi first, then divide by 180.
  auto radians = [](double degrees) { return (degrees * 3.141592653589793) / 180.; };
  const double c1 = std::cos(radians(90.)); // about 6e-17
  const double c3 = std::cos(radians(270.));
  const double s2 = std::sin(radians(180.));
  const double s4 = std::sin(radians(360.)); // about -2.4e-16
  const double cos30 = std::cos(radians(30.));
  // Element i belongs to the phase i * step - angle. In the third row these are -30, 90 and 210
  // degrees; their sines -0.5, 1 and -0.5 times the scale 0.5 and the factor -1 give 0.25, -0.5
  // and 0.25. In the second row the step is 0, so both elements belong to -90 degrees and the sine
  // is -2.
  const struct {
    Config config;
    double scale, angle;
    std::vector<float> cosine, sine;
  } cases[] = {
      {{4, 90., 1.}, 1., 0., {1.f, float(c1), -1.f, float(c3)}, {0.f, 1.f, float(s2), -1.f}},
      {{2, 0., 1.}, 2., 90., {float(2 * c1), float(2 * c1)}, {-2.f, -2.f}},
      {{3, 120., -1.}, .5, 30., {float(.5 * cos30), float(.5 * c1), float(-.5 * cos30)}, {.25f, -.5f, .25f}},
      {{2, 360., 1.}, 1., 0., {1.f, 1.f}, {0.f, float(s4)}}, // whole turns are not reduced
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT("length " << c.config.tableLength << ", step " << c.config.phaseStep << ", scale " << c.scale
                                 << ", angle " << c.angle)
    {
      SingleApp app(c.config);
      ctk::TestFacility test{app};
      test.setScalarDefault<double>("/rp/scale", c.scale);
      test.setScalarDefault<double>("/rp/angle", c.angle);
      test.runApplication();
      // Tables holds the sine first, while the rows above and computeRotationTables put the cosine
      // first. Both members are vectors of the same type, so a swap would compile.
      checkTables(test, "/rp", {c.sine, c.cosine});
      // Ties the reference formula to the values written out above; the other tests build on that
      // formula alone.
      checkTables(test, "/rp", expectedTables(c.config, c.scale, c.angle));
    }
  }
  // Near-zero elements stay tiny values, not zeros.
  BOOST_TEST(float(c1) != 0.f);
  // A table that reduced 360 degrees to 0 first would hold exactly 0 here instead of the small
  // negative rest that comes from rounding pi.
  BOOST_TEST(float(s4) < 0.f);
}

BOOST_AUTO_TEST_CASE(theTableFunctionOnItsOwn)
{
  // The function the module's pass calls, without a framework: the reference formula, also for non-finite inputs.
  const struct {
    // The module rejects scales of 1e39 and infinity as well as a NaN angle before they get this
    // far. The function itself makes no such check and has to follow the formula for them, so
    // range checks remain the caller's duty.
    double phaseStep, sineFactor, scale, angle;
  } cases[] = {{7.5, -1.5, 0.25, 33.}, {1e-3, 1., 1e39, -1e10}, {90., 1., infinity, 0.}, {45., 1., 1., quietNaN}};
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT("step " << c.phaseStep << ", factor " << c.sineFactor << ", scale " << c.scale << ", angle "
                               << c.angle)
    {
      // The caller provides the memory and the function fills it, so the size of the vectors sets
      // the table length; it must be the 13 given to the reference below.
      std::vector<float> cosine(13), sine(13);
      llrf::computeRotationTables(c.phaseStep, c.sineFactor, c.scale, c.angle, cosine, sine);
      const Tables expected = testing::expectedTables(13, c.phaseStep, c.sineFactor, c.scale, c.angle);
      BOOST_TEST(sameTable(cosine, expected.cosine));
      BOOST_TEST(sameTable(sine, expected.sine));
    }
  }

  // Tables of different lengths are refused before anything is written; empty ones are fine.
  std::vector<float> cosine(3, 7.f), sine(2, 7.f);
  // The exception is the library's own llrf::logic_error, not the framework's type of the same
  // name that the other tests expect.
  BOOST_CHECK_EXCEPTION(llrf::computeRotationTables(90., 1., 1., 0., cosine, sine), llrf::logic_error,
                        [](const llrf::logic_error& e) {
                          return std::string(e.what()) == "Rotation table parameters out of range: 'cosineTable' and "
                                                          "'sineTable' must have the same length";
                        });
  // The fill value 7 cannot come out of a table with scale 1, so a single element written before
  // the length check would show.
  BOOST_TEST(cosine == std::vector<float>(3, 7.f));
  BOOST_TEST(sine == std::vector<float>(2, 7.f));
  // Two empty tables have equal lengths and thus meet the rule; there is simply no element to
  // compute.
  BOOST_CHECK_NO_THROW(llrf::computeRotationTables(90., 1., 1., 0., {}, {}));
}

BOOST_AUTO_TEST_SUITE_END()
