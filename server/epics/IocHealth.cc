// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "IocHealth.h"

#include "RecordDatabase.h"
#include "Reporting.h"
#include "ServerConfiguration.h"

#include "llrf/Exception.h"

#include <macLib.h>
#include <registryFunction.h>
#include <subRecord.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

namespace tessavo {

  namespace {

    // Prepares iocStats' database text for the IOC and supplies the function that its restart
    // record runs. The text is read, its restart field redirected to this file's own function, its
    // macros expanded and its record names measured, so a bad name or file fails before EPICS
    // loads anything. The server calls this once as a check before the start and again for the
    // text it loads. The restart function ends the process through SIGTERM, which the main thread
    // waits for, so a restart takes the same orderly stop as a signal.
    constexpr const char* healthDatabase = TESSAVO_EPICS_IOC_HEALTH_DATABASE;

    /** The text with every $(IOC) replaced by `iocName`, by EPICS's own macro library. */
    std::string expand(const std::string& text, const std::string& iocName)
    {
      const char* pairs[] = {"IOC", iocName.c_str(), nullptr};
      MAC_HANDLE* handle = nullptr;
      if(macCreateHandle(&handle, pairs) != 0) {
        throw llrf::runtime_error(std::string("cannot expand the macros of ") + healthDatabase);
      }
      std::unique_ptr<MAC_HANDLE, decltype(&macDeleteHandle)> macros(handle, macDeleteHandle);
      // A result that fills the buffer may have been cut off, so it is accepted only with room to
      // spare, else expanded again at twice the size: for 100 characters the buffer has 201, a
      // length of 199 is taken, 200 is retried with 402.
      for(std::size_t capacity = 2 * text.size() + 1;; capacity *= 2) {
        std::vector<char> expanded(capacity);
        const long length = macExpandString(handle, text.c_str(), expanded.data(), static_cast<long>(capacity));
        // A negative length means that a macro had no value; only IOC is defined here.
        if(length < 0) {
          throw llrf::runtime_error(std::string(healthDatabase) + " uses macros other than $(IOC)");
        }
        if(static_cast<std::size_t>(length) + 1 < capacity) {
          return {expanded.data(), static_cast<std::size_t>(length)};
        }
      }
    }

    /** Checks the names of the records and aliases: the quoted strings of each "record(...)" and "alias(...)". */
    void checkNames(const std::string& text, const std::string& iocName)
    {
      for(const char* keyword : {"record(", "alias("}) {
        for(auto at = text.find(keyword); at != std::string::npos; at = text.find(keyword, at + 1)) {
          const auto close = text.find(')', at);
          // Without a further quote, open is npos, which is never below close, so the loop ends.
          for(auto open = text.find('"', at); open < close;) {
            const auto end = text.find('"', open + 1);
            if(end == std::string::npos) {
              break;
            }
            if(const auto length = end - open - 1; length > maximumRecordNameLength) {
              throw llrf::runtime_error(configurationFile + ": module 'EPICS': the IOC's name '" + iocName +
                                        "' (entry 'iocName', or the pvPrefix followed by IOC) makes iocStats' record " +
                                        text.substr(open + 1, length) + " " + std::to_string(length) +
                                        " characters long, EPICS allows " + std::to_string(maximumRecordNameLength));
            }
            open = text.find('"', end + 1);
          }
        }
      }
    }

    // Inputs A to F must all be off and L on; a NaN among them fails its comparison and so
    // prevents the restart.
    long restart(subRecord* record)
    {
      if(record->a < 0.5 && record->b < 0.5 && record->c < 0.5 && record->d < 0.5 && record->e < 0.5 &&
         record->f < 0.5 && record->l > 0.5) {
        report(std::string("a restart was asked for through ") + record->name + ": stopping");
        ::kill(::getpid(), SIGTERM);
      }
      return 0;
    }

  } // namespace

  std::string iocHealthRecords(const std::string& iocName)
  {
    std::ifstream file(healthDatabase);
    std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // A file that did not open has failbit without eofbit; an empty one passes here and fails at
    // the search below.
    if(!file.good() && !file.eof()) {
      throw llrf::runtime_error(std::string("cannot read iocStats' ") + healthDatabase);
    }
    constexpr std::string_view reboot = "field(SNAM, \"rebootProc\")";
    const auto at = text.find(reboot);
    if(at == std::string::npos) {
      throw llrf::runtime_error(std::string(healthDatabase) + " has no restart that processes rebootProc");
    }
    text.replace(at, reboot.size(), std::string("field(SNAM, \"") + restartFunction + "\")");
    text = expand(text, iocName);
    // Measured after the expansion, since the IOC's name counts towards each record name's length.
    checkNames(text, iocName);
    return text;
  }

  // Must run before iocBuild(), because the subroutine record looks up its SNAM function when it
  // is initialised.
  void registerRestartFunction()
  {
    // The registry returns 0 on failure, unlike the status codes elsewhere in EPICS.
    if(registryFunctionAdd(restartFunction, reinterpret_cast<REGISTRYFUNCTION>(restart)) == 0) {
      throw llrf::logic_error(std::string("cannot register ") + restartFunction);
    }
  }

} // namespace tessavo
