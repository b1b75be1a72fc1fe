// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testFanIn
#include <ChimeraTK/ApplicationCore/ApplicationCore.h>
#include <ChimeraTK/ApplicationCore/FanIn.h>
#include <ChimeraTK/ApplicationCore/TestFacility.h>

#include <boost/test/unit_test.hpp>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

// A FanIn without a validator: publication starts once every input has a value, then follows every update.

namespace ctk = ChimeraTK;

namespace {

  /**
   * Feeds the inputs "/comb/a" and "/comb/b": their initial values 0, one after the other (a module gets to its main
   * loop only with every initial value), then on command: trigger 1 writes 100 to a, trigger 2 writes 20 to b.
   */
  struct Feeder : ctk::ApplicationModule {
    using ApplicationModule::ApplicationModule;
    ctk::ScalarPushInput<int> trigger{this, "trigger", "", ""};
    ctk::ScalarOutput<int> a{this, "/comb/a", "", ""};
    ctk::ScalarOutput<int> b{this, "/comb/b", "", ""};
    void mainLoop() override
    {
      a.write();
      b.write();
      auto group = readAnyGroup();
      while(true) {
        group.readAny();
        if(trigger == 1)
          a.setAndWrite(trigger * 100);
        if(trigger == 2)
          b.setAndWrite(trigger * 10);
      }
    }
  };

  /** Sums a, b and the absolute control-system input "/Common/c", remembering what the aggregator was shown. */
  struct Combiner : ctk::ApplicationModule {
    using ApplicationModule::ApplicationModule;

    ctk::ScalarFanIn<int> sum{
        this, "sum", {"a", "b", "/Common/c"}, "", "", [this](ctk::TransferElementID changed, const auto& inputs) {
          seenIds.clear();
          int result = 0;
          for(const auto& [id, value] : inputs) {
            seenIds.push_back(id);
            result += value;
          }
          changedValue = inputs.at(changed);
          ++calls;
          return result;
        }};

    // Written by the aggregator in the module thread; read by the test while the application is paused.
    std::vector<ctk::TransferElementID> seenIds;
    int changedValue{0};
    int calls{0};

    void mainLoop() override
    {
      auto group = readAnyGroup();
      while(true)
        group.readAny();
    }
  };

  struct FanInApp : ctk::Application {
    FanInApp() : Application("fanInTest") {}
    ~FanInApp() override { shutdown(); }
    Feeder feeder{this, "feeder", ""};
    Combiner comb{this, "comb", ""};
  };

  struct Fixture {
    FanInApp app;
    ctk::TestFacility test{app};
    ctk::ScalarRegisterAccessor<int> sum = test.getScalar<int>("/comb/sum");

    Fixture()
    {
      test.setScalarDefault<int>("/Common/c", 1);
      test.runApplication();
    }

    /** Exactly one publication since the last check. */
    bool publishedOnce() { return sum.readNonBlocking() && !sum.readNonBlocking(); }
  };

} // namespace

BOOST_FIXTURE_TEST_CASE(theFirstValueIsComputedOnceEveryInputHasOne, Fixture)
{
  // The three initial values arrive one by one, but the aggregator runs only for the complete set, and the sum is
  // published once; runApplication() has taken that value over.
  BOOST_TEST(app.comb.calls == 1);
  BOOST_TEST(static_cast<int>(sum) == 0 + 0 + 1);
  BOOST_TEST(!sum.readNonBlocking());
}

BOOST_FIXTURE_TEST_CASE(everyUpdatePublishesOnceAndTheAggregatorSeesAllInputsInIdOrder, Fixture)
{
  test.writeScalar<int>("/feeder/trigger", 1);
  test.writeScalar<int>("/feeder/trigger", 2);
  test.stepApplication();
  BOOST_TEST(sum.readNonBlocking()); // once for a, once for b
  BOOST_TEST(publishedOnce());
  BOOST_TEST(app.comb.calls == 3);

  // "/Common/c" is a control-system variable at the root, not below the module.
  BOOST_CHECK_THROW(test.getScalar<int>("/comb/Common/c"), ctk::logic_error);
  test.writeScalar<int>("/Common/c", 5);
  test.stepApplication();
  BOOST_TEST(publishedOnce());
  BOOST_TEST(static_cast<int>(sum) == 100 + 20 + 5);
  BOOST_TEST(static_cast<int>(app.comb.sum) == 100 + 20 + 5);
  BOOST_TEST(app.comb.changedValue == 5);

  std::set<ctk::TransferElementID, std::less<ctk::TransferElementID>> inputIds;
  for(auto& input : app.comb.sum.inputs())
    inputIds.insert(input.getId());
  BOOST_TEST(inputIds.size() == 3U);
  BOOST_TEST(app.comb.seenIds.size() == 3U);
  BOOST_TEST(std::ranges::is_sorted(app.comb.seenIds, std::less<ctk::TransferElementID>{}));
  BOOST_TEST(std::ranges::all_of(app.comb.seenIds, [&](const auto& id) { return inputIds.contains(id); }));
}
