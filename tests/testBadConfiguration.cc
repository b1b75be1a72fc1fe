// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "llrf/RotationParameter.h"

#include "ModuleApp.h"

#include <ChimeraTK/ApplicationCore/ApplicationCore.h>
#include <ChimeraTK/ApplicationCore/TestFacility.h>

#include <sys/resource.h>
#include <unistd.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include <boost/test/unit_test.hpp>

#include <fstream>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

// Configuration mistakes end in an exception at a defined step, and leave the process able to build and run a correct
// application afterwards.

namespace ctk = ChimeraTK;
using testing::ModuleApp;
using testing::ModuleConfig;

namespace {

  ModuleConfig valid(const std::string& name)
  {
    return {name, 4, 90., 1., false};
  }

  // A correct module named "rp" still runs: nothing of a failed construction is left registered.
  void checkGoodModuleRuns(ModuleApp& app)
  {
    app.add(valid("rp"));
    ctk::TestFacility test{app};
    test.setScalarDefault<double>("/rp/scale", 2.);
    test.runApplication();
    BOOST_TEST(test.readScalar<double>("/rp/scale/total") == 2.);
    BOOST_TEST(test.readArray<float>("/rp/cosineTable")[0] == 2.f);
  }

  bool underMemoryTool()
  {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(RUNNING_ON_VALGRIND)
    return RUNNING_ON_VALGRIND;
#else
    return false;
#endif
  }

  // Sanitizers and valgrind reserve address space of their own and report a failed allocation as an error instead of
  // throwing, so an address-space limit cannot be used under them.
  boost::test_tools::assertion_result withoutMemoryTool(boost::unit_test::test_unit_id)
  {
    boost::test_tools::assertion_result result(!underMemoryTool());
    result.message() << "skipped under a sanitizer or valgrind";
    return result;
  }

  /** Limits the process's address space to what it uses now plus a headroom while it exists, so that a huge
   *  allocation fails at once instead of being backed by memory. */
  class AddressSpaceLimit {
   public:
    explicit AddressSpaceLimit(rlim_t headroom)
    {
      BOOST_REQUIRE(getrlimit(RLIMIT_AS, &_saved) == 0);
      std::ifstream statm("/proc/self/statm");
      rlim_t pages = 0;
      BOOST_REQUIRE(statm >> pages);
      rlimit lowered = _saved;
      lowered.rlim_cur = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom;
      BOOST_REQUIRE(lowered.rlim_cur < _saved.rlim_max);
      BOOST_REQUIRE(setrlimit(RLIMIT_AS, &lowered) == 0);
    }
    ~AddressSpaceLimit() { setrlimit(RLIMIT_AS, &_saved); }
    AddressSpaceLimit(const AddressSpaceLimit&) = delete;
    AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

   private:
    rlimit _saved{};
  };

} // namespace

BOOST_AUTO_TEST_SUITE(badConfiguration)

BOOST_AUTO_TEST_CASE(trailingSlashInModuleNameThrowsAtConstruction)
{
  // The framework rejects module names that end in "/" (except "/" itself, the root) or hold "//" at construction.
  for(const std::string name : {"rp/", "grp/rp/", "grp//rp"}) {
    BOOST_TEST_CONTEXT("module name '" << name << "'")
    {
      ModuleApp app;
      BOOST_CHECK_THROW(app.add(valid(name)), ctk::logic_error);
      checkGoodModuleRuns(app);
    }
  }
}

BOOST_AUTO_TEST_CASE(twoModulesOfOneNameThrowAtInitialisation)
{
  ModuleApp app;
  app.add(valid("rp"));
  app.add(valid("rp"));
  BOOST_CHECK_THROW(ctk::TestFacility{app}, ctk::logic_error); // two feeders of "/rp/sineTable"
}

BOOST_AUTO_TEST_CASE(hugeTableLengthThrowsTheAllocationFailure, *boost::unit_test::precondition(withoutMemoryTool))
{
  bool allocationFailed = false;
  try {
    // 16 GiB per table; the framework may allocate at construction, at initialisation or at the start.
    AddressSpaceLimit limit(rlim_t{2} << 30);
    ModuleApp app;
    app.add({"rp", std::numeric_limits<unsigned int>::max(), 1., 1., false});
    ctk::TestFacility test{app};
    test.runApplication();
  } catch(const std::bad_alloc&) {
    allocationFailed = true;
  } catch(const std::length_error&) {
    allocationFailed = true;
  }
  BOOST_TEST(allocationFailed);

  ModuleApp app;
  checkGoodModuleRuns(app);
}

BOOST_AUTO_TEST_SUITE_END()
