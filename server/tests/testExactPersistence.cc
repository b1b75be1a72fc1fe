// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testExactPersistence

#include "ExactPersistentDataStorage.h"
#include "ServerTestSupport.h"

#include <boost/make_shared.hpp>
#include <boost/test/unit_test.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace {

  // Identifies the file behind a name. A new file that takes over the name has another inode even
  // when its content is the same, so this shows a replacement that comparing the text would miss.
  ino_t inode(const std::string& fileName)
  {
    // The keyword struct is needed, as the function stat hides the type of the same name.
    struct stat status {};
    BOOST_REQUIRE(::stat(fileName.c_str(), &status) == 0);
    return status.st_ino;
  }

  // The framework's storage writes its rounded values into the working directory when it is destroyed, so no
  // storage of these tests is ever destroyed, as in the server.
  template <typename Storage>
  boost::shared_ptr<Storage> keep(boost::shared_ptr<Storage> storage)
  {
    // The vector is allocated and never deleted, so its shared pointers hold the storages until
    // the process ends and no destructor runs at exit. It holds them by the framework's base type,
    // which lets both kinds of storage share one list.
    static auto* const kept = new std::vector<boost::shared_ptr<ChimeraTK::PersistentDataStorage>>;
    kept->push_back(storage);
    return storage;
  }

} // namespace

// The fixture is constructed anew for each test case, so each starts in an empty directory and
// finds no app.persist of another case, although they all use the same application name.
BOOST_FIXTURE_TEST_SUITE(exactPersistence, testing::WorkingDirectory)

BOOST_AUTO_TEST_CASE(theFrameworksReaderGetsEveryValueBackExactly)
{
  // Values that a rounded decimal text would change: 1/3 has no finite decimal form, 5e-324 is the
  // smallest positive double, and -0. has a sign that is easily lost.
  const std::vector<double> doubles{
      1. / 3, 1e-7, 12.3456789012345, -0., 1e300, 5e-324, std::numeric_limits<double>::max()};
  const std::vector<float> floats{1.f / 3, 1e-45f};
  // The smallest 32-bit integer is written as a difference because 2147483648 alone does not fit
  // an int.
  const std::vector<std::int32_t> integers{-2147483647 - 1, 7};
  // Quotes, ampersands and angle brackets need escaping in XML. A parser also turns a raw tab or
  // line break in an attribute into a space, so these must be written as character references to
  // come back.
  const std::vector<std::string> texts{"a \"quoted\" & <tagged> text", "grün", "a\ttab and\nlines\r\n"};

  auto written = keep(boost::make_shared<tessavo::ExactPersistentDataStorage>("app"));
  written->updateValue(written->registerVariable<double>("/doubles", doubles.size()), doubles);
  written->updateValue(written->registerVariable<float>("/floats", floats.size()), floats);
  written->updateValue(written->registerVariable<std::int32_t>("/integers", integers.size()), integers);
  written->updateValue(written->registerVariable<std::string>("/texts", texts.size()), texts);
  written->write();

  // The framework's own class reads the file, not the class that wrote it. It is created after
  // write(), so that the file is there.
  auto read = keep(boost::make_shared<ChimeraTK::PersistentDataStorage>("app", std::numeric_limits<unsigned>::max()));
  const auto readDoubles = read->retrieveValue<double>(read->registerVariable<double>("/doubles", doubles.size()));
  // The size must be right before the loop indexes both vectors.
  BOOST_REQUIRE_EQUAL(readDoubles.size(), doubles.size());
  for(size_t i = 0; i < doubles.size(); ++i) {
    BOOST_TEST_CONTEXT("element " << i)
    {
      // The bytes are compared because == takes -0. and 0. for equal.
      BOOST_TEST(std::memcmp(&readDoubles[i], &doubles[i], sizeof(double)) == 0);
    }
  }
  BOOST_TEST(read->retrieveValue<float>(read->registerVariable<float>("/floats", 2)) == floats);
  BOOST_TEST(read->retrieveValue<std::int32_t>(read->registerVariable<std::int32_t>("/integers", 2)) == integers);
  BOOST_TEST(read->retrieveValue<std::string>(read->registerVariable<std::string>("/texts", texts.size())) == texts);
}

