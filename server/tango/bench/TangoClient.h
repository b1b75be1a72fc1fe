// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ClientSession.h"
#include "TangoDeployment.h"

#include <tango/tango.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bench::tangoClient {

  std::string describe(const Tango::DevFailed& failure);

  /** What `call` returns, its Tango errors as std::runtime_error. */
  template <typename Call>
  decltype(auto) translated(Call call)
  {
    try {
      return call();
    } catch(const Tango::DevFailed& failure) {
      throw std::runtime_error(describe(failure));
    }
  }

  /** The table that a read gave, which must have `length` elements. */
  std::vector<float> tableOf(Tango::DeviceAttribute& value, const std::string& table, unsigned int length);

  /** Reads the whole table, as a user reads it. */
  std::vector<float> readTable(Tango::DeviceProxy& proxy, const std::string& table, unsigned int length);

  /**
   * The reason of the error that a read of a table got while the table changed: the adapter copied the table while
   * its own thread swapped in the new one, and Tango refused the size it found.
   */
  constexpr std::string_view tornSize = "API_AttrOptProp";

  /** Whether the failure is that of a read of a table while the server replaced it. */
  bool isTorn(const Tango::DevFailed& failure);

  /** A ClientSession by one DeviceProxy; the deployment must be a TangoDeployment. */
  std::unique_ptr<ClientSession> openSession(const ServerDeployment& deployment);

  /** Ends cppTango's client threads, once every Tango session has ended, before the process does. */
  void closeClients();

} // namespace bench::tangoClient
