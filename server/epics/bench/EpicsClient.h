// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ClientSession.h"
#include "EpicsDeployment.h"

#include <cadef.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace bench::channelAccess {

  constexpr double timeoutSeconds = 10;

  /**
   * Points the Channel Access contexts that this process makes from now on to the deployment's server, on the
   * loopback interface only, and lets them take the tables whole. A context reads these when it is made.
   */
  void aimChannelAccess(const EpicsDeployment& deployment);

  /** The process variable of a variable by its path in the application: the prefix and the path, ":" for "/". */
  std::string processVariable(const std::string& prefix, const std::string& path);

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

  /**
   * The search for a table of a server that may still be starting, with a context of this thread's own, as a probe of
   * its deployment. The client searches for a new channel at its next round of searches, every 32 ms at first, but for
   * a channel that has waited longer ever more seldom: so each connect() adds a channel, and a channel that has waited
   * half a second goes.
   */
  class Search : public ServerDeployment::Probe {
   public:
    Search(std::string name, unsigned int length);
    ~Search() override;
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    [[nodiscard]] const std::string& name() const { return _name; }
    /** Adds a channel and waits up to `seconds` for one of the channels to connect: whether one did, which stays alone.
     */
    bool connect(double seconds);
    /** Reads the whole table through the channel that connected. */
    float readFirst() override;

   private:
    void clear();

    std::string _name;
    unsigned int _length;
    CaContext _context;
    std::deque<std::pair<chid, std::chrono::steady_clock::time_point>> _channels;
  };

  /**
   * A ClientSession over Channel Access, which also points this process's Channel Access contexts made from now on to
   * the deployment, an EpicsDeployment.
   */
  std::unique_ptr<ClientSession> openSession(const ServerDeployment& deployment);

} // namespace bench::channelAccess
