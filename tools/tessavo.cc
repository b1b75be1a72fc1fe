// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later

// tessavo: plans moves between multi-flattop setpoints and shows the tables of the rotation module, from the
// command line. Exit status: 0 on success, 1 when the library or the framework rejects the request, 2 on bad input.

#include "Deployment.h"
#include "Limits.h"
#include "Parse.h"
#include "Report.h"
#include "Svg.h"
#include "Tables.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

  using namespace tessavo;

  // --help and error reports show a hand-written synopsis: the generated one hides which options are required.
  class SynopsisFormatter : public CLI::Formatter {
   public:
    // The entry is keyed by the address of the app, so every (sub)command can have its own line.
    // Setting it again for the same app replaces the text.
    void setSynopsis(const CLI::App* app, std::string synopsis) { _synopses[app] = std::move(synopsis); }

    // CLI11 calls this when it builds a help page, and reportBadInput calls it directly, so both
    // show the same usage line. An app without a stored synopsis falls back to the generated line;
    // where a synopsis exists, the name argument is ignored because the stored text already holds
    // the full command.
    std::string make_usage(const CLI::App* app, std::string name) const override
    {
      const auto found = _synopses.find(app);
      return found == _synopses.end() ? CLI::Formatter::make_usage(app, std::move(name))
                                      : "Usage: " + found->second + "\n";
    }

   private:
    // The pointers serve only as lookup keys and own nothing. An app has to stay at the same
    // address between registration and lookup.
    std::map<const CLI::App*, std::string> _synopses;
  };

  // The values are converted by the option callbacks, which run only after these checks have passed.
  const CLI::Validator finiteNumber(
      [](std::string& text) { return parseNumber(text) ? std::string() : "'" + text + "' is not a finite number"; },
      "");
  // CLI11 takes an empty string from a validator as success and anything else as the error
  // message. A text such as "1.2" without a phase part has to end here, because addSetpoint
  // dereferences the parse result without testing it.
  const CLI::Validator setpointText(
      [](std::string& text) {
        return parseSetpoint(text) ? std::string()
                                   : "'" + text + "' is not a setpoint; write AMPLITUDE@PHASE, for example 1.2@-30";
      },
      "");

  // Binds an option to a double through the project's own parseNumber instead of CLI11's
  // conversion. The callback holds a reference to target, which therefore has to outlive the
  // parse; if the option is not given, target keeps its initial value. The option is returned so
  // that callers can chain required(), needs() or a default text.
  CLI::Option* addNumber(CLI::App& app, const std::string& name, double& target, const std::string& help)
  {
    return app
        .add_option_function<std::string>(
            name, [&target](const std::string& text) { target = *parseNumber(text); }, help)
        ->check(finiteNumber)
        ->type_name("NUMBER");
  }

  // Variant of addNumber for an option that takes several values. The validator runs on each value
  // separately, so one bad number rejects the whole option before target is touched.
  CLI::Option* addNumbers(CLI::App& app, const std::string& name, std::vector<double>& target, const std::string& help)
  {
    return app
        .add_option_function<std::vector<std::string>>(
            name,
            [&target](const std::vector<std::string>& texts) {
              // The callback receives the complete list, so the vector is replaced rather than
              // extended.
              target.clear();
              for(const auto& text : texts) {
                target.push_back(*parseNumber(text));
              }
            },
            help)
        ->check(finiteNumber)
        ->type_name("NUMBER");
  }

  // Unlike addNumber, this makes the option required itself. Names passed without leading dashes,
  // such as FROM, become positional arguments, which are filled in the order in which they are
  // added.
  CLI::Option* addSetpoint(CLI::App& app, const std::string& name, llrf::Setpoint& target, const std::string& help)
  {
    return app
        .add_option_function<std::string>(
            name, [&target](const std::string& text) { target = *parseSetpoint(text); }, help)
        ->check(setpointText)
        ->type_name("AMPLITUDE@PHASE")
        ->required();
  }

  // One instance serves all subcommands that print. An empty svg means that no picture was asked
  // for.
  struct OutputOptions {
    bool csv = false;
    bool json = false;
    std::string svg;

    // Text is the fallback when neither flag is set. The order of the tests does not matter for
    // parsed input, as the two flags exclude each other.
    [[nodiscard]] Format format() const { return csv ? Format::csv : json ? Format::json : Format::text; }
  };

  // An empty svgHelp leaves out --svg altogether, which is how "time" gets the format flags
  // without a picture option.
  void addOutputOptions(CLI::App& app, OutputOptions& output, const std::string& svgHelp)
  {
    auto* csv = app.add_flag("--csv", output.csv, "Print CSV with exact numbers");
    app.add_flag("--json", output.json, "Print JSON with exact numbers (null where a number is NaN)")->excludes(csv);
    if(!svgHelp.empty()) {
      app.add_option("--svg", output.svg, svgHelp)->type_name("FILE");
    }
  }

  // Reports bad input on stderr: what is wrong, and the usage of the (sub)command it was given to.
  int reportBadInput(const CLI::App& app, const SynopsisFormatter& formatter, const CLI::ParseError& error)
  {
    // Called without a filter, get_subcommands() lists the subcommands seen in the parse.
    // Following the first one down ends at the command the user addressed, or stays at the app if
    // none was recognised.
    const CLI::App* failing = &app;
    while(!failing->get_subcommands().empty()) {
      failing = failing->get_subcommands().front();
    }
    std::string problem = error.what();
    const auto extras = failing->remaining();
    // A mistyped subcommand reaches the top level as a leftover argument, while CLI11's own
    // message speaks of a missing subcommand. With "tessavo tme" the leftover is "tme", so the
    // message names it. Leftovers starting with '-' are options and keep the original message.
    if(failing == &app && !extras.empty() && !extras.front().starts_with('-')) {
      problem = "unknown subcommand '" + extras.front() + "'";
    }
    const std::string command = failing == &app ? app.get_name() : app.get_name() + " " + failing->get_name();
    std::cerr << command << ": " << problem << '\n' << formatter.make_usage(failing, command);
    // CLI11 has a different exit code for each kind of error; they are all folded into the one
    // documented status for bad input.
    return 2;
  }

  /** The example deployment installed with the server, found relative to this program; empty when there is none. */
  std::string installedExample()
  {
    std::error_code error;
    // /proc/self/exe is a Linux link to the running binary, so the result does not depend on the
    // working directory or on PATH. The error_code overload makes a failure end in an empty string
    // instead of an exception.
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if(error) {
      return {};
    }
    // lexically_normal() folds ".." parts by text alone, without looking at the file system, which
    // gives a tidy path for use and display.
    const auto example = (program.parent_path() / TESSAVO_EXAMPLE_FROM_PROGRAM).lexically_normal();
    return std::filesystem::is_directory(example, error) ? example.string() : std::string();
  }

} // namespace

