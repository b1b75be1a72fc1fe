// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testValidator
#include <ChimeraTK/ApplicationCore/ApplicationCore.h>
#include <ChimeraTK/ApplicationCore/EventMessageAggregator.h>
#include <ChimeraTK/ApplicationCore/FanIn.h>
#include <ChimeraTK/ApplicationCore/TestFacility.h>
#include <ChimeraTK/ApplicationCore/UserInputValidator.h>

#include <boost/test/unit_test.hpp>

#include <limits>
#include <string>

// A FanIn whose inputs a UserInputValidator guards: what is published, restored and written back, and when the
// error function runs.

namespace ctk = ChimeraTK;

namespace {

  const std::string notPositive = "must be positive";
  const std::string tooLarge = "must be at most 10";

  /** Multiplies "x" and "/Common/y"; each must lie in (0, 10], with the fallback 2. */
  struct Guarded : ctk::ApplicationModule {
    Guarded(ctk::ModuleGroup* owner, bool checksInPrepare)
        : ApplicationModule(owner, "g", ""), _checksInPrepare(checksInPrepare)
    {
    }

    ctk::ScalarFanInWB<double> product{
        this, "product", {"x", "/Common/y"}, "", "", [](ctk::TransferElementID, const auto& inputs) {
          double result = 1.0;
          for(const auto& [id, value] : inputs)
            result *= value;
          return result;
        }};
    ctk::AggregatableMessage message{this, "message", "", ""};
    ctk::UserInputValidator validator;
    int errorCalls{0}; // read by the test while the application is paused

    void prepare() override
    {
      if(_checksInPrepare)
        addChecks();
    }

    void mainLoop() override
    {
      if(!_checksInPrepare)
        addChecks();
      auto group = readAnyGroup();
      ctk::TransferElementID change;
      while(true) {
        validator.validate(change);
        change = group.readAny();
      }
    }

   private:
    void addChecks()
    {
      validator.setErrorFunction([this](const std::string& text) {
        ++errorCalls;
        message = text;
        message.write();
      });
      for(auto& input : product.inputs()) {
        validator.add(
            notPositive, [&input] { return input > 0.0; }, input);
        validator.add(
            tooLarge, [&input] { return input <= 10.0; }, input);
        validator.setFallback(input, 2.0);
      }
    }

    const bool _checksInPrepare;
  };

  struct ValidatorApp : ctk::Application {
    explicit ValidatorApp(bool checksInPrepare) : Application("validatorTest"), g(this, checksInPrepare) {}
    ~ValidatorApp() override { shutdown(); }
    Guarded g;
  };

  /** "/g/x" starts at 0 (rejected, so its fallback 2 is used), "/Common/y" at 0.5 (accepted). */
  template <bool checksInPrepare>
  struct Fixture {
    ValidatorApp app{checksInPrepare};
    ctk::TestFacility test{app};
    ctk::ScalarRegisterAccessor<double> product = test.getScalar<double>("/g/product");
    ctk::ScalarRegisterAccessor<double> x = test.getScalar<double>("/g/x");
    ctk::ScalarRegisterAccessor<std::string> message = test.getScalar<std::string>("/g/message");

    Fixture()
    {
      test.setScalarDefault<double>("/Common/y", 0.5);
      test.runApplication();
    }

    /** Accepts x = 4 and empties every queue. */
    void acceptFour()
    {
      x.setAndWrite(4.0);
      test.stepApplication();
      product.readLatest();
      x.readLatest();
      message.readLatest();
    }
  };
  using ChecksInMainLoop = Fixture<false>;
  using ChecksInPrepare = Fixture<true>;

} // namespace

BOOST_FIXTURE_TEST_CASE(startUpUsesTheFallbackAndPublishesTheValidatedValue, ChecksInMainLoop)
{
  // Start-up publications are not counted: with checks added in mainLoop() there are several.
  BOOST_TEST(test.readScalar<double>("/g/product") == 2.0 * 0.5);
  BOOST_TEST(test.readScalar<double>("/g/x") == 2.0); // the fallback, written back
  BOOST_TEST(test.readScalar<std::string>("/g/message") == notPositive);
  BOOST_TEST(app.g.errorCalls == 1);
}

BOOST_FIXTURE_TEST_CASE(checksAddedInPrepareGiveOneValidatedStartValue, ChecksInPrepare)
{
  BOOST_TEST(static_cast<double>(product) == 2.0 * 0.5); // taken over by runApplication()
  BOOST_TEST(!product.readNonBlocking());
  BOOST_TEST(test.readScalar<double>("/g/x") == 2.0);
  BOOST_TEST(app.g.errorCalls == 1);
}

BOOST_FIXTURE_TEST_CASE(acceptancePublishesOnceWithoutWriteBackOrErrorCall, ChecksInMainLoop)
{
  acceptFour();
  x.setAndWrite(8.0);
  test.stepApplication();
  BOOST_TEST(product.readNonBlocking());
  BOOST_TEST(static_cast<double>(product) == 8.0 * 0.5);
  BOOST_TEST(!product.readNonBlocking());
  BOOST_TEST(!x.readNonBlocking());
  BOOST_TEST(!message.readNonBlocking()); // the last rejection's text stays
  BOOST_TEST(app.g.errorCalls == 1);
}

BOOST_FIXTURE_TEST_CASE(rejectionRestoresTheLastAcceptedValueWritesItBackAndPublishesOnce, ChecksInMainLoop)
{
  acceptFour();
  const struct {
    double written;
    const std::string& message; // of the first failing check
  } cases[] = {
      {20.0, tooLarge},
      {30.0, tooLarge}, // a repeated rejection restores the same value
      {-1.0, notPositive},
      {std::numeric_limits<double>::quiet_NaN(), notPositive}, // fails both checks
  };
  int expectedErrorCalls = 1;
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT("x = " << c.written)
    {
      x.setAndWrite(c.written);
      test.stepApplication();
      BOOST_TEST(x.readNonBlocking());
      BOOST_TEST(static_cast<double>(x) == 4.0);
      BOOST_TEST(!x.readNonBlocking());
      BOOST_TEST(product.readNonBlocking());
      BOOST_TEST(static_cast<double>(product) == 4.0 * 0.5);
      BOOST_TEST(!product.readNonBlocking());
      BOOST_TEST(message.readNonBlocking());
      BOOST_TEST(std::string(message) == c.message);
      BOOST_TEST(app.g.errorCalls == ++expectedErrorCalls);
      // Message, publication and write-back belong to one pass.
      BOOST_TEST(message.getVersionNumber() == product.getVersionNumber());
      BOOST_TEST(x.getVersionNumber() == product.getVersionNumber());
    }
  }
}

BOOST_FIXTURE_TEST_CASE(anAbsoluteInputIsGuardedLikeARelativeOne, ChecksInMainLoop)
{
  acceptFour();
  test.writeScalar<double>("/Common/y", 0.0);
  test.stepApplication();
  BOOST_TEST(test.readScalar<double>("/Common/y") == 0.5);
  BOOST_TEST(test.readScalar<double>("/g/product") == 4.0 * 0.5);
  BOOST_TEST(test.readScalar<std::string>("/g/message") == notPositive);
}
