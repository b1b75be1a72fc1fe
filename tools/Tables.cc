// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "Tables.h"

#include "llrf/RotationParameter.h"

#include <ChimeraTK/ApplicationCore/ApplicationCore.h>
#include <ChimeraTK/ApplicationCore/TestFacility.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <memory>
#include <system_error>

namespace tessavo {

  namespace {

    namespace ctk = ChimeraTK;

    const std::string commonScalePath = "/Configuration/CommonCalibration/scale";
    const std::string commonAnglePath = "/Configuration/CommonCalibration/angle";

    struct PlanningApp : ctk::Application {
      explicit PlanningApp(const TablesRequest& r) : Application("tessavo")
      {
        for(unsigned int i = 1; i <= r.instances; ++i) {
          names.push_back("rotation" + std::to_string(i));
          modules.push_back(std::make_unique<llrf::RotationParameter>(
              this, names.back(), "", r.tableLength, r.phaseStep, r.sineFactor, r.useCommonCalibration()));
        }
      }
      ~PlanningApp() override { shutdown(); }

      std::vector<std::string> names;
      std::vector<std::unique_ptr<llrf::RotationParameter>> modules;
    };

    /**
     * While it exists, whatever is written to standard output goes to standard error. The framework prints notices
     * there ("Could not load configuration tessavo-config.xml, ..." when the application is constructed), and the
     * tool's standard output holds only its answer. File descriptors are redirected, not stream buffers, so that
     * framework threads never see a stream change under them.
     */
    class StandardOutputToStandardError {
     public:
      StandardOutputToStandardError() : _saved(::dup(STDOUT_FILENO))
      {
        flush();
        if(_saved < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
          const int error = errno;
          if(_saved >= 0)
            ::close(_saved);
          throw std::system_error(error, std::generic_category(), "cannot redirect standard output");
        }
      }
      ~StandardOutputToStandardError()
      {
        flush();
        ::dup2(_saved, STDOUT_FILENO);
        ::close(_saved);
      }
      StandardOutputToStandardError(const StandardOutputToStandardError&) = delete;
      StandardOutputToStandardError& operator=(const StandardOutputToStandardError&) = delete;

     private:
      static void flush()
      {
        std::cout.flush();
        std::fflush(stdout);
      }
      const int _saved;
    };

    double perInstance(const std::vector<double>& values, size_t index)
    {
      return values.size() == 1 ? values.front() : values.at(index);
    }

  } // namespace

  std::vector<InstanceTables> runTables(const TablesRequest& r)
  {
    const StandardOutputToStandardError frameworkNotices; // outlives the application
    PlanningApp app(r);
    ctk::TestFacility test{app};

    std::vector<InstanceTables> result;
    for(size_t i = 0; i < app.names.size(); ++i) {
      const std::string path = "/" + app.names[i];
      const double scale = perInstance(r.scales, i);
      const double angle = perInstance(r.angles, i);
      test.setScalarDefault<double>(path + "/scale", scale);
      test.setScalarDefault<double>(path + "/angle", angle);
      InstanceTables& instance = result.emplace_back();
      instance.name = app.names[i];
      instance.scale = scale;
      instance.angle = angle;
    }
    if(r.useCommonCalibration()) {
      test.setScalarDefault<double>(commonScalePath, r.commonScale.value_or(1.0));
      test.setScalarDefault<double>(commonAnglePath, r.commonAngle.value_or(0.0));
    }
    test.runApplication();

    for(auto& instance : result) {
      const std::string path = "/" + instance.name;
      instance.scaleTotal = test.readScalar<double>(path + "/scale/total");
      instance.angleTotal = test.readScalar<double>(path + "/angle/total");
      instance.errorMessage = test.readScalar<std::string>(path + "/errorMessage");
      instance.cosineTable = test.readArray<float>(path + "/cosineTable");
      instance.sineTable = test.readArray<float>(path + "/sineTable");
    }
    return result;
  }

  void printTables(std::ostream& out, Format format, const TablesRequest& r, const std::vector<InstanceTables>& tables)
  {
    switch(format) {
    case Format::text: {
      if(r.useCommonCalibration()) {
        out << "common calibration: scale " << textNumber(r.commonScale.value_or(1.0)) << ", angle "
            << textNumber(r.commonAngle.value_or(0.0)) << " deg\n\n";
      }
      bool first = true;
      for(const auto& t : tables) {
        out << (first ? "" : "\n") << t.name << ": scale " << textNumber(t.scale) << ", angle " << textNumber(t.angle)
            << " deg -> scale/total " << textNumber(t.scaleTotal) << ", angle/total " << textNumber(t.angleTotal)
            << " deg\n";
        if(!t.errorMessage.empty()) {
          out << "errorMessage: " << t.errorMessage << '\n';
        }
        std::vector<std::vector<std::string>> rows{{"index", "cosineTable", "sineTable"}};
        for(size_t i = 0; i < t.cosineTable.size(); ++i) {
          rows.push_back({std::to_string(i), textNumber(t.cosineTable[i]), textNumber(t.sineTable[i])});
        }
        printColumns(out, rows);
        first = false;
      }
      break;
    }
    case Format::csv:
      out << "instance,index,cosineTable,sineTable,scale/total,angle/total,errorMessage\n";
      for(const auto& t : tables) {
        for(size_t i = 0; i < t.cosineTable.size(); ++i) {
          out << t.name << ',' << i << ',' << exactNumber(t.cosineTable[i]) << ',' << exactNumber(t.sineTable[i]) << ','
              << exactNumber(t.scaleTotal) << ',' << exactNumber(t.angleTotal) << ',' << csvField(t.errorMessage)
              << '\n';
        }
      }
      break;
    case Format::json: {
      auto array = [](const std::vector<float>& values) {
        std::string text = "[";
        for(size_t i = 0; i < values.size(); ++i) {
          text += (i == 0 ? "" : ", ") + jsonNumber(values[i]);
        }
        return text + "]";
      };
      out << "{\n  \"commonCalibration\": ";
      if(r.useCommonCalibration()) {
        out << "{\"scale\": " << jsonNumber(r.commonScale.value_or(1.0))
            << ", \"angle\": " << jsonNumber(r.commonAngle.value_or(0.0)) << "}";
      } else {
        out << "null";
      }
      out << ",\n  \"instances\": [";
      for(size_t i = 0; i < tables.size(); ++i) {
        const auto& t = tables[i];
        out << (i == 0 ? "\n" : ",\n") << "    {\"name\": " << jsonString(t.name)
            << ", \"scale\": " << jsonNumber(t.scale) << ", \"angle\": " << jsonNumber(t.angle)
            << ", \"scale/total\": " << jsonNumber(t.scaleTotal) << ", \"angle/total\": " << jsonNumber(t.angleTotal)
            << ", \"errorMessage\": " << jsonString(t.errorMessage)
            << ",\n     \"cosineTable\": " << array(t.cosineTable) << ",\n     \"sineTable\": " << array(t.sineTable)
            << "}";
      }
      out << "\n  ]\n}\n";
      break;
    }
    }
  }

} // namespace tessavo
