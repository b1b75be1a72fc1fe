// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testServerDevice
// The dummies' headers make GCC see a variable that may be used uninitialised in cppext's future_queue in optimised
// builds, although it is a system header; the warning points into that header, which the first include brings in.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "ServerTestSupport.h"
#include "TessavoServer.h"

#include "RotationTables.h"

#include <ChimeraTK/ApplicationCore/TestFacility.h>
#include <ChimeraTK/BackendFactory.h>
#include <ChimeraTK/DummyRegisterAccessor.h>
#include <ChimeraTK/ExceptionDummyBackend.h>
#pragma GCC diagnostic pop

#include <boost/test/unit_test.hpp>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

// The server writes the tables of cavity1 to a board through a logical name map, and keeps running while the board
// fails: the operator's inputs go on to the control system at once, and to the board when it works again.
//
// In testable mode, stepApplication() also waits until the device manager has brought a failed device back, so while
// the board fails the tests step with stepApplication(false). The device manager waits half a second before each
// attempt to open or recover the device.

namespace ctk = ChimeraTK;
using testing::Tables;

namespace {

  constexpr unsigned int tableLength = 16;
  constexpr double phaseStep = 22.5;
  constexpr double sineFactor = -1.;

  const std::string status = "/Devices/board/status";
  const std::string statusMessage = "/Devices/board/status_message";
  constexpr std::int32_t ok = 0;    // StatusOutput::Status::OK
  constexpr std::int32_t fault = 1; // StatusOutput::Status::FAULT

  Tables expected(double scale, double angle)
  {
    return testing::expectedTables(tableLength, phaseStep, sineFactor, scale, angle);
  }

  /** The server with the rotation cavity1 and the board, in the working directory it writes the files to. */
  struct Server {
    testing::WorkingDirectory dir;
    tessavo::TessavoServer app{writeFiles(dir)};
    ctk::TestFacility test{app};
    boost::shared_ptr<ctk::ExceptionDummy> board{boost::dynamic_pointer_cast<ctk::ExceptionDummy>(
        ctk::BackendFactory::getInstance().createBackend(testing::rawBoard))};

    static std::string writeFiles(const testing::WorkingDirectory& d)
    {
      d.write("devices.dmap", testing::boardDmap);
      d.write("tessavoServer-config.xml", R"(<configuration>
  <module name="Rotations">
    <module name="cavity1">
      <variable name="tableLength" type="uint32" value="16"/>
      <variable name="phaseStep" type="double" value="22.5"/>
      <variable name="sineFactor" type="double" value="-1"/>
      <variable name="useCommonCalibration" type="boolean" value="false"/>
    </module>
  </module>
  <module name="Device">
    <variable name="dmapFile" type="string" value="devices.dmap"/>
    <variable name="alias" type="string" value="board"/>
  </module>
</configuration>
)");
      return "tessavoServer";
    }

    /** Starts with the given inputs; the board is open and holds their tables when this returns. */
    void start(double scale, double angle)
    {
      BOOST_REQUIRE(board);
      test.setScalarDefault<double>("/cavity1/scale", scale);
      test.setScalarDefault<double>("/cavity1/angle", angle);
      test.runApplication();
    }

    /** Writes an input and lets the application process it, without waiting for the board to recover. */
    void write(const std::string& input, double value)
    {
      test.writeScalar<double>("/cavity1/" + input, value);
      test.stepApplication(false);
    }

    /** The tables that the control system sees. */
    Tables published()
    {
      return {test.readArray<float>("/cavity1/sineTable"), test.readArray<float>("/cavity1/cosineTable")};
    }

    /** The tables in the board's memory, as DeviceAccess converts its fixed-point words; read without a transfer, so
     *  also while the board fails. */
    Tables onBoard()
    {
      ctk::DummyRegisterAccessor<double> sine(board.get(), "ROTATION", "CAVITY1_SINE");
      ctk::DummyRegisterAccessor<double> cosine(board.get(), "ROTATION", "CAVITY1_COSINE");
      const auto lock = sine.getBufferLock();
      Tables t;
      for(unsigned int i = 0; i < tableLength; ++i) {
        t.sine.push_back(static_cast<float>(double(sine[i])));
        t.cosine.push_back(static_cast<float>(double(cosine[i])));
      }
      return t;
    }
  };

