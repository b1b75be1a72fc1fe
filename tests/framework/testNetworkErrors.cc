// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testNetworkErrors
#include "Modules.h"

#include <ChimeraTK/ApplicationCore/ApplicationCore.h>
#include <ChimeraTK/ApplicationCore/TestFacility.h>

#include <boost/test/unit_test.hpp>

#include <string>

// Wiring mistakes are logic_errors: names at construction, networks at initialisation (TestFacility constructor).

namespace ctk = ChimeraTK;
using testing::Copier;

namespace {

  /** Writes one scalar output, under a name chosen by the test, at start and on every trigger. */
  struct Writer : ctk::ApplicationModule {
    Writer(ctk::ModuleGroup* owner, const std::string& name, const std::string& outputName)
        : ApplicationModule(owner, name, ""), out(this, outputName, "", "")
    {
    }
    ctk::ScalarPushInput<int> trigger{this, "trigger", "", ""};
    ctk::ScalarOutput<int> out;
    void mainLoop() override
    {
      auto group = readAnyGroup();
      while(true) {
        out.write();
        group.readAny();
      }
    }
  };

  struct WriterApp : ctk::Application {
    WriterApp(const std::string& moduleName, const std::string& outputName)
        : Application("networkTest"), writer(this, moduleName, outputName)
    {
    }
    ~WriterApp() override { shutdown(); }
    Writer writer;
  };

  /** Publishes an array of a length chosen by the test. */
  struct ArrayWriter : ctk::ApplicationModule {
    ArrayWriter(ctk::ModuleGroup* owner, size_t length)
        : ApplicationModule(owner, "arrays", ""), table(this, "table", "", length, "")
    {
    }
    ctk::ScalarPushInput<int> trigger{this, "trigger", "", ""};
    ctk::ArrayOutput<float> table;
    void mainLoop() override
    {
      auto group = readAnyGroup();
      while(true) {
        table.write();
        group.readAny();
      }
    }
  };

  struct ArrayApp : ctk::Application {
    explicit ArrayApp(size_t length) : Application("networkTest"), writer(this, length) {}
    ~ArrayApp() override { shutdown(); }
    ArrayWriter writer;
  };

  /** Two writers of one path, or a writer feeding an input of another value type. */
  struct TwoModuleApp : ctk::Application {
    TwoModuleApp(const std::string& first, const std::string& second)
        : Application("networkTest"), a(this, "a", first), b(this, "b", second)
    {
    }
    ~TwoModuleApp() override { shutdown(); }
    Writer a;
    Writer b;
  };

  struct DoubleReader : ctk::ApplicationModule {
    DoubleReader(ctk::ModuleGroup* owner, const std::string& inputName)
        : ApplicationModule(owner, "reader", ""), in(this, inputName, "", "")
    {
    }
    ctk::ScalarPushInput<double> in;
    void mainLoop() override
    {
      auto group = readAnyGroup();
      while(true)
        group.readAny();
    }
  };

  struct TypeMismatchApp : ctk::Application {
    TypeMismatchApp() : Application("networkTest"), writer(this, "writer", "/shared/x"), reader(this, "/shared/x") {}
    ~TypeMismatchApp() override { shutdown(); }
    Writer writer;
    DoubleReader reader;
  };

  /** A module whose output is its own input. */
  struct LoopApp : ctk::Application {
    LoopApp() : Application("networkTest"), copier(this, "loop", "", "value", "value") {}
    ~LoopApp() override { shutdown(); }
    Copier copier;
  };

} // namespace

BOOST_AUTO_TEST_CASE(illegalNamesAreRejectedAtConstruction)
{
  const struct {
    const char* module;
    const char* output;
  } cases[] = {
      {"writer", "out/"},     // trailing slash of a variable
      {"writer", "dir//out"}, // consecutive slashes
      {"writer", "bad name"}, // blank
      {"writer", "bad-name"}, // other character
      {"writer/", "out"},     // trailing slash of a module
      {"a//writer", "out"},   // consecutive slashes in a module name
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT("module '" << c.module << "', output '" << c.output << "'")
    {
      BOOST_CHECK_THROW(WriterApp(c.module, c.output), ctk::logic_error);
    }
  }
  // The same tree with legal names builds, initialises and runs. A module named "/" is the root.
  for(const auto& [module, path] : {std::pair{"writer", "/writer/dir/out"}, {"/", "/dir/out"}}) {
    BOOST_TEST_CONTEXT("module '" << module << "'")
    {
      WriterApp app(module, "dir/out");
      ctk::TestFacility test{app};
      test.runApplication();
      BOOST_TEST(test.readScalar<int>(path) == 0);
    }
  }
}

BOOST_AUTO_TEST_CASE(applicationNameAndInstanceRules)
{
  struct Named : ctk::Application {
    explicit Named(const std::string& name) : Application(name) {}
    ~Named() override { shutdown(); }
  };
  BOOST_CHECK_THROW(Named(""), ctk::logic_error);
  BOOST_CHECK_THROW(Named("my-app"), ctk::logic_error);
  Named first("first_1");
  BOOST_CHECK_THROW(Named("second"), ctk::logic_error);
}

BOOST_AUTO_TEST_CASE(illegalNetworksAreRejectedAtInitialisation)
{
  {
    TwoModuleApp app("/shared/x", "/shared/x");
    BOOST_CHECK_THROW(ctk::TestFacility{app}, ctk::logic_error);
  }
  {
    TypeMismatchApp app;
    BOOST_CHECK_THROW(ctk::TestFacility{app}, ctk::logic_error);
  }
  {
    LoopApp app;
    BOOST_CHECK_THROW(ctk::TestFacility{app}, ctk::logic_error);
  }
  {
    // Different paths of the same name are separate networks.
    TwoModuleApp app("x", "x");
    BOOST_CHECK_NO_THROW(ctk::TestFacility{app});
  }
}

BOOST_AUTO_TEST_CASE(zeroLengthArrayIsRejectedAtInitialisation)
{
  {
    ArrayApp app(0);
    BOOST_CHECK_EXCEPTION(ctk::TestFacility{app}, ctk::logic_error, [](const ctk::logic_error& e) {
      return std::string(e.what()).starts_with("Cannot determine length of network");
    });
  }
  ArrayApp app(1);
  ctk::TestFacility test{app};
  test.runApplication();
  BOOST_TEST(test.getArray<float>("/arrays/table").getNElements() == 1U);
}
