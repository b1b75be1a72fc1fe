// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testException
#include "llrf/Exception.h"

#include <ChimeraTK/ApplicationCore/ApplicationCore.h>

#include <boost/test/unit_test.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace {

  // Throws `error` and reports which of the probed handler types caught it, tried in the order given.
  template <typename Error>
  std::string caughtAs(const Error& error)
  {
    // Handlers are tried from top to bottom and the first match wins. The std::exception handler
    // has to stay last, as placed earlier it would catch the types derived from it and hide which
    // handler really fits.
    try {
      // The template keeps the static type of the argument, and throw copies by that type, so
      // nothing is sliced to a base class.
      throw error;
    } catch(const std::logic_error&) {
      return "std::logic_error";
    } catch(const std::runtime_error&) {
      return "std::runtime_error";
    } catch(const ChimeraTK::logic_error&) {
      return "ChimeraTK::logic_error";
    } catch(const ChimeraTK::runtime_error&) {
      return "ChimeraTK::runtime_error";
    } catch(const llrf::logic_error&) {
      return "llrf::logic_error";
    } catch(const llrf::runtime_error&) {
      return "llrf::runtime_error";
    } catch(const std::exception&) {
      return "std::exception";
    }
  }

} // namespace

BOOST_AUTO_TEST_CASE(whatReturnsTheMessageUnchanged)
{
  // The empty text, the outer whitespace and the format characters would reveal any trimming or
  // formatting of the message.
  for(const std::string message :
      {"", "MultiFlattop parameters out of range: 'radius' must be larger than 0", " padded \n", "%s {} \\"}) {
    BOOST_TEST_CONTEXT("message '" << message << "'")
    {
      // The temporary exception lives until the end of the full expression, so what() is still
      // valid while the string is copied from it.
      BOOST_TEST(std::string(llrf::logic_error(message).what()) == message);
      BOOST_TEST(std::string(llrf::runtime_error(message).what()) == message);
    }
  }
}

BOOST_AUTO_TEST_CASE(eachTypeIsCaughtOnlyAsItselfOrStdException)
{
  // Neither type is a standard or ChimeraTK exception, and neither is the other.
  BOOST_TEST(caughtAs(llrf::logic_error("x")) == "llrf::logic_error");
  BOOST_TEST(caughtAs(llrf::runtime_error("x")) == "llrf::runtime_error");

  try {
    throw llrf::logic_error("logic");
  } catch(const std::exception& e) {
    BOOST_TEST(std::string(e.what()) == "logic");
  }
  try {
    throw llrf::runtime_error("runtime");
  } catch(const std::exception& e) {
    BOOST_TEST(std::string(e.what()) == "runtime");
  }
}

BOOST_AUTO_TEST_CASE(aCopyOutlivesTheCaughtObject)
{
  // Optional, so that the copy can be made inside the handler and still be read after the thrown
  // object is gone.
  std::optional<llrf::logic_error> logicCopy;
  std::optional<llrf::runtime_error> runtimeCopy;
  try {
    // A hundred characters exceed the usual small-string buffer, so the text sits on the heap and
    // a copy that merely kept a pointer to it would dangle.
    throw llrf::logic_error(std::string(100, 'l'));
  } catch(const llrf::logic_error& e) {
    logicCopy.emplace(e);
  }
  try {
    throw llrf::runtime_error(std::string(100, 'r'));
  } catch(const llrf::runtime_error& e) {
    runtimeCopy.emplace(e);
  }
  BOOST_TEST(logicCopy->what() == std::string(100, 'l'));
  BOOST_TEST(runtimeCopy->what() == std::string(100, 'r'));
}
