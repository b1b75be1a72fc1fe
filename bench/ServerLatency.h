// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

// How long a user of a server waits, from a client's write of a rotation's angle until the new tables can be seen: by
// a request, by the control system's own notification, and on the board. Every control system runs the same cases and
// samples (ServerLatency.cc); each brings only its client, from its folder server/<cs>/bench, which is built where its
// server is.

#include "ServerDeployment.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bench::latency {

  using Clock = std::chrono::steady_clock;
  using WallClock = std::chrono::system_clock;

  /** What a sample waits for after its write. */
  enum class Observation {
    read,         ///< requests of the whole cosine table until one shows the change
    notification, ///< the control system's own notification of the new table (subscription, monitor, change event)
    board,        ///< the table's first word on the board, read in this process
    roundTrip,    ///< one request of the table alone, without a write
    boardWrite,   ///< no client: the module's two register writes of a pass, from this process
  };

  /** The change that a sample makes. */
  struct Change {
    double angle;                    ///< the rotation's new angle in degrees
    float first;                     ///< element 0 of the new cosine table
    Clock::time_point deadline;      ///< when the sample has failed
    WallClock::time_point startWall; ///< the system clock at the start of the write, for the servers' time stamps

    /** Whether element 0 of a cosine table shows the change, but for the rounding of the arithmetic. */
    [[nodiscard]] bool shownBy(double element, double tolerance = 1e-6) const
    {
      return std::abs(element - first) < tolerance;
    }
  };

  /** What a case's clients measure beside the samples' times, merged over them for the case's counters. */
  struct Figures {
    std::map<std::string, std::vector<double>> times; ///< milliseconds, by what they time
    std::map<std::string, double> counts;

    void merge(const Figures& other);
    /** The median of the times of that name, or 0 where there are none. */
    [[nodiscard]] double median(const std::string& name) const;
    [[nodiscard]] double quantile(const std::string& name, double q) const;
    [[nodiscard]] double count(const std::string& name) const;
  };

  /** A client's part of a case. */
  struct ClientContext {
    const ServerDeployment& deployment;
    unsigned int instance; ///< the client owns the rotation "cavity<instance + 1>"
    Observation observation;
    Figures& figures; ///< the client's own; samples to warm up add nothing
  };

  /**
   * One user's session with the server. It lives on a thread of its own: made, used and destroyed there. Its errors
   * are std::exceptions that say what failed.
   */
  class Client {
   public:
    virtual ~Client() = default;
    /** Before a round's samples; every client of the case has begun the round before any samples. */
    virtual void beginRound() {}
    /** Before the round's first sample after those that warm up. */
    virtual void beginMeasuring() {}
    /** After the round's last sample; every client of the case has ended the round before any begins the next. */
    virtual void endRound() {}
    /** Writes the rotation's angle and returns once the server has confirmed it. */
    virtual void write(double angle) = 0;
    /** One request of the whole cosine table: whether it shows the change. */
    virtual bool readShows(const Change& change) = 0;
    /** Waits for the notification of the cosine table that shows the change; when it arrived. */
    virtual Clock::time_point notified(const Change& change) = 0;
    /** After the sample's times are taken, for checks that are not to count in them. */
    virtual void afterSample(const Change& /*change*/) {}
  };

  /** The names of a client's cases by what they observe, in the order of the cases; an empty name is not measured. */
  struct CaseNames {
    std::string read{"read"};
    std::string notification;
    std::string board{"board"};
    std::string roundTrip{"roundTrip"};

    [[nodiscard]] const std::string& of(Observation observation) const;
  };

  /** A control system's client as the cases measure it. */
  struct Protocol {
    std::string name; ///< the first part of its cases' names
    CaseNames cases;
    /** Each round of a client's samples takes this many to warm up, then at most samplesPerRound (0: one round). */
    int warmUpSamples{5};
    int samplesPerRound{0};
    /** Makes a client, on its own thread. */
    std::function<std::unique_ptr<Client>(const ClientContext&)> connect{};
    /** On the main thread, once the case's deployment serves and before its clients are made; may be empty. */
    std::function<void(const ServerDeployment&)> prepare{};
    /** Adds the control system's own counters of a case (the figures of all its clients, the number of samples). */
    std::function<void(benchmark::State&, Observation, const Figures&, std::size_t)> report{};
  };

  /** A deployment that the cases run on. */
  struct Variant {
    std::string suffix; ///< the end of its cases' names; empty for the example deployment
    bool encrypted{};
    bool board{true};
    /** The observations measured on it; empty for all of each protocol's. */
    std::vector<Observation> observations{};
  };

  /** A control system's part of the cases: its deployments, the first being the example's, and its clients. */
  struct ControlSystemCases {
    std::vector<Variant> variants;
    std::vector<Protocol> protocols;
    /** After the last case, once its deployment has stopped; may be empty. */
    std::function<void()> finish{};
  };

  /**
   * Registers a control system's part of the cases, by the name of its registration (ControlSystems.h): a static
   * object of this type in its sources. main() calls `cases` for the control systems that it runs, before it starts
   * any thread but the handler of the stop signals.
   */
  class CasesRegistrar {
   public:
    CasesRegistrar(const std::string& controlSystem, std::function<ControlSystemCases()> cases);
  };

} // namespace bench::latency