BOOST_AUTO_TEST_CASE(writesOnlyChangesAndOnlyWhatTheApplicationHas)
{
  auto first = keep(boost::make_shared<tessavo::ExactPersistentDataStorage>("app"));
  const auto kept = first->registerVariable<double>("/kept", 1);
  first->updateValue(kept, std::vector<double>{2.5});
  first->updateValue(first->registerVariable<double>("/gone", 1), std::vector<double>{4.});
  first->write();
  // Taken after the first write, as there is no file before it.
  const ino_t before = inode("app.persist");
  first->write();
  BOOST_TEST(inode("app.persist") == before); // unchanged values: the file is not replaced

  // A later start whose application has only one of the two variables keeps that one.
  auto second = keep(boost::make_shared<tessavo::ExactPersistentDataStorage>("app"));
  // Only this variable is registered, which is what makes /gone unknown to the second storage.
  const auto again = second->registerVariable<double>("/kept", 1);
  BOOST_TEST(second->retrieveValue<double>(again) == std::vector<double>{2.5});
  second->updateValue(again, std::vector<double>{-1.});
  second->write();
  const std::string text = testing::readFile("app.persist");
  BOOST_TEST(text.find("/gone") == std::string::npos);
  BOOST_TEST(text.find("v=\"-1\"") != std::string::npos);
  BOOST_TEST(!std::filesystem::exists("app.persist.new"));
}

BOOST_AUTO_TEST_CASE(aValueThatIsNotFiniteLeavesTheOneBeforeIt)
{
  // An angle that is not finite is not used, and not written back: the file keeps the one in force.
  auto storage = keep(boost::make_shared<tessavo::ExactPersistentDataStorage>("app"));
  // Two elements, so that each round can refuse one and change the other.
  const auto angle = storage->registerVariable<double>("/angle", 2);
  storage->updateValue(angle, std::vector<double>{10., -20.});
  storage->write();
  for(const double refused : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()}) {
    BOOST_TEST_CONTEXT(refused)
    {
      // The refused element must stay 10 while its neighbour becomes -30, so the decision is made
      // for each element and not for the whole array.
      storage->updateValue(angle, std::vector<double>{refused, -30.});
      storage->write();
      auto read =
          keep(boost::make_shared<ChimeraTK::PersistentDataStorage>("app", std::numeric_limits<unsigned>::max()));
      BOOST_TEST(read->retrieveValue<double>(read->registerVariable<double>("/angle", 2)) ==
                 (std::vector<double>{10., -30.}));
    }
  }
}

BOOST_AUTO_TEST_CASE(initialValuesWhereTheFileHasNone)
{
  auto first = keep(boost::make_shared<tessavo::ExactPersistentDataStorage>("app"));
  first->updateValue(first->registerVariable<double>("/set", 1), std::vector<double>{-1.5});
  first->write();

  // One name for each case: /set is also in the file, where -1.5 wins over 2; /new is only here,
  // so its initial value is used; /unused is never registered.
  const std::map<std::string, double> initial{{"/set", 2.}, {"/new", 1e-7}, {"/unused", 3.}};
  auto second = keep(boost::make_shared<tessavo::ExactPersistentDataStorage>("app", initial));
  BOOST_TEST(second->retrieveValue<double>(second->registerVariable<double>("/set", 1)) == std::vector<double>{-1.5});
  BOOST_TEST(second->retrieveValue<double>(second->registerVariable<double>("/new", 1)) == std::vector<double>{1e-7});
  second->write();
  // A value the application never asked for is not written: it stays a setting of the configuration only.
  const std::string text = testing::readFile("app.persist");
  // No updateValue was called for /new, so its initial value alone is enough to have it written.
  BOOST_TEST(text.find("/new") != std::string::npos);
  BOOST_TEST(text.find("/unused") == std::string::npos);
}

BOOST_AUTO_TEST_SUITE_END()
