// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testReliability
#include "llrf/Phase.h"
#include "llrf/RotationParameter.h"

#include "ModuleApp.h"
#include "Numeric.h"
#include "RotationTables.h"

#include <ChimeraTK/ApplicationCore/ApplicationCore.h>
#include <ChimeraTK/ApplicationCore/TestFacility.h>

#include <boost/test/unit_test.hpp>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Many instances under thousands of seeded random updates, and shutdowns with updates pending. Only the framework's
// test facility is used, so this runs unchanged against a real ApplicationCore.

namespace ctk = ChimeraTK;
using testing::infinity;
using testing::ModuleApp;
using testing::ModuleConfig;
using testing::quietNaN;
using testing::sameBits;
using testing::Tables;

namespace {

  const std::string commonScalePath = "/Configuration/CommonCalibration/scale";
  const std::string commonAnglePath = "/Configuration/CommonCalibration/angle";
  const std::string scaleMessage = "Scaling must be a positive number.";
  const std::string angleMessage = "Rotation angle must be a finite number.";
  const std::string combinedScaleMessage = "Combined scaling is out of range.";

  constexpr unsigned int commonInstances = 16;
  constexpr unsigned int soloInstances = 3;

  /** Aborts the process when a stage does not end within the limit, so that a hang fails the run instead of
   *  blocking it. */
  class Watchdog {
   public:
    explicit Watchdog(std::chrono::seconds limit) : _limit(limit), _thread([this] { watch(); }) {}

    ~Watchdog()
    {
      {
        std::lock_guard lock(_mutex);
        _finished = true;
      }
      _progress.notify_one();
      _thread.join();
    }

    /** Ends the current stage and starts the next one, named for the message given on a hang. */
    void stage(std::string what)
    {
      {
        std::lock_guard lock(_mutex);
        _stage = std::move(what);
        ++_stages;
      }
      _progress.notify_one();
    }

   private:
    void watch()
    {
      std::unique_lock lock(_mutex);
      while(!_finished) {
        const auto seen = _stages;
        if(!_progress.wait_for(lock, _limit, [&] { return _finished || _stages != seen; })) {
          std::cerr << "Watchdog: '" << _stage << "' did not end within " << _limit.count() << " s, aborting"
                    << std::endl;
          std::abort();
        }
      }
    }

    const std::chrono::seconds _limit;
    std::mutex _mutex;
    std::condition_variable _progress;
    std::string _stage{"start"};
    unsigned long _stages = 0;
    bool _finished = false;
    std::thread _thread; // last, so that it starts once everything it uses exists
  };

  // Generous: a step takes about a millisecond, and some tens of milliseconds under valgrind.
  constexpr std::chrono::seconds hangLimit{120};

  /** Whether the module accepts a scale input on its own. */
  bool accepted(double scale)
  {
    return std::isfinite(scale) && scale > 0.;
  }

  /** Whether the module's tables hold a combined scale: it and it times the sine factor round to finite floats. */
  bool fits(const ModuleConfig& c, double total)
  {
    constexpr double floatOverflow = 0x1.ffffffp127;
    return total > 0. && total < floatOverflow && std::abs(c.sineFactor * total) < floatOverflow;
  }

  class RandomInputs {
   public:
    explicit RandomInputs(std::uint64_t seed) : _engine(seed) {}

    /**
     * A scale value: a third of them invalid (zeros, negative, not finite), the rest positive, with extremes, whose
     * products may leave the range of the tables, unless `ordinary`.
     */
    double scale(bool ordinary = false)
    {
      if(below(3) == 0) {
        const double invalid[] = {0., -0., -uniform(1e-3, 1e3), quietNaN, -quietNaN, -infinity, infinity};
        return invalid[below(std::size(invalid))];
      }
      switch(ordinary ? 20 : below(20)) {
      case 0:
        return 1e-300;
      case 1:
        return 1e300;
      case 2:
        return 1e20;
      case 3:
        return std::numeric_limits<double>::denorm_min();
      default:
        return ordinaryScale();
      }
    }

    /** A valid scale of ordinary size, from about 0.007 to 150. */
    double ordinaryScale() { return std::exp(uniform(-5., 5.)); }

    /** An angle in degrees, whole and half turns included; unless `finite`, a tenth of them not finite. */
    double angle(bool finite = true)
    {
      if(!finite && below(10) == 0) {
        const double invalid[] = {quietNaN, infinity, -infinity};
        return invalid[below(std::size(invalid))];
      }
      const double special[] = {0., -0., 180., -180., 540.};
      return below(5) == 0 ? special[below(std::size(special))] : uniform(-1000., 1000.);
    }

    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(_engine); }