  /** The board holds the table in its format: 16 fractional bits, each element rounded to the nearest step. */
  bool boardHolds(const std::vector<float>& board, const std::vector<float>& table)
  {
    if(board.size() != table.size()) {
      return false;
    }
    constexpr double step = 1. / 65536.;
    for(size_t i = 0; i < table.size(); ++i) {
      const double value = board[i];
      if(std::abs(value - double(table[i])) > step / 2 || std::fmod(value, step) != 0.) {
        return false;
      }
    }
    return true;
  }

  bool boardHolds(const Tables& board, const Tables& tables)
  {
    return boardHolds(board.sine, tables.sine) && boardHolds(board.cosine, tables.cosine);
  }

  bool same(const Tables& a, const Tables& b)
  {
    return testing::sameTable(a.sine, b.sine) && testing::sameTable(a.cosine, b.cosine);
  }

} // namespace

BOOST_AUTO_TEST_CASE(theBoardReceivesTheTables)
{
  Server server;
  server.start(1.5, 10.);
  BOOST_TEST(server.test.readScalar<std::int32_t>(status) == ok);
  BOOST_TEST(server.test.readScalar<std::string>(statusMessage) == "");
  BOOST_TEST(boardHolds(server.onBoard(), expected(1.5, 10.)));

  server.write("angle", 100.);
  BOOST_TEST(boardHolds(server.onBoard(), expected(1.5, 100.)));
  server.write("scale", 0.25);
  BOOST_TEST(boardHolds(server.onBoard(), expected(0.25, 100.)));
  BOOST_TEST(same(server.published(), expected(0.25, 100.)));
}

BOOST_AUTO_TEST_CASE(whileTheBoardFailsNothingBlocksAndItGetsTheLatestTablesBack)
{
  Server server;
  server.start(1.5, 10.);
  const Tables before = server.onBoard();
  BOOST_REQUIRE(boardHolds(before, expected(1.5, 10.)));

  server.board->throwExceptionWrite = true;
  const struct {
    std::string input;
    double value;
    double scale, angle; // the module's result
  } steps[] = {
      {"scale", 0.5, 0.5, 10.},   {"angle", 45., 0.5, 45.},
      {"scale", -1., 0.5, 45.}, // refused by the module as ever
      {"scale", 1.25, 1.25, 45.}, {"angle", -30., 1.25, -30.},
  };
  for(const auto& s : steps) {
    BOOST_TEST_CONTEXT(s.input << " " << s.value)
    {
      server.write(s.input, s.value);
      BOOST_TEST(server.test.readScalar<double>("/cavity1/scale/total") == s.scale);
      BOOST_TEST(server.test.readScalar<double>("/cavity1/angle/total") == s.angle);
      BOOST_TEST(same(server.published(), expected(s.scale, s.angle)));
      BOOST_TEST(server.test.readScalar<std::int32_t>(status) == fault);
      const auto message = server.test.readScalar<std::string>(statusMessage);
      BOOST_TEST(message.find("write throws by request") != std::string::npos, "message: " << message);
      BOOST_TEST(same(server.onBoard(), before));
    }
  }
  BOOST_TEST(server.test.readScalar<std::string>("/cavity1/errorMessage") == "Scaling must be a positive number.");

  server.board->throwExceptionWrite = false;
  server.test.stepApplication(); // until the device manager has recovered the board
  BOOST_TEST(server.test.readScalar<std::int32_t>(status) == ok);
  BOOST_TEST(server.test.readScalar<std::string>(statusMessage) == "");
  BOOST_TEST(boardHolds(server.onBoard(), expected(1.25, -30.)));

  // And the board follows the operator again.
  server.write("angle", 0.);
  BOOST_TEST(boardHolds(server.onBoard(), expected(1.25, 0.)));
}
