// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "Tables.h"

#include "llrf/RotationParameter.h"

#include <ChimeraTK/ApplicationCore/ApplicationCore.h>
#include <ChimeraTK/ApplicationCore/TestFacility.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace tessavo {

  namespace {

    namespace ctk = ChimeraTK;

    // Runs rotation modules in an ApplicationCore application under its test facility and prints
    // the tables they compute. Standard output is first sent to standard error, then the
    // application is built in an empty directory with its output captured; inputs are set as
    // defaults, the application is started and the results are read into plain structures for
    // printing. The guard types change state of the whole process, namely its standard output and
    // working directory. They must therefore be nested and end in reverse order.
    const std::string commonScalePath = "/Configuration/CommonCalibration/scale";
    const std::string commonAnglePath = "/Configuration/CommonCalibration/angle";

    // Entry i of names is the name of module i, and runTables() builds its variable paths from
    // these names.
    struct PlanningApp : ctk::Application {
      explicit PlanningApp(const TablesRequest& r) : Application("tessavo")
      {
        for(unsigned int i = 1; i <= r.instances; ++i) {
          names.push_back("rotation" + std::to_string(i));
          modules.push_back(std::make_unique<llrf::RotationParameter>(
              this, names.back(), "", r.tableLength, r.phaseStep, r.sineFactor, r.useCommonCalibration()));
        }
      }
      // Must happen here, while the modules still exist: members are destroyed after this body,
      // and a module thread still running would then use a destroyed object.
      ~PlanningApp() override { shutdown(); }

      std::vector<std::string> names;
      std::vector<std::unique_ptr<llrf::RotationParameter>> modules;
    };

    /**
     * While it exists, whatever is written to standard output goes to the file descriptor `to`. File descriptors are
     * redirected, not stream buffers, so that framework threads never see a stream change under them.
     */
    class StandardOutputTo {
     public:
      explicit StandardOutputTo(int to) : _saved(::dup(STDOUT_FILENO))
      {
        // Text buffered so far belongs to the old target and has to leave before the descriptor
        // changes.
        flush();
        if(_saved < 0 || ::dup2(to, STDOUT_FILENO) < 0) {
          // Saved at once, because close() may overwrite errno. The destructor does not run when a
          // constructor throws, so the duplicate is closed by hand.
          const int error = errno;
          if(_saved >= 0)
            ::close(_saved);
          throw std::system_error(error, std::generic_category(), "cannot redirect standard output");
        }
      }
      ~StandardOutputTo()
      {
        // Sends what is still buffered to the temporary target; after the dup2 it would come out
        // on the real standard output.
        flush();
        ::dup2(_saved, STDOUT_FILENO);
        ::close(_saved);
      }
      StandardOutputTo(const StandardOutputTo&) = delete;
      StandardOutputTo& operator=(const StandardOutputTo&) = delete;

     private:
      static void flush()
      {
        // C++ streams and C stdio can hold separate buffers for the same descriptor, so both are
        // emptied.
        std::cout.flush();
        std::fflush(stdout);
      }
      const int _saved;
    };

    /**
     * While it exists, the process works in a new, empty directory of its own, which is removed afterwards. The
     * framework's application reads "<name>-config.xml" from the working directory when it is constructed, and the
     * tool's answers must not depend on a file that happens to lie where it is started.
     */
    class EmptyWorkingDirectory {
     public:
      // Keeps the starting directory as a descriptor, which leads back even if the directory is
      // renamed meanwhile. O_PATH needs no read permission on it.
      EmptyWorkingDirectory()
          : _home(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)),
            _path((std::filesystem::temp_directory_path() / "tessavo-XXXXXX").string())
      {
        if(_home < 0)
          throw std::system_error(errno, std::generic_category(), "cannot open the working directory");
        // mkdtemp() replaces the X characters inside _path, so from here on _path names the
        // directory that was really created.
        if(::mkdtemp(_path.data()) == nullptr || ::chdir(_path.c_str()) != 0) {
          const int error = errno;
          ::rmdir(_path.c_str());
          ::close(_home);
          throw std::system_error(error, std::generic_category(), "cannot work in a directory of its own");
        }
      }
      ~EmptyWorkingDirectory()
      {
        // Leaves the directory before it is removed. rmdir() takes away only an empty one.
        if(::fchdir(_home) != 0) {
          std::perror("tessavo: cannot return to the working directory");
          std::abort(); // relative paths of the command line would name other files from here on
        }
        ::close(_home);
        ::rmdir(_path.c_str());
      }
      EmptyWorkingDirectory(const EmptyWorkingDirectory&) = delete;
      EmptyWorkingDirectory& operator=(const EmptyWorkingDirectory&) = delete;

     private:
      const int _home;
      std::string _path;
    };

    struct CloseFile {
      // unique_ptr calls its deleter only for a pointer that is not null, so no check is needed
      // before fclose().
      void operator()(std::FILE* file) const { std::fclose(file); }
    };

    // A file from std::tmpfile() disappears when it is closed, so the owner has no name to clean
    // up.
    std::unique_ptr<std::FILE, CloseFile> temporaryFile()
    {
      std::unique_ptr<std::FILE, CloseFile> file(std::tmpfile());
      if(!file)
        throw std::system_error(errno, std::generic_category(), "cannot create a temporary file");
      return file;
    }

    /**
     * While it exists, standard output goes to a temporary file; at its end, what was written there goes to standard
     * error, without the one notice given.
     */
    class StandardOutputWithoutNotice {
     public:
      explicit StandardOutputWithoutNotice(std::string notice)
          : _notice(std::move(notice)), _file(temporaryFile()), _redirect(std::in_place, ::fileno(_file.get()))
      {
      }
      ~StandardOutputWithoutNotice()
      {
        // Ends the redirection first: this flushes the last output into the file and restores the
        // descriptor, so that the loop below reads everything and no new text arrives.
        _redirect.reset();
        std::string text;
        std::rewind(_file.get());
        // An int can tell EOF from a byte of value 0xFF, which a char could not.
        for(int c; (c = std::fgetc(_file.get())) != EOF;) {
          text += static_cast<char>(c);
        }
        // Removes the first occurrence only. If the framework words its notice differently, the
        // text is passed on whole.
        if(const auto at = text.find(_notice); at != std::string::npos) {
          text.erase(at, _notice.size());
        }
        std::cerr << text << std::flush;
      }
      StandardOutputWithoutNotice(const StandardOutputWithoutNotice&) = delete;
      StandardOutputWithoutNotice& operator=(const StandardOutputWithoutNotice&) = delete;

     private:
      const std::string _notice;
      const std::unique_ptr<std::FILE, CloseFile> _file;
      // Declared after _file, whose descriptor it needs at construction. It is optional so that
      // the destructor can end it before reading the file.
      std::optional<StandardOutputTo> _redirect;
    };

    /**
     * The application, constructed where no configuration file can be found. The framework's notice that it found
     * none concerns a configuration the tool never asked for and is dropped; anything else it prints meanwhile goes to
     * standard error.
     */
    std::unique_ptr<PlanningApp> makeApplication(const TablesRequest& r)
    {
      const StandardOutputWithoutNotice output(
          "Could not load configuration tessavo-config.xml, assuming no configuration wanted.\n");
      // Destroyed before output, so the process is back in its starting directory when the
      // captured text is forwarded.
      const EmptyWorkingDirectory nowhere;
      return std::make_unique<PlanningApp>(r);
    }

    // A single value serves all instances. Otherwise the list needs one entry per instance: an
    // index past its end, or an empty list, throws std::out_of_range.
    double perInstance(const std::vector<double>& values, size_t index)
    {
      return values.size() == 1 ? values.front() : values.at(index);
    }

  } // namespace

  std::vector<InstanceTables> runTables(const TablesRequest& r)
  {
    // Outlives the application, so that the tool's standard output holds only its answer.
    const StandardOutputTo frameworkNotices{STDERR_FILENO};
    const auto app = makeApplication(r);
    // Declared after the application it refers to, and so destroyed before it.
    ctk::TestFacility test{*app};

    std::vector<InstanceTables> result;
    for(size_t i = 0; i < app->names.size(); ++i) {
      const std::string path = "/" + app->names[i];
      const double scale = perInstance(r.scales, i);
      const double angle = perInstance(r.angles, i);
      // Defaults have to be set before runApplication(), which hands them to the modules as
      // initial values.
      test.setScalarDefault<double>(path + "/scale", scale);
      test.setScalarDefault<double>(path + "/angle", angle);
      // The reference is used only within this pass; the next emplace_back() may move the
      // elements.
      InstanceTables& instance = result.emplace_back();
      instance.name = app->names[i];
      instance.scale = scale;
      instance.angle = angle;
    }
    if(r.useCommonCalibration()) {
      // A missing common scale counts as 1 and a missing angle as 0. printTables() uses the same
      // fallbacks, so it reports the values that were applied.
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
        // The cosine table sets the number of rows and also indexes the sine table, which must not
        // be shorter; the CSV branch relies on this too.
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
      // The totals and the message are repeated on every row, so each row stands alone. An
      // instance with empty tables gets no row. Names from runTables() are "rotation" and a number
      // and need no quoting.
      for(const auto& t : tables) {
        for(size_t i = 0; i < t.cosineTable.size(); ++i) {
          out << t.name << ',' << i << ',' << exactNumber(t.cosineTable[i]) << ',' << exactNumber(t.sineTable[i]) << ','
              << exactNumber(t.scaleTotal) << ',' << exactNumber(t.angleTotal) << ',' << csvField(t.errorMessage)
              << '\n';
        }
      }
      break;
    case Format::json: {
      // A value that is not finite becomes null instead of being left out, so positions still
      // match the element index.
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
        // The separator comes before each entry but the first, so no comma trails and an empty
        // list is still valid JSON.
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
