// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "RecordDatabase.h"
#include "ServerStart.h"

#include <aoRecord.h>
#include <epicsTime.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// What the records of recordDatabase() need of the IOC beyond EPICS's and ChimeraTK's own record and device support.

namespace tessavo {

  /**
   * What is told of every write of an input by ChimeraTK's device support, in the record's processing: the record and
   * the value it held before, which differs from the one it holds where the write took a value that the application
   * wrote back (which refused the one before).
   */
  using InputWritten = void (*)(aoRecord* input, double before);

  /**
   * Before iocInit(), with the record types and ChimeraTK's device support registered and the records loaded:
   *
   * - The inputs' ao records (ChimeraTK's device support's, not iocStats') do not clamp a value to their drive limits
   *   (DRVH/DRVL), which tell displays and sliders their range: a value beyond goes to the application as written,
   *   which refuses what it cannot use (a scale that is not a finite positive number, an angle that is not finite) and
   *   takes the rest; the record's HIGH or LOW alarm flags it, and the combined scale's HIHI a table that the board
   *   cannot hold. The ao's clamp would turn an infinite scale into the board's largest.
   * - Where ChimeraTK's device support takes a value that the application wrote back into an ao (a refused scale),
   *   the record's alarms are those of that value, not of the one it replaced. `written` (where given) is told of
   *   every write of an input.
   * - The board's sub record (boardHoldsTablesFunction) gives the records of `database.onBoard` INVALID (COMM, "board
   *   not functional") while the board does not work, and takes it back when it works again.
   * - The callback queues hold a request of every record at once; EPICS locks no memory (with one thread per rotation
   *   that would keep every thread's whole stack resident).
   */
  void installRecordSupport(const RecordDatabase& database, InputWritten written);

  /**
   * After iocBuild(): the inputs whose restored value came without a time take `restored`, the time of the restore,
   * and every restored value its alarms (a scale beyond its drive limit HIGH), as a client's write of it raises them.
   */
  void stampRestoredInputs(const std::vector<std::string>& inputs, const epicsTimeStamp& restored);

  /**
   * How far the application's first values have come to the records, for ServerStart::waitForFirstValues(): how many
   * of `outputs` hold a value that the application published (with its time), and, with a board, whether its status
   * record has the application's state after its first attempt to open the board. For the start, after the
   * application started and before the servers serve (initHookAfterInterruptAccept); each call looks again at those
   * that had none.
   */
  std::function<FirstValues()> firstValuesOf(const std::vector<std::string>& outputs);

} // namespace tessavo
