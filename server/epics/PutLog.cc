// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "PutLog.h"

#include "EpicsConfiguration.h"

#include "llrf/Exception.h"

// caPutLog's LOGDATA has the layout of the library's build, which has arrays with EPICS base 7.
#define JSON_AND_ARRAYS_SUPPORTED 1
#include <aoRecord.h>
#include <asLib.h>
#include <asTrapWrite.h>
#include <caPutLog.h>
#include <caPutLogAs.h>
#include <caPutLogTask.h>
#include <dbAccess.h>
#include <dbChannel.h>
#include <dbFldTypes.h>
#include <dbLock.h>
#include <ellLib.h>
#include <epicsTime.h>
#include <osiSock.h>

#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace tessavo {

  namespace {

    /**
     * How long caPutLog holds a put before it logs it, waiting for the next to the same PV: it logs each on a line
     * of its own, so this only delays the last one.
     */
    constexpr double holdSeconds = 0.5;

    /** Where caPutLog sends to, where an address names no port. */
    constexpr unsigned short defaultPort = 7011;

    std::atomic<bool> running{false};
    char hostName[MAX_HOSTID_SIZE];

    /** Sends what is written to standard output to standard error while it lives: caPutLog tells its state there. */
    class StandardOutputToError {
     public:
      StandardOutputToError() : _saved(::dup(STDOUT_FILENO))
      {
        std::fflush(stdout);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
      }
      ~StandardOutputToError()
      {
        std::fflush(stdout);
        ::dup2(_saved, STDOUT_FILENO);
        ::close(_saved);
      }
      StandardOutputToError(const StandardOutputToError&) = delete;
      StandardOutputToError& operator=(const StandardOutputToError&) = delete;

     private:
      int _saved;
    };

    /** The application's write of a value back into an input, which replaced `refused`. */
    struct WriteBack {
      double refused;
      double inForce;
    };

    /**
     * An input while trapped puts write it, from the trap before each until the trap after it. caPutLog reads the
     * record's value in the trap after the put, which may then be one that the application has written back since
     * the put's own write, and would log that as the client's value: such a write-back is held, and while caPutLog
     * reads the value after the put the record holds the put's again (the listener of the trap that comes before
     * caPutLog's locks the record and gives it that value, the one that comes after caPutLog's gives it back the
     * value in force, unlocks it and logs the write-back). A write-back that comes before the put's own write is
     * logged at once.
     */
    struct Input {
      int puts{0};
      std::thread::id writer; ///< the thread of the last put, which also processes the record for it
      bool written{false};    ///< whether the put's own write has processed the record
      std::optional<WriteBack> writtenBack;
      double inForce{0}; ///< the value in force while caPutLog reads the put's
    };
    std::mutex inputsMutex;
    /** Every input, from the put log's start on; its keys stay as they are from then on. */
    std::map<dbCommon*, Input> inputs;

    void logNow(aoRecord* input, const WriteBack& writeBack)
    {
      LOGDATA* entry = caPutLogDataCalloc();
      if(entry == nullptr) {
        return;
      }
      std::snprintf(entry->userid, sizeof entry->userid, "%s", epicsConfigurationModule().program.c_str());
      std::snprintf(entry->hostid, sizeof entry->hostid, "%s", hostName);
      std::snprintf(entry->pv_name, sizeof entry->pv_name, "%s", input->name);
      entry->pfield = &input->val;
      entry->type = DBR_DOUBLE;
      entry->old_value.v_double = writeBack.refused;
      epicsTimeGetCurrent(&entry->new_value.time);
      entry->new_value.value.v_double = writeBack.inForce;
      entry->old_size = entry->old_log_size = entry->new_size = entry->new_log_size = 1;
      caPutLogTaskSend(entry);
    }

    /** The input that a trapped write goes to, or nothing for another record, whose value nobody writes back. */
    dbCommon* inputOf(asTrapWriteMessage* message)
    {
      dbCommon* record = dbChannelRecord(static_cast<dbChannel*>(message->serverSpecific));
      return inputs.contains(record) ? record : nullptr;
    }

    void trappedBeforeCaPutLog(asTrapWriteMessage* message, int after)
    {
      if(!after) {
        auto* record = inputOf(message);
        message->userPvt = record;
        if(record != nullptr) {
          std::lock_guard lock(inputsMutex);
          auto& input = inputs[record];
          ++input.puts;
          input.writer = std::this_thread::get_id();
        }
        return;
      }
      auto* record = static_cast<dbCommon*>(message->userPvt);
      if(record == nullptr) {
        return;
      }
      // Until the trap after the put reaches trappedAfterCaPutLog().
      dbScanLock(record);
      std::lock_guard lock(inputsMutex);
      auto& input = inputs[record];
      if(input.writtenBack) {
        auto* ao = reinterpret_cast<aoRecord*>(record);
        input.inForce = ao->val;
        ao->val = input.writtenBack->refused;
      }
    }

    void trappedAfterCaPutLog(asTrapWriteMessage* message, int after)
    {
      if(!after) {
        message->userPvt = inputOf(message);
        return;
      }
      auto* record = static_cast<dbCommon*>(message->userPvt);
      if(record == nullptr) {
        return;
      }
      {
        std::lock_guard lock(inputsMutex);
        auto& input = inputs[record];
        if(input.writtenBack) {
          auto* ao = reinterpret_cast<aoRecord*>(record);
          ao->val = input.inForce;
          logNow(ao, *input.writtenBack);
          input.writtenBack.reset();
        }
        if(--input.puts == 0) {
          input.written = false;
        }
      }
      dbScanUnlock(record);
    }

    std::vector<std::string> untrappedRules()
    {
      std::vector<std::string> untrapped;
      auto* base = const_cast<ASBASE*>(pasbase);
      for(auto* group = reinterpret_cast<ASG*>(ellFirst(&base->asgList)); group != nullptr;
          group = reinterpret_cast<ASG*>(ellNext(&group->node))) {
        for(auto* rule = reinterpret_cast<ASGRULE*>(ellFirst(&group->ruleList)); rule != nullptr;
            rule = reinterpret_cast<ASGRULE*>(ellNext(&rule->node))) {
          if(rule->access >= asWRITE && (rule->trapMask & AS_TRAP_WRITE) == 0) {
            untrapped.push_back("ASG(" + std::string(group->name) + ") RULE(" + std::to_string(rule->level) +
                                ", WRITE)");
          }
        }
      }
      return untrapped;
    }

  } // namespace

  PutLogServers findPutLogServers(const EpicsConfiguration& epics)
  {
    const char* environment = std::getenv("EPICS_CA_PUT_LOG_ADDR");
    if(!epics.putLogServer && (environment == nullptr || *environment == '\0')) {
      return {{},
              "no log of the puts: neither the entry 'putLogServer' of the module 'EPICS' nor EPICS_CA_PUT_LOG_ADDR "
              "names a log server"};
    }
    const std::string where = epics.putLogServer ? configurationFile + ": module 'EPICS': entry 'putLogServer'"
                                                 : std::string("EPICS_CA_PUT_LOG_ADDR");
    const std::string servers = epics.putLogServer ? *epics.putLogServer : std::string(environment);
    if(!epics.accessSecurityFile) {
      const std::string why = "caPutLog logs the writes that the TRAPWRITE rules of an access security file trap, "
                              "and the module 'EPICS' names none (entry 'accessSecurityFile')";
      if(epics.putLogServer) {
        throw llrf::runtime_error(where + ": " + why);
      }
      return {{}, "no log of the puts to EPICS_CA_PUT_LOG_ADDR '" + servers + "': " + why};
    }
    std::istringstream addresses(servers);
    for(std::string address; addresses >> address;) {
      sockaddr_in resolved{};
      if(aToIPAddr(address.c_str(), defaultPort, &resolved) != 0) {
        throw llrf::runtime_error(where + ": '" + address + "' is no address of a log server that this host resolves");
      }
    }
    return {servers, {}};
  }

  std::vector<std::string> startPutLog(const std::string& servers, const std::vector<std::string>& inputNames)
  {
    ::gethostname(hostName, sizeof hostName);
    hostName[sizeof hostName - 1] = '\0';
    for(const auto& name : inputNames) {
      DBADDR address;
      if(dbNameToAddr(name.c_str(), &address) != 0) {
        throw llrf::logic_error("the IOC has no record " + name);
      }
      inputs[address.precord];
    }
    // The listeners are called in the order they were registered in, caPutLog's as the last part of its start.
    const asTrapWriteId beforeCaPutLog = asTrapWriteRegisterListener(trappedBeforeCaPutLog);
    {
      StandardOutputToError toError;
      if(caPutLogInit(servers.c_str(), caPutLogAllNoFilter, holdSeconds) != caPutLogSuccess) {
        asTrapWriteUnregisterListener(beforeCaPutLog);
        throw llrf::runtime_error("caPutLog does not start (see above)");
      }
    }
    asTrapWriteRegisterListener(trappedAfterCaPutLog);
    running = true;
    return untrappedRules();
  }

  void logWriteBack(aoRecord* ao, double before)
  {
    if(!running) {
      return;
    }
    const bool writtenBack = std::bit_cast<std::uint64_t>(ao->val) != std::bit_cast<std::uint64_t>(before);
    std::lock_guard lock(inputsMutex);
    const auto found = inputs.find(reinterpret_cast<dbCommon*>(ao));
    if(found == inputs.end()) {
      return;
    }
    auto& input = found->second;
    const bool putsWrite = input.puts > 0 && input.writer == std::this_thread::get_id();
    if(putsWrite) {
      input.written = true;
    }
    if(!writtenBack) {
      return;
    }
    if(putsWrite || (input.puts > 0 && input.written)) {
      // The first value that the put's write replaced, the last written back.
      if(!input.writtenBack) {
        input.writtenBack = WriteBack{before, ao->val};
      }
      input.writtenBack->inForce = ao->val;
      return;
    }
    logNow(ao, {before, ao->val});
  }

  void stopPutLog()
  {
    if(!running.exchange(false)) {
      return;
    }
    asInitMem("ASG(DEFAULT) {RULE(1, READ)}", nullptr);
    StandardOutputToError toError;
    caPutLogReconf(caPutLogNone, 0);
  }

} // namespace tessavo