// Works in three stages: declare the subcommands and bind their options to local variables, parse
// and check combinations of options, then run the one chosen subcommand. The first try block maps
// its errors to bad input, the second separates input errors from rejections.
int main(int argc, char** argv)
{
  CLI::App app{"Plans moves between multi-flattop setpoints and shows the tables of the rotation module.", "tessavo"};
  auto formatter = std::make_shared<SynopsisFormatter>();
  // Has to come before add_subcommand: a subcommand takes over its parent's formatter when it is
  // created. The synopses can follow later because all of them share this one object.
  app.formatter(formatter);
  app.footer("Setpoints are written AMPLITUDE@PHASE with the phase in degrees, for example 1.2@-30; put -- before a\n"
             "setpoint with a negative amplitude. Text output rounds numbers to " +
             std::to_string(textDigits) +
             " significant digits; --csv and --json print\n"
             "them exactly. Run 'tessavo SUBCOMMAND --help' for each subcommand.\n"
             "Exit status: 0 success, 1 rejected by the library or the framework, 2 bad input.");
  app.set_version_flag("--version", TESSAVO_VERSION);
  // Exactly one subcommand is accepted. The dispatch at the end relies on this, as do the
  // variables below that several subcommands write to.
  app.require_subcommand(1);
  formatter->setSynopsis(&app, "tessavo [--help] [--version] SUBCOMMAND ...");

  // These variables are shared between subcommands that take the same inputs. Since only one
  // subcommand runs, they cannot overwrite each other's values.
  llrf::MultiFlattopLimits limits{};
  llrf::Setpoint first{};
  llrf::Setpoint second{};
  double transitionTime = 0;
  bool ofSecond = false;
  OutputOptions output;

  auto* time = app.add_subcommand("time", "Transition time between two setpoints");
  time->footer("The time is the distance of the two setpoints in the complex plane divided by the radius.");
  formatter->setSynopsis(time, "tessavo time --radius R [--csv | --json] FROM TO");
  addNumber(*time, "--radius", limits.radius, "Distance in the complex plane covered per time unit, > 0")->required();
  addSetpoint(*time, "FROM", first, "The setpoint the move starts from");
  addSetpoint(*time, "TO", second, "The setpoint the move goes to");
  addOutputOptions(*time, output, "");

  // Remembers which quantity each range subcommand stands for, so that the dispatch can find the
  // parsed one and needs no branch per command.
  std::map<CLI::App*, Quantity> rangeCommands;
  // Both range commands take identical options and differ only in name, quantity and texts. A
  // further quantity would need only another tuple here.
  for(const auto& [name, quantity, description, footer] : {
          std::tuple{
              "amplitude-range", Quantity::amplitude, "Admissible amplitudes of a setpoint at its phase",
              "The amplitudes that the first setpoint may have at its own phase, so that the move to the second\n"
              "takes at most the transition time (with --second the other way round). The amplitude of the\n"
              "setpoint asked about is not used."},
          std::tuple{
              "phase-range", Quantity::phase, "Admissible phases of a setpoint at its amplitude",
              "The phases that the first setpoint may have at its own amplitude, so that the move to the second\n"
              "takes at most the transition time (with --second the other way round): the arc from the first\n"
              "number, in increasing phase, to the second. The phase of the setpoint asked about is not used."},
      }) {
    auto* range = app.add_subcommand(name, description);
    range->footer(footer);
    rangeCommands[range] = quantity;
    formatter->setSynopsis(range, std::string("tessavo ") + name +
                                      " --radius R --time T [--second] [--csv | --json] [--svg FILE] FIRST SECOND");
    addNumber(*range, "--radius", limits.radius, "Distance in the complex plane covered per time unit, > 0")
        ->required();
    addNumber(*range, "--time", transitionTime, "Transition time, in the time unit of the radius")->required();
    range->add_flag("--second", ofSecond, "Give the range of the second setpoint instead, the first one fixed");
    addSetpoint(*range, "FIRST", first, "The first setpoint");
    addSetpoint(*range, "SECOND", second, "The second setpoint");
    addOutputOptions(*range, output,
                     "Also draw the complex plane: both setpoints, the reachable disc and the admissible part");
  }

  TablesRequest request;
  // Plain doubles hold these values during the parse because addNumber writes to a double. They
  // move into the optional members of the request only if the option was given.
  double commonScale = 1.0;
  double commonAngle = 0.0;
  auto* tables = app.add_subcommand("tables", "Cosine and sine tables of rotation modules");
  tables->footer(
      "Runs llrf::RotationParameter instances in an application and prints what they publish after their\n"
      "first pass: both tables, scale/total, angle/total and any errorMessage. A scale that is not positive\n"
      "is rejected by the module, which then uses 1 instead and reports it in errorMessage.");
  formatter->setSynopsis(
      tables, "tessavo tables --length N --step DEG --scale S... --angle A... [--sine-factor F]\n"
              "         [--instances N] [--common-scale S] [--common-angle A] [--csv | --json] [--svg FILE]");
  // The upper bound is 2 to the power 20, that is 1048576 elements.
  tables->add_option("--length", request.tableLength, "Number of elements of each table")
      ->required()
      ->check(CLI::Range(1u, 1u << 20))
      ->type_name("N");
  addNumber(*tables, "--step", request.phaseStep, "Phase advance from one element to the next, in degrees")->required();
  addNumbers(*tables, "--scale", request.scales, "Each instance's scaling factor: one value for all, or one each")
      ->required();
  addNumbers(*tables, "--angle", request.angles, "Each instance's rotation angle in degrees: one for all, or one each")
      ->required();
  addNumber(*tables, "--sine-factor", request.sineFactor, "Extra factor of the sine table")->default_str("1");
  // default_str only sets what the help shows. The effective default is the member initialiser in
  // TablesRequest, so the two have to be changed together.
  tables
      ->add_option("--instances", request.instances, "Number of instances; more than one share the common calibration")
      ->check(CLI::Range(1u, 64u))
      ->type_name("N")
      ->default_str("1");
  auto* commonScaleOption = addNumber(*tables, "--common-scale", commonScale,
                                      "Common calibration scale, shared by all instances (default 1 when used)");
  auto* commonAngleOption = addNumber(*tables, "--common-angle", commonAngle,
                                      "Common calibration angle in degrees, shared by all instances (default 0 when "
                                      "used)");
  addOutputOptions(*tables, output, "Also draw both tables of each instance against the element index");

  std::string rotationList;
  unsigned int rotationCount = 0;
  std::string rotationName = "cavity";
  // Template for the rotations made by --count. The name stays empty until each copy gets its own,
  // and the calibration flag is set from the command line before copying. The values 16, 22.5 and
  // 1 are repeated as help defaults below and have to agree with them.
  RotationConfiguration rotation{"", 16, 22.5, 1.0, true, 1.0, 0.0, std::nullopt};
  bool withoutCommonCalibration = false;
  // Filled before the parse, so --example replaces it only when given. It may be empty, which is
  // an error only if the deployment subcommand is used.
  std::string example = installedExample();
  std::string target;
  auto* deployment = app.add_subcommand("deployment", "A deployment of the rotation server for many rotations");
  deployment->footer(
      "Writes DIR, which must be new or empty: a copy of the example deployment with the given rotations in\n"
      "tessavoServer-config.xml (each with its initialScale 1 and initialAngle 0), and the register map\n"
      "board.map and logical name map board.xlmap made for them: two registers per rotation, in the\n"
      "fixed-point format of the example's first register. Every other file is copied unchanged.\n"
      "A rotation list has a line per rotation: name,tableLength,phaseStep,sineFactor, optionally followed by\n"
      ",useCommonCalibration (true or false), ,initialScale and ,initialAngle; '#' starts a comment line.");
  formatter->setSynopsis(deployment,
                         "tessavo deployment (--rotations FILE | --count N [--name PREFIX] [--length N] [--step DEG]\n"
                         "         [--sine-factor F] [--no-common-calibration]) [--example DIR] DIR");
  auto* listOption = deployment->add_option("--rotations", rotationList, "A file listing the rotations")
                         ->check(CLI::ExistingFile)
                         ->type_name("FILE");
  auto* countOption =
      deployment->add_option("--count", rotationCount, "Number of rotations, named PREFIX1 to PREFIXN, all alike")
          ->check(CLI::Range(1u, 100000u))
          ->type_name("N")
          ->excludes(listOption);
  listOption->excludes(countOption);
  // This option and the ones below describe generated rotations, hence needs(countOption). As
  // --count excludes --rotations, they are also refused together with a list file.
  deployment->add_option("--name", rotationName, "Name of the rotations with --count, before the number")
      ->default_str("cavity")
      ->type_name("PREFIX")
      ->needs(countOption);
  deployment->add_option("--length", rotation.tableLength, "Elements of each table with --count")
      ->check(CLI::Range(1u, maximumTableLength))
      ->default_str("16")
      ->type_name("N")
      ->needs(countOption);
  addNumber(*deployment, "--step", rotation.phaseStep, "Phase advance per element in degrees with --count")
      ->default_str("22.5")
      ->needs(countOption);
  addNumber(*deployment, "--sine-factor", rotation.sineFactor, "Extra factor of the sine table with --count")
      ->default_str("1")
      ->needs(countOption);
  // The flag is negative while the configuration member is positive, so it goes to its own
  // variable and is inverted later.
  deployment->add_flag("--no-common-calibration", withoutCommonCalibration, "Rotations without common calibration")
      ->needs(countOption);
  deployment->add_option("--example", example, "The deployment to copy (default: the one installed with the server)")
      ->check(CLI::ExistingDirectory)
      ->type_name("DIR");
  deployment->add_option("DIR", target, "The directory to write")->required();

  try {
    app.parse(argc, argv);
    // These checks compare several options, which a validator on a single value cannot do. They
    // throw CLI11's own error types so that the handler below reports them with the usage of the
    // subcommand.
    if(tables->parsed()) {
      for(const auto& [option, values] :
          {std::pair{"--scale", &request.scales}, std::pair{"--angle", &request.angles}}) {
        // With --instances 3, one or three values pass and two are refused. This has to wait until
        // the parse is complete, because the options may come in any order.
        if(values->size() != 1 && values->size() != request.instances) {
          throw CLI::ValidationError(option, std::to_string(values->size()) +
                                                 " values given; give one for all instances or one per instance (" +
                                                 std::to_string(request.instances) + ")");
        }
      }
      // Being given matters, not just the value: "--common-scale 1" equals the default, yet it
      // fills the optional and so turns common calibration on even for a single instance.
      if(commonScaleOption->count() > 0) {
        request.commonScale = commonScale;
      }
      if(commonAngleOption->count() > 0) {
        request.commonAngle = commonAngle;
      }
    }
    if(deployment->parsed()) {
      // Neither option can be marked as required, since either one will do. Together with their
      // mutual exclusion, this test leaves exactly one source of rotations.
      if(listOption->count() == 0 && countOption->count() == 0) {
        throw CLI::RequiredError("--rotations or --count");
      }
      if(example.empty()) {
        throw CLI::RequiredError("--example (no example deployment is installed beside this program)");
      }
    }
  } catch(const CLI::ParseError& error) {
    // CLI11 also reports --help and --version by throwing, with exit code 0. Those go to app.exit,
    // which prints the requested text; everything else is bad input.
    return error.get_exit_code() == 0 ? app.exit(error) : reportBadInput(app, *formatter, error);
  }

  try {
    if(time->parsed()) {
      printTime(std::cout, output.format(), limits.computeTransitionTime(first, second));
    } else if(deployment->parsed()) {
      std::vector<RotationConfiguration> rotations;
      // An empty path means that --rotations was not used, so --count was, as checked after the
      // parse.
      if(!rotationList.empty()) {
        rotations = readRotationList(rotationList);
      } else {
        rotation.useCommonCalibration = !withoutCommonCalibration;
        // Numbering starts at 1: "--count 3 --name rf" gives rf1, rf2 and rf3. The template is
        // changed in place and push_back stores a copy, so earlier entries keep their names.
        for(unsigned int i = 1; i <= rotationCount; ++i) {
          rotation.name = rotationName + std::to_string(i);
          rotations.push_back(rotation);
        }
      }
      writeDeployment(example, rotations, target);
    } else if(tables->parsed()) {
      // The picture is written first, so that a file that cannot be written leaves no answer behind.
      const auto published = runTables(request);
      // Both the picture and the printed output use the result of the same run.
      if(!output.svg.empty()) {
        writeFile(output.svg, tablesSvg(published));
      }
      printTables(std::cout, output.format(), request, published);
    } else {
      // Reached only for a range command, the other three having been handled above. The map is
      // ordered by pointer, which has no effect because just one entry was parsed.
      for(const auto& [command, quantity] : rangeCommands) {
        if(command->parsed()) {
          const RangeQuestion question{quantity, limits, transitionTime, first, second, ofSecond};
          const RangeAnswer answer = computeRange(question);
          // As with the tables, the picture comes before the printout: if writing the file throws,
          // nothing has gone to stdout yet.
          if(!output.svg.empty()) {
            writeFile(output.svg, rangeSvg(question, answer));
          }
          printRange(std::cout, output.format(), question, answer);
        }
      }
    }
  } catch(const std::invalid_argument& error) {
    // What a rotation list or example deployment holds is input, too.
    std::cerr << "tessavo " << deployment->get_name() << ": " << error.what() << '\n';
    // This handler has to stay ahead of the one for std::exception, the base class of
    // std::invalid_argument; in the other order the status would be 1.
    return 2;
  } catch(const std::exception& error) {
    std::cerr << "tessavo: " << error.what() << '\n';
    return 1;
  }
  // Reached only when the chosen subcommand finished without an exception.
  return 0;
}
