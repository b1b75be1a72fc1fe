// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <ChimeraTK/Device.h>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace bench {

  /** The server of a control system: tessavo-server (OPC UA), tessavo-server-epics or tessavo-server-tango. */
  enum class ControlSystem { opcUa, epics, tango };

  /** What a temporary deployment of a server runs. */
  struct DeploymentOptions {
    unsigned int tableLength{};
    unsigned int instances{}; ///< rotations "cavity1" … "cavity<instances>", each with its two board registers
    /** OPC UA: the example's endpoints (Basic256Sha256 and others, SignAndEncrypt, with login); otherwise the
     * unencrypted endpoint with anonymous sessions. EPICS and Tango have no encryption. */
    bool encrypted{true};
    bool board{true}; ///< the example's board: a sharedMemoryDummy behind the logical name map
    ControlSystem controlSystem{ControlSystem::opcUa};
    /** How long the server may take until every table is on the board (or until it serves, without the board). */
    std::chrono::seconds startTimeout{60};
    /** How long the server may take to exit after SIGTERM before it is killed. */
    std::chrono::seconds stopTimeout{30};

    bool operator==(const DeploymentOptions&) const = default;
  };

  /** How long the server took to start, from the start of its process. */
  struct Startup {
    std::chrono::steady_clock::duration listening{}; ///< until it serves (see ServerDeployment's constructor)
    std::chrono::steady_clock::duration board{};     ///< until every cosine table is on the board (with the board)
  };

  /** How the server stopped. */
  struct Stop {
    std::chrono::steady_clock::duration exited{}; ///< from SIGTERM until its process had exited (or was killed)
    std::string problems;                         ///< what went wrong, with the end of its output; empty if nothing
  };

  /** Where tessavo-server-epics takes its clients, on 127.0.0.1. */
  struct EpicsPorts {
    unsigned short channelAccess{};  ///< TCP and UDP (searches)
    unsigned short pvAccess{};       ///< TCP
    unsigned short pvAccessSearch{}; ///< UDP: PV Access's searches and beacons
  };

  /**
   * A server in a temporary deployment as `tessavo deployment` makes one from the example, with the rotations and
   * free ports of 127.0.0.1. For OPC UA also a server and a client certificate made for this run (the client's is the
   * only one in the server's trust list) and a fresh random password; tessavo-server-tango runs without a database
   * ("-nodb"), its CORBA and event ports on 127.0.0.1; tessavo-server-epics serves Channel Access and PV Access on
   * 127.0.0.1 only, on ports of its own, sends its beacons there too, and lets the user running this process write (its
   * access security file lists that user alone as an operator). The server runs as a process group of its own and is
   * stopped by the destructor, or by the process-wide handler of SIGINT, SIGTERM and SIGHUP; should this process die
   * otherwise, the kernel sends the server SIGTERM: to be made on a thread that outlives it, since the kernel sends
   * that signal when the thread that started the server ends. The shared memory of the board and the directory are
   * removed with it. Several may run at once.
   */
  class ServerDeployment {
   public:
    /**
     * Makes the deployment, starts the server and waits until it serves (and, with the board, until the first tables
     * are on it). `whileStarting` runs once the server serves (OPC UA: accepts connections; Tango: has said that it is
     * ready; EPICS: has said that it serves, and its Channel Access port accepts connections), before the wait for
     * the board, with this deployment, which is not yet complete.
     *
     * \throws std::runtime_error naming what failed, with the end of the server's output where it has any
     */
    explicit ServerDeployment(const DeploymentOptions& options,
                              const std::function<void(ServerDeployment&)>& whileStarting = {});
    ~ServerDeployment();
    ServerDeployment(const ServerDeployment&) = delete;
    ServerDeployment& operator=(const ServerDeployment&) = delete;

    [[nodiscard]] const DeploymentOptions& options() const { return _options; }
    /**
     * Where clients reach the server, on the loopback address: OPC UA's endpoint (the server announces its host name,
     * which clients do not use), or the Tango device's name with the server's port, without a database. EPICS has
     * epicsPorts() and pvPrefix() instead.
     */
    [[nodiscard]] std::string url() const;
    [[nodiscard]] const EpicsPorts& epicsPorts() const { return _epicsPorts; }
    /** EPICS: what every process variable's name begins with, the configuration's "pvPrefix" ("LLRF:ROT:"). */
    [[nodiscard]] const std::string& pvPrefix() const { return _pvPrefix; }
    [[nodiscard]] std::string file(const std::string& name) const { return _directory + "/" + name; }
    [[nodiscard]] const std::string& username() const { return _username; }
    [[nodiscard]] const std::string& password() const { return _password; }
    /** The URI in the client certificate's subjectAltName, which a client must give as its applicationUri. */
    [[nodiscard]] static const char* clientApplicationUri();

    /**
     * The raw board, opened in this process through the deployment's dmap file, so that it maps the same shared memory
     * as the server's.
     */
    [[nodiscard]] ChimeraTK::Device& board() { return *_board; }

    [[nodiscard]] const Startup& startup() const { return _startup; }
    /** The time since the server's process started. */
    [[nodiscard]] std::chrono::steady_clock::duration sinceStart() const
    {
      return std::chrono::steady_clock::now() - _started;
    }
    /** The server's process, for its figures in /proc. */
    [[nodiscard]] pid_t pid() const { return _server; }

    /**
     * Sends the server SIGTERM, waits until its process has exited (killing it after the options' stopTimeout) and
     * removes the deployment, as the destructor does (which says what went wrong on standard error); then the
     * deployment serves no more, and a second stop() stops nothing.
     */
    Stop stop();

    /** The server's program name, for messages. */
    [[nodiscard]] const char* serverName() const;

    /** The last 40 lines of the server's output. */
    [[nodiscard]] std::string serverOutput() const;

    /** Installs the handler of SIGINT, SIGTERM and SIGHUP; to be called before any other thread is started. */
    static void handleStopSignals();

   private:
    friend struct LiveDeployment;

    void makeFiles();
    void start();
    void waitUntilServing(const std::function<void(ServerDeployment&)>& whileStarting);
    /**
     * Stops the server and removes what it leaves; returns what went wrong, or an empty string. Without `closeBoard`
     * the board stays open (for other threads until the process ends) and its shared memory is removed by name.
     */
    std::string cleanUp(bool closeBoard);

    DeploymentOptions _options;
    std::string _directory;
    unsigned short _port{};
    std::string _username{"bench"};
    std::string _password;
    std::string _tangoDevice;
    EpicsPorts _epicsPorts;
    std::string _pvPrefix;
    pid_t _server{-1};
    std::chrono::steady_clock::time_point _started;
    Startup _startup;
    std::chrono::steady_clock::duration _stopping{};
    std::string _shmTag;
    std::optional<ChimeraTK::Device> _board;
  };

} // namespace bench
