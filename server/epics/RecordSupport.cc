// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "RecordSupport.h"

#include "llrf/Exception.h"

#include <alarm.h>
#include <aoRecord.h>
#include <callback.h>
#include <dbAccess.h>
#include <dbBase.h>
#include <dbEvent.h>
#include <devSup.h>
#include <recGbl.h>
#include <recSup.h>
#include <registryDeviceSupport.h>
#include <registryFunction.h>
#include <registryRecordType.h>
#include <subRecord.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

// Exported by dbCore, declared in none of its headers: whether iocInit() locks the memory when threads run with
// real-time priorities.
extern "C" int dbThreadRealtimeLock;

namespace tessavo {

  namespace {

    /** The record of a name, which the database holds. */
    dbCommon* record(const std::string& name)
    {
      DBADDR address;
      if(dbNameToAddr(name.c_str(), &address) != 0) {
        throw llrf::logic_error("the IOC has no record " + name);
      }
      return address.precord;
    }

    // The board's alarm on the records of the values on the board.

    constexpr const char* boardFault = "board not functional";

    struct BoardAlarm {
      bool board{false};
      std::vector<dbCommon*> records;
      std::optional<bool> holds;
      /** How often the status was processed. */
      std::atomic<int> processed{0};
    };
    BoardAlarm boardAlarm;

    /**
     * The alarm of a record on the board that is not processing: the board's while it does not work, as its disable
     * link gives it at its processing (which leaves out the message).
     */
    void takeBoardAlarm(dbCommon* onBoard, bool holds)
    {
      if(!holds) {
        recGblSetSevr(onBoard, COMM_ALARM, INVALID_ALARM);
      } else if(onBoard->udf) {
        recGblSetSevr(onBoard, UDF_ALARM, onBoard->udfs);
      }
      if(const unsigned short mask = recGblResetAlarms(onBoard)) {
        db_post_events(onBoard, nullptr, mask);
      }
    }

    /**
     * The sub record's function, in the lock set of the board's status and of the records on the board (the status's
     * forward link and the records' disable links are database links): A is the status, its alarm INVALID where the
     * status has no state.
     */
    long boardHoldsTables(subRecord* holdsRecord)
    {
      const bool holds = holdsRecord->a == 0 && holdsRecord->nsev < INVALID_ALARM;
      holdsRecord->val = holds ? 1 : 0;
      if(!holds) {
        recGblSetSevrMsg(holdsRecord, COMM_ALARM, INVALID_ALARM, "%s", boardFault);
      }
      ++boardAlarm.processed;
      if(boardAlarm.holds != holds) {
        boardAlarm.holds = holds;
        for(auto* onBoard : boardAlarm.records) {
          takeBoardAlarm(onBoard, holds);
        }
      }
      return 0;
    }

    // The inputs' ao records.

    long (*aoProcess)(dbCommon*) = nullptr;
    typed_rset inputRecordSupport;

    aodset* chimeraTKDevice = nullptr;
    long (*chimeraTKWrite)(aoRecord*) = nullptr;
    InputWritten toldOfWrite = nullptr;

    /**
     * The ao's processing, for the inputs without its clamp to DRVH/DRVL, which it applies only where DRVH is above
     * DRVL; the other ao records (of iocStats) keep it.
     */
    long processInput(dbCommon* common)
    {
      if(static_cast<const void*>(common->dset) != chimeraTKDevice) {
        return aoProcess(common);
      }
      auto* input = reinterpret_cast<aoRecord*>(common);
      const double high = input->drvh;
      const double low = input->drvl;
      input->drvh = input->drvl = 0;
      const long status = aoProcess(common);
      input->drvh = high;
      input->drvl = low;
      return status;
    }

    /** The ao's alarms of its value, as its record support raises them; the inputs have no hysteresis. */
    void raiseAlarms(aoRecord* input)
    {
      const double value = input->val;
      input->lalm = value;
      if(input->udf) {
        recGblSetSevr(input, UDF_ALARM, input->udfs);
      } else if(input->hhsv != NO_ALARM && value >= input->hihi) {
        recGblSetSevr(input, HIHI_ALARM, input->hhsv);
      } else if(input->llsv != NO_ALARM && value <= input->lolo) {
        recGblSetSevr(input, LOLO_ALARM, input->llsv);
      } else if(input->hsv != NO_ALARM && value >= input->high) {
        recGblSetSevr(input, HIGH_ALARM, input->hsv);
      } else if(input->lsv != NO_ALARM && value <= input->low) {
        recGblSetSevr(input, LOW_ALARM, input->lsv);
      }
    }

