// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testSharedInputs
#include "Modules.h"

#include <ChimeraTK/ApplicationCore/ApplicationCore.h>
#include <ChimeraTK/ApplicationCore/TestFacility.h>
#include <ChimeraTK/ApplicationCore/UserInputValidator.h>

#include <boost/test/unit_test.hpp>

// One absolute control-system input consumed by several modules.

namespace ctk = ChimeraTK;
using testing::Copier;

namespace {

  // Both copiers name the same absolute path, so a single control-system variable feeds two
  // modules, while the relative "out" stays apart as "/a/out" and "/b/out".
  struct SharedApp : ctk::Application {
    SharedApp() : Application("sharedTest") {}
    // The module threads use the members, so they have to stop here, before a and b are destroyed;
    // the base class destructor would run too late for that.
    ~SharedApp() override { shutdown(); }
    Copier a{this, "a", "", "/Common/shared", "out"};
    Copier b{this, "b", "", "/Common/shared", "out"};
  };

  /** Copies a write-back input "/Common/limit"; with checked, rejects values that are not positive. */
  struct LimitUser : ctk::ApplicationModule {
    LimitUser(ctk::ModuleGroup* owner, const std::string& name, bool checked)
        : ApplicationModule(owner, name, ""), _checked(checked)
    {
    }
    // The write-back flavour lets the validator send a corrected value back up to the control
    // system; a plain push input could only receive.
    ctk::ScalarPushInputWB<int> limit{this, "/Common/limit", "", ""};
    ctk::ScalarOutput<int> out{this, "out", "", ""};

    void mainLoop() override
    {
      // Lives in mainLoop() rather than in the class, so the check is registered once, before the
      // first pass, and lasts as long as the loop.
      ctk::UserInputValidator validator;
      if(_checked)
        validator.add(
            "must be positive", [this] { return limit > 0; }, limit);
      auto group = readAnyGroup();
      // Default-constructed, so it names no input; the first validate() then covers the initial
      // value instead of one particular change.
      ctk::TransferElementID change;
      while(true) {
        if(_checked)
          validator.validate(change);
        // Comes after validation, so the checker never publishes a rejected value, and before the
        // blocking read, so the initial value is published too.
        out.setAndWrite(limit);
        change = group.readAny();
      }
    }

   private:
    const bool _checked;
  };

  struct WriteBackApp : ctk::Application {
    WriteBackApp() : Application("sharedTest") {}
    ~WriteBackApp() override { shutdown(); }
    LimitUser checker{this, "checker", true};
    LimitUser follower{this, "follower", false};
  };

} // namespace

BOOST_AUTO_TEST_CASE(everyConsumerReceivesTheInitialAndEveryLaterValue)
{
  SharedApp app;
  ctk::TestFacility test{app};
  test.setScalarDefault<int>("/Common/shared", 7);
  test.runApplication();
  BOOST_TEST(test.readScalar<int>("/a/out") == 7);
  BOOST_TEST(test.readScalar<int>("/b/out") == 7);

  test.writeScalar<int>("/Common/shared", 9);
  test.stepApplication();
  BOOST_TEST(test.readScalar<int>("/a/out") == 9);
  BOOST_TEST(test.readScalar<int>("/b/out") == 9);
}

BOOST_AUTO_TEST_CASE(aWriteBackReachesTheControlSystemAndTheOtherConsumers)
{
  WriteBackApp app;
  ctk::TestFacility test{app};
  test.setScalarDefault<int>("/Common/limit", 5);
  test.runApplication();
  BOOST_TEST(test.readScalar<int>("/follower/out") == 5);

  // The checker rejects -1, restores 5 and writes it back; the follower, which checks nothing,
  // copies -1 first and then the returned 5.
  test.writeScalar<int>("/Common/limit", -1);
  test.stepApplication();
  BOOST_TEST(test.readScalar<int>("/Common/limit") == 5);
  BOOST_TEST(test.readScalar<int>("/checker/out") == 5);
  BOOST_TEST(test.readScalar<int>("/follower/out") == 5); // it saw -1, then the write-back
}

BOOST_AUTO_TEST_CASE(aWriteBackOlderThanTheValueAnEndHoldsIsDropped)
{
  WriteBackApp app;
  ctk::TestFacility test{app};
  test.setScalarDefault<int>("/Common/limit", 5);
  test.runApplication();

  // The checker rejects -1 and writes 5 back with the version of -1; the control system and the follower have
  // received 7 by then, a newer version, so the write-back is dropped at both.
  test.writeScalar<int>("/Common/limit", -1);
  // Written before the step, so -1 and 7 are both under way before the checker has handled either.
  test.writeScalar<int>("/Common/limit", 7);
  test.stepApplication();
  auto limit = test.getScalar<int>("/Common/limit");
  // Nothing new may arrive here: had the write-back been accepted, this read would deliver the 5.
  BOOST_TEST(!limit.readNonBlocking());
  BOOST_TEST(static_cast<int>(limit) == 7);
  BOOST_TEST(test.readScalar<int>("/checker/out") == 7);
  BOOST_TEST(test.readScalar<int>("/follower/out") == 7);
}
