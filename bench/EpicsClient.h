// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ServerDeployment.h"

#include <cadef.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace bench::channelAccess {

  constexpr double timeoutSeconds = 10;

  /**
   * Points the Channel Access contexts that this process makes from now on to the deployment's server, on the
   * loopback interface only, and lets them take the tables whole. A context reads these when it is made.
   */
  void aimChannelAccess(const ServerDeployment& deployment);

  /** A Channel Access context of this thread's own, with the channels it uses. */
  class CaContext {
   public:
    CaContext();
    ~CaContext();
    CaContext(const CaContext&) = delete;
    CaContext& operator=(const CaContext&) = delete;

    chid channel(const std::string& name);
    /** Connects to all at once, which takes a round trip rather than one each. */
    std::vector<chid> channels(const std::vector<std::string>& names);

    /** A put that returns once the server has processed it. */
    void put(chid id, double value);

    /** Reads the whole table and returns its first element. */
    float getFirst(chid id, unsigned int length);
    /** Reads the whole tables, all requests sent before any answer is awaited; their first elements. */
    std::vector<float> getFirsts(const std::vector<chid>& ids, unsigned int length);

   private:
    static void putDone(event_handler_args args);

    ca_client_context* _context{};
    std::mutex _mutex;
    std::condition_variable _completed;
    bool _done{false};
  };

} // namespace bench::channelAccess