   private:
    double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(_engine); }

    std::mt19937_64 _engine;
  };

  // What the test knows of one instance.
  struct Instance {
    ModuleConfig config;
    std::string path;
    double scale; // the module's accepted own scale, and what the control system shows of it
    double angle;
    std::string message; // the last rejection's, which "errorMessage" shows
  };

  struct Model {
    std::vector<Instance> instances;
    double commonScale;
    double commonAngle;

    // The product and the sum visit the inputs in the fan-in's order; swapping two operands is exact.
    [[nodiscard]] double totalScale(const Instance& i) const
    {
      double product = 1.0 * i.scale;
      if(i.config.useCommonCalibration) {
        product *= commonScale;
      }
      return product;
    }

    [[nodiscard]] double totalAngle(const Instance& i) const
    {
      double sum = 0.0 + i.angle;
      if(i.config.useCommonCalibration) {
        sum += commonAngle;
      }
      return llrf::canonicalPhaseDefinition(sum);
    }

    [[nodiscard]] double totalScale(const Instance& i, double own, double common) const
    {
      double product = 1.0 * own;
      if(i.config.useCommonCalibration) {
        product *= common;
      }
      return product;
    }

    /** Applies a write of an instance's own scale as the module handles it. */
    void writeOwnScale(Instance& i, double value)
    {
      if(!accepted(value)) {
        i.message = scaleMessage;
      } else if(!fits(i.config, totalScale(i, value, commonScale))) {
        i.message = combinedScaleMessage;
      } else {
        i.scale = value;
      }
    }

    /**
     * Applies a write of the shared scale as every consumer handles it; returns whether some consumers took it, but
     * others rejected it and their write-back brought the last value back.
     */
    bool writeCommonScale(double value)
    {
      bool accepting = false;
      bool rejecting = false;
      for(auto& i : instances) {
        if(!i.config.useCommonCalibration) {
          continue;
        }
        if(!accepted(value)) {
          i.message = scaleMessage;
          rejecting = true;
        } else if(!fits(i.config, totalScale(i, i.scale, value))) {
          i.message = combinedScaleMessage;
          rejecting = true;
        } else {
          accepting = true;
        }
      }
      if(!rejecting) {
        commonScale = value;
      }
      return accepting && rejecting;
    }

    /** Applies a write of an instance's own angle: one that is not finite is not used. */
    static void writeOwnAngle(Instance& i, double value)
    {
      if(std::isfinite(value)) {
        i.angle = value;
      } else {
        i.message = angleMessage;
      }
    }

    /** Applies a write of the shared angle: one that is not finite is used by no consumer. */
    void writeCommonAngle(double value)
    {
      if(std::isfinite(value)) {
        commonAngle = value;
        return;
      }
      for(auto& i : instances) {
        if(i.config.useCommonCalibration) {
          i.message = angleMessage;
        }
      }
    }
  };

  Model makeModel(RandomInputs& random)
  {
    const double steps[] = {0., 1., 7.5, 45., 90., 120., 360., -30., 1e-3, 1000.};
    const double factors[] = {1., -1., .5, 2.5, 0., -1e-3};
    Model m{{}, random.ordinaryScale(), random.angle()};
    for(unsigned int n = 0; n < commonInstances + soloInstances; ++n) {
      const bool common = n < commonInstances;
      const std::string name = (common ? "rp" : "solo") + std::to_string(n);
      m.instances.push_back(
          {{name, 1 + (n * 7) % 47, steps[n % std::size(steps)], factors[n % std::size(factors)], common},
           "/" + name,
           random.ordinaryScale(),
           random.angle(),
           ""});
    }
    return m;
  }

  void startApplication(ctk::TestFacility& test, const Model& m)
  {
    for(const auto& i : m.instances) {
      test.setScalarDefault<double>(i.path + "/scale", i.scale);
      test.setScalarDefault<double>(i.path + "/angle", i.angle);
    }
    test.setScalarDefault<double>(commonScalePath, m.commonScale);
    test.setScalarDefault<double>(commonAnglePath, m.commonAngle);
    test.runApplication();
  }

  // One input that the test writes.
  struct Target {
    enum Kind { ownScale, ownAngle, commonScale, commonAngle } kind;
    std::size_t instance;
  };

  Target pickTarget(RandomInputs& random, const Model& m)
  {
    // The shared inputs reach 16 consumers each, so they are picked more often than one instance's inputs.
    switch(random.below(8)) {
    case 0:
      return {Target::commonScale, 0};
    case 1:
      return {Target::commonAngle, 0};
    default:
      return {random.below(2) == 0 ? Target::ownScale : Target::ownAngle, random.below(m.instances.size())};
    }
  }

  std::string pathOf(const Target& t, const Model& m)
  {
    switch(t.kind) {
    case Target::ownScale:
      return m.instances[t.instance].path + "/scale";
    case Target::ownAngle:
      return m.instances[t.instance].path + "/angle";
    case Target::commonScale:
      return commonScalePath;
    case Target::commonAngle:
      break;
    }
    return commonAnglePath;
  }

  std::string describeWrite(const std::string& path, double value)
  {
    std::ostringstream text;
    text << path << " = " << std::setprecision(17) << value;
    return text.str();
  }

  Tables expectedTables(const ModuleConfig& c, double scale, double angle)
  {
    return testing::expectedTables(c.tableLength, c.phaseStep, c.sineFactor, scale, angle);
  }

  bool sameTable(ctk::OneDRegisterAccessor<float>& actual, const std::vector<float>& expected)
  {
    return testing::sameTable(actual, expected);
  }

  std::vector<double> scaleInputs(llrf::RotationParameter& module)
  {
    std::vector<double> values;
    for(auto& input : module.scale.inputs()) {
      values.push_back(static_cast<const double&>(input));
    }
    return values;
  }

  // The module's own accepted scale: with common calibration, the input that does not hold the common value.
  double ownScaleOf(llrf::RotationParameter& module, const Model& m)
  {
    const auto values = scaleInputs(module);
    for(const double v : values) {
      if(values.size() == 1 || !sameBits(v, m.commonScale)) {
        return v;
      }
    }
    return m.commonScale;
  }

  bool containsBits(const std::vector<double>& values, double value)
  {
    for(const double v : values) {
      if(sameBits(v, value)) {
        return true;
      }
    }
    return false;
  }

  // Reports each broken invariant with the place it was seen at; the test stops after the first step that broke one.
  class Checker {
   public:
    explicit Checker(std::string step) : _step(std::move(step)) {}
    ~Checker() noexcept(false) { BOOST_REQUIRE_MESSAGE(_failures == 0, _step << ": invariants broken"); }

    void expect(bool ok, const std::string& path, const char* what)
    {
      if(!ok) {
        BOOST_ERROR(_step << ", " << path << ": " << what);
        ++_failures;
      }
    }

   private:
    std::string _step;
    unsigned int _failures = 0;
  };

  // With everyPublication, every value published since the last check must already be the final one, as after a
  // single update; otherwise only the newest is compared, and the others must at least hold no rejected value.
  void checkInstance(ctk::TestFacility& test, llrf::RotationParameter& module, const Model& m, const Instance& i,
                     bool everyPublication, Checker& check)
  {
    const double scale = m.totalScale(i);
    const double angle = m.totalAngle(i);

    auto inputs = scaleInputs(module);
    std::vector<double> expectedInputs{i.scale};
    if(i.config.useCommonCalibration) {
      expectedInputs.push_back(m.commonScale);
    }
    bool sameInputs = inputs.size() == expectedInputs.size();
    for(const double v : expectedInputs) {
      sameInputs = sameInputs && containsBits(inputs, v);
    }
    check.expect(sameInputs, i.path, "the module's scale inputs are not the accepted values");

    auto total = test.getScalar<double>(i.path + "/scale/total");
    while(total.readNonBlocking()) {
      const double v = total;
      // A product of accepted, hence positive, values is never NaN and never has its sign bit set.
      check.expect(everyPublication ? sameBits(v, scale) : !std::isnan(v) && !std::signbit(v), i.path,
                   "a published scale/total is not a product of accepted values");
    }
    check.expect(sameBits(double(total), scale), i.path, "scale/total is not the product of the accepted values");

    auto angleTotal = test.getScalar<double>(i.path + "/angle/total");
    while(everyPublication && angleTotal.readNonBlocking()) {
      check.expect(sameBits(double(angleTotal), angle), i.path, "a published angle/total is not the sum");
    }
    check.expect(sameBits(test.readScalar<double>(i.path + "/angle/total"), angle), i.path, "angle/total is wrong");

    const Tables expected = expectedTables(i.config, scale, angle);
    for(const auto& [name, table] : {std::pair{"/sineTable", &expected.sine}, {"/cosineTable", &expected.cosine}}) {
      auto published = test.getArray<float>(i.path + name);
      while(everyPublication && published.readNonBlocking()) {
        check.expect(sameTable(published, *table), i.path + name, "a published table does not match the totals");
      }
      published.readLatest();
      check.expect(sameTable(published, *table), i.path + name, "the table does not match the totals");
    }

    check.expect(sameBits(test.readScalar<double>(i.path + "/scale"), i.scale), i.path,
                 "the control system's copy of scale is not the accepted value");
    check.expect(test.readScalar<std::string>(i.path + "/errorMessage") == i.message, i.path,
                 i.message.empty() ? "errorMessage shows a rejection that did not happen"
                                   : "errorMessage does not show the last rejection");
  }

  void checkAll(ctk::TestFacility& test, ModuleApp& app, const Model& m, bool everyPublication, Checker& check)
  {
    for(std::size_t n = 0; n < m.instances.size(); ++n) {
      checkInstance(test, *app.modules[n], m, m.instances[n], everyPublication, check);
    }
    check.expect(sameBits(test.readScalar<double>(commonScalePath), m.commonScale), commonScalePath,
                 "the control system's copy is not the accepted value");
  }

  // What one burst wrote to an instance's own scale input.
  struct BurstScale {
    bool written = false;
    bool invalid = false;           // the last value written, after which the input is not written again
    double last = 0.;               // the last valid value written
    std::vector<double> candidates; // what the module may have restored: the value before the burst, the valid ones
  };

} // namespace