    /**
     * ChimeraTK's write, which also takes into VAL a value that the application wrote back since, after the record
     * support raised its alarms for the value it replaces (a refused NaN left the scale in force UDF): they are raised
     * again for the value it took, before the record posts it.
     */
    long writeInput(aoRecord* input)
    {
      const double before = input->val;
      const long status = chimeraTKWrite(input);
      if(!input->pact && std::bit_cast<std::uint64_t>(input->val) != std::bit_cast<std::uint64_t>(before)) {
        input->udf = std::isnan(input->val);
        input->pval = input->oval = input->val;
        input->nsta = NO_ALARM;
        input->nsev = NO_ALARM;
        input->namsg[0] = '\0';
        raiseAlarms(input);
      }
      if(!input->pact && toldOfWrite != nullptr) {
        toldOfWrite(input, before);
      }
      return status;
    }

    void wrapInputs()
    {
      recordTypeLocation* ao = registryRecordTypeFind("ao");
      auto* device = reinterpret_cast<aodset*>(registryDeviceSupportFind("devAoChimeraTK"));
      if(ao == nullptr || ao->prset == nullptr || device == nullptr || device->write_ao == nullptr) {
        throw llrf::logic_error("the IOC has no ao record or no ChimeraTK device support for it");
      }
      if(aoProcess == nullptr) {
        aoProcess = ao->prset->process;
        inputRecordSupport = *ao->prset;
        inputRecordSupport.process = processInput;
        ao->prset = &inputRecordSupport;
        chimeraTKDevice = device;
        chimeraTKWrite = device->write_ao;
        device->write_ao = writeInput;
      }
    }

  } // namespace

  void installRecordSupport(const RecordDatabase& database, InputWritten written)
  {
    wrapInputs();
    toldOfWrite = written;

    boardAlarm.board = !database.boardStatus.empty();
    for(const auto& name : database.onBoard) {
      boardAlarm.records.push_back(record(name));
    }
    if(registryFunctionAdd(boardHoldsTablesFunction, reinterpret_cast<REGISTRYFUNCTION>(boardHoldsTables)) == 0) {
      throw llrf::logic_error(std::string("cannot register ") + boardHoldsTablesFunction);
    }

    // A request of every record at once (the first values of all outputs, a write-back of every input), twice, with
    // room for the board's and the rest; EPICS's default is 2000.
    const std::size_t records = database.inputs.size() + database.outputs.size();
    callbackSetQueueSize(static_cast<int>(std::max<std::size_t>(2 * records + 1000, 2000)));
    dbThreadRealtimeLock = 0;
  }

  void stampRestoredInputs(const std::vector<std::string>& inputs, const epicsTimeStamp& restored)
  {
    for(const auto& name : inputs) {
      dbCommon* input = record(name);
      dbScanLock(input);
      if(input->time.secPastEpoch == 0 && input->time.nsec == 0) {
        input->time = restored;
      }
      // A restored value has not been processed: its alarms, as a client's write of it raises them.
      if(std::string_view(input->rdes->name) == "ao") {
        raiseAlarms(reinterpret_cast<aoRecord*>(input));
        recGblResetAlarms(input);
      }
      dbScanUnlock(input);
    }
  }

  std::function<FirstValues()> firstValuesOf(const std::vector<std::string>& outputs)
  {
    auto waiting = std::make_shared<std::vector<dbCommon*>>();
    for(const auto& name : outputs) {
      waiting->push_back(record(name));
    }
    return [waiting, all = outputs.size()] {
      std::erase_if(*waiting, [](dbCommon* output) {
        dbScanLock(output);
        const bool has = output->time.secPastEpoch != 0 || output->time.nsec != 0;
        dbScanUnlock(output);
        return has;
      });
      // The board's status holds the record's own value first, before the application's first state, FAULT
      // "Attempting to open device...", which comes before the first attempt, half a second after the application's
      // start; the next says how the attempt went.
      return FirstValues{all - waiting->size(), all, !boardAlarm.board || boardAlarm.processed >= 3};
    };
  }

} // namespace tessavo
