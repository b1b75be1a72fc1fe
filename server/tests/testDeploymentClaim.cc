// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testDeploymentClaim

#include "DeploymentClaim.h"
#include "ServerTestSupport.h"

#include "llrf/Exception.h"

#include <sys/wait.h>
#include <unistd.h>

#include <boost/test/unit_test.hpp>

#include <csignal>
#include <string>

BOOST_AUTO_TEST_CASE(oneServerPerDeploymentWhateverItsControlSystem)
{
  testing::WorkingDirectory dir;
  // Another process holds the directory, as a running server of any control system does.
  int ready[2];
  BOOST_REQUIRE(::pipe(ready) == 0);
  const pid_t holder = ::fork();
  BOOST_REQUIRE(holder >= 0);
  if(holder == 0) {
    char ok = '0';
    try {
      const tessavo::DeploymentClaim claim;
      ok = '1';
      [[maybe_unused]] const auto written = ::write(ready[1], &ok, 1);
      ::pause();
    } catch(...) {
      [[maybe_unused]] const auto written = ::write(ready[1], &ok, 1);
    }
    ::_exit(0);
  }
  char ok = '0';
  BOOST_REQUIRE(::read(ready[0], &ok, 1) == 1);
  BOOST_REQUIRE(ok == '1');

  // The refusal names the server that runs.
  const std::string refused = dir.path().string() + ": " + program_invocation_short_name + " (process " +
                              std::to_string(holder) +
                              ") serves this deployment already; a second server would write over its settings";
  try {
    const tessavo::DeploymentClaim second;
    BOOST_ERROR("a second claim while another server holds the directory");
  } catch(const llrf::runtime_error& e) {
    BOOST_TEST(e.what() == refused);
  }
  BOOST_TEST(::kill(holder, 0) == 0, "the first server is unharmed");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);

  // Released when its holder ends, however it ends; a directory's second claim in one process is refused too.
  const tessavo::DeploymentClaim claim;
  BOOST_CHECK_THROW(tessavo::DeploymentClaim{}, llrf::runtime_error);
}