BOOST_AUTO_TEST_SUITE(stress)

BOOST_AUTO_TEST_CASE(randomUpdatesKeepEveryInstanceConsistent)
{
  constexpr unsigned int stepUpdates = 3000;
  constexpr unsigned int bursts = 300;
  constexpr std::size_t maxBurst = 20;

  RandomInputs random(0x7e55a40);
  Watchdog watchdog(hangLimit);
  Model m = makeModel(random);
  ModuleApp app;
  for(const auto& i : m.instances) {
    app.add(i.config);
  }
  ctk::TestFacility test{app};
  startApplication(test, m);
  {
    Checker check("start");
    checkAll(test, app, m, false, check);
  }

  for(unsigned int update = 0; update < stepUpdates; ++update) {
    const Target t = pickTarget(random, m);
    const bool scale = t.kind == Target::ownScale || t.kind == Target::commonScale;
    const double value = scale ? random.scale() : random.angle(false);
    const std::string step = "update " + std::to_string(update) + ": " + describeWrite(pathOf(t, m), value);
    watchdog.stage(step);
    test.writeScalar<double>(pathOf(t, m), value);
    test.stepApplication();

    bool restoredByOthers = false;
    switch(t.kind) {
    case Target::ownScale:
      m.writeOwnScale(m.instances[t.instance], value);
      break;
    case Target::ownAngle:
      Model::writeOwnAngle(m.instances[t.instance], value);
      break;
    case Target::commonScale:
      restoredByOthers = m.writeCommonScale(value);
      break;
    case Target::commonAngle:
      m.writeCommonAngle(value);
      break;
    }
    // Where some consumers took the shared scale, they published it before the others' write-back came back.
    Checker check(step);
    checkAll(test, app, m, !restoredByOthers, check);
  }

  // Every scale of ordinary size before the bursts, whose outcome the test must be able to tell: no product of these
  // leaves the range of the tables.
  for(std::size_t n = 0; n <= m.instances.size(); ++n) {
    const double value = random.ordinaryScale();
    const std::string path = n < m.instances.size() ? m.instances[n].path + "/scale" : commonScalePath;
    watchdog.stage("ordinary " + describeWrite(path, value));
    test.writeScalar<double>(path, value);
    test.stepApplication();
    if(n < m.instances.size()) {
      m.writeOwnScale(m.instances[n], value);
    } else {
      m.writeCommonScale(value);
    }
  }
  {
    Checker check("ordinary scales");
    checkAll(test, app, m, false, check);
  }

  // Bursts: several writes without stepping in between. The framework keeps only a few pending values per variable
  // (the newest always), so where a burst leaves the outcome open, the test takes what the module shows after
  // checking that it is admissible. The shared scale is written at most once per burst: the write-backs of its
  // consumers reach the other consumers and could displace pending values there. An own scale is not written again
  // after an invalid value: the write-back of that value would be superseded, and ApplicationCore 04.08 releases the
  // test's hold on the application when the control system's end drops it on a read (the bursts of the module tests
  // cover that case).
  for(unsigned int burst = 0; burst < bursts; ++burst) {
    const std::string step = "burst " + std::to_string(burst);
    watchdog.stage(step);
    std::vector<BurstScale> scales(m.instances.size());
    for(std::size_t n = 0; n < m.instances.size(); ++n) {
      scales[n].candidates = {m.instances[n].scale};
    }
    bool commonScaleWritten = false;
    const std::size_t length = 1 + random.below(maxBurst);
    for(std::size_t w = 0; w < length; ++w) {
      const Target t = pickTarget(random, m);
      if((t.kind == Target::commonScale && commonScaleWritten) ||
         (t.kind == Target::ownScale && scales[t.instance].invalid)) {
        continue;
      }
      const double value =
          t.kind == Target::ownScale || t.kind == Target::commonScale ? random.scale(true) : random.angle();
      test.writeScalar<double>(pathOf(t, m), value);
      switch(t.kind) {
      case Target::ownScale: {
        auto& s = scales[t.instance];
        s.written = true;
        s.invalid = !accepted(value);
        if(accepted(value)) {
          s.last = value;
          s.candidates.push_back(value);
        }
        break;
      }
      case Target::ownAngle:
        m.instances[t.instance].angle = value;
        break;
      case Target::commonScale:
        commonScaleWritten = true;
        m.writeCommonScale(value);
        break;
      case Target::commonAngle:
        m.commonAngle = value;
        break;
      }
    }
    test.stepApplication();

    Checker check(step);
    for(std::size_t n = 0; n < m.instances.size(); ++n) {
      auto& i = m.instances[n];
      const auto& s = scales[n];
      if(!s.written) {
        continue;
      }
      if(!s.invalid) {
        // The newest value always arrives, and last, so it is the accepted one.
        i.scale = s.last;
      } else {
        // Rejected last: the restored value is the last one accepted, which depends on the values that arrived.
        i.scale = ownScaleOf(*app.modules[n], m);
        check.expect(containsBits(s.candidates, i.scale), i.path, "scale was restored to a value never accepted");
        i.message = scaleMessage;
      }
    }
    checkAll(test, app, m, false, check);
  }
}

BOOST_AUTO_TEST_SUITE_END()

BOOST_AUTO_TEST_SUITE(shutdown)

BOOST_AUTO_TEST_CASE(shutdownWithUpdatesPending)
{
  constexpr unsigned int rounds = 40;
  constexpr std::size_t maxBurst = 60;

  RandomInputs random(0x5d0e);
  Watchdog watchdog(hangLimit);
  for(unsigned int round = 0; round < rounds; ++round) {
    const std::string name = "shutdown round " + std::to_string(round);
    watchdog.stage(name + ": start");
    {
      const Model m = makeModel(random);
      ModuleApp app;
      for(const auto& i : m.instances) {
        app.add(i.config);
      }
      ctk::TestFacility test{app};
      startApplication(test, m);
      // Odd rounds let the application process a first part of the burst, then add more that stays pending.
      for(unsigned int part = 0; part < 1 + round % 2; ++part) {
        if(part == 1) {
          watchdog.stage(name + ": step");
          test.stepApplication();
        }
        const std::size_t length = 1 + random.below(maxBurst);
        for(std::size_t w = 0; w < length; ++w) {
          const Target t = pickTarget(random, m);
          test.writeScalar<double>(pathOf(t, m), t.kind == Target::ownScale || t.kind == Target::commonScale
                                                     ? random.scale()
                                                     : random.angle());
        }
      }
      watchdog.stage(name + ": shutdown");
    } // the application's destructor shuts it down here
  }
}

BOOST_AUTO_TEST_CASE(shutdownWhileProcessing)
{
  // Without testable mode the modules run freely, so the shutdown meets them in the middle of their passes.
  constexpr unsigned int rounds = 40;
  constexpr std::size_t maxBurst = 200;

  RandomInputs random(0xab0e7);
  Watchdog watchdog(hangLimit);
  for(unsigned int round = 0; round < rounds; ++round) {
    const std::string name = "free-running round " + std::to_string(round);
    watchdog.stage(name + ": start");
    {
      const Model m = makeModel(random);
      ModuleApp app;
      for(const auto& i : m.instances) {
        app.add(i.config);
      }
      ctk::TestFacility test{app, false};
      startApplication(test, m);
      const std::size_t length = random.below(maxBurst);
      for(std::size_t w = 0; w < length; ++w) {
        const Target t = pickTarget(random, m);
        test.writeScalar<double>(pathOf(t, m), t.kind == Target::ownScale || t.kind == Target::commonScale
                                                   ? random.scale()
                                                   : random.angle());
      }
      watchdog.stage(name + ": shutdown");
    }
  }
}

BOOST_AUTO_TEST_SUITE_END()
