// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <ChimeraTK/Device.h>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bench {

  /** What a temporary deployment of a server runs. */
  struct DeploymentOptions {
    unsigned int tableLength{};
    unsigned int instances{}; ///< rotations "cavity1" … "cavity<instances>", each with its two board registers
    /**
     * The example's encryption and login, where the control system has them; otherwise unencrypted with anonymous
     * sessions.
     */
    bool encrypted{true};
    bool board{true}; ///< the example's board: a sharedMemoryDummy behind the logical name map
    /** How long the server may take until every table is on the board (or until it serves, without the board). */
    std::chrono::seconds startTimeout{60};
    /** How long the server may take to exit after SIGTERM before it is killed. */
    std::chrono::seconds stopTimeout{30};

    bool operator==(const DeploymentOptions&) const = default;
  };

  /** How long the server took to start, from the start of its process. */
  struct Startup {
    /** Until a client that tried from the start had read the first rotation's cosine table (ServerDeployment::probe).
     */
    std::chrono::steady_clock::duration serving{};
    std::chrono::steady_clock::duration firstTable{}; ///< until that client's reads showed the table's first pass
    std::chrono::steady_clock::duration board{};      ///< until every cosine table is on the board (with the board)
  };

  /** How the server stopped. */
  struct Stop {
    std::chrono::steady_clock::duration exited{}; ///< from SIGTERM until its process had exited (or was killed)
    std::string problems;                         ///< what went wrong, with the end of its output; empty if nothing
  };

  /**
   * A server in a temporary deployment as `tessavo deployment` makes one from the example, with the rotations and free
   * ports of 127.0.0.1. Each control system's subclass, in its folder server/<cs>/bench, adds what its server needs to
   * run there and how its client sees it serve. The server runs as a process group of its own and is stopped by the
   * destructor, or by the process-wide handler of SIGINT, SIGTERM and SIGHUP; should this process die otherwise, the
   * kernel sends the server SIGTERM: to be made on a thread that outlives it, since the kernel sends that signal when
   * the thread that started the server ends. The shared memory of the board and the directory are removed with it.
   * Several may run at once.
   */
  class ServerDeployment {
   public:
    /**
     * Makes the deployment of T, a control system's subclass, starts its server and waits until a client of the
     * control system has read the first table of the first pass (and, with the board, until every table is on it).
     *
     * \throws std::runtime_error naming what failed, with the end of the server's output where it has any
     */
    template <typename T>
    static std::unique_ptr<ServerDeployment> make(const DeploymentOptions& options)
    {
      std::unique_ptr<ServerDeployment> deployment = std::make_unique<T>(options);
      deployment->start();
      return deployment;
    }

    virtual ~ServerDeployment();
    ServerDeployment(const ServerDeployment&) = delete;
    ServerDeployment& operator=(const ServerDeployment&) = delete;

    [[nodiscard]] const DeploymentOptions& options() const { return _options; }
    [[nodiscard]] std::string file(const std::string& name) const { return _directory + "/" + name; }

    /**
     * The raw board, opened in this process through the deployment's dmap file, so that it maps the same shared memory
     * as the server's.
     */
    [[nodiscard]] ChimeraTK::Device& board() { return *_board; }

    [[nodiscard]] const Startup& startup() const { return _startup; }
    /** The server's process, for its figures in /proc. */
    [[nodiscard]] pid_t pid() const { return _server; }

    /**
     * Sends the server SIGTERM, waits until its process has exited (killing it after the options' stopTimeout) and
     * removes the deployment, as the destructor does (which says what went wrong on standard error); then the
     * deployment serves no more, and a second stop() stops nothing.
     */
    Stop stop();

    /** The last 40 lines of the server's output. */
    [[nodiscard]] std::string serverOutput() const;

    /** Installs the handler of SIGINT, SIGTERM and SIGHUP; to be called before any other thread is started. */
    static void handleStopSignals();

    /** The variable that a probe reads, by its path in the application: the first rotation's cosine table. */
    static constexpr const char* probedVariable = "/cavity1/cosineTable";

    /**
     * A client of the control system's own, connected to the server by probe(), on the thread that makes the
     * deployment, which drops it once the server has started. Its errors are std::exceptions that say what failed.
     */
    class Probe {
     public:
      virtual ~Probe() = default;
      /** Reads the whole of probedVariable, the deployment's table length; its first element. */
      virtual float readFirst() = 0;
    };

   protected:
    /** A deployment of the server `program`, made and started by make(). */
    ServerDeployment(const DeploymentOptions& options, const std::string& program);

    /** The deployment's configuration, in its directory. */
    static constexpr const char* configFile = "tessavoServer-config.xml";

    /**
     * Adapts the deployment to this run, once `tessavo deployment` has made it in the directory: the configuration's
     * text (`config`, written to its file afterwards) and the control system's own files (free ports, credentials).
     */
    virtual void prepare(std::string& config) = 0;
    /** The server's command line after its name. */
    [[nodiscard]] virtual std::vector<std::string> arguments() const { return {}; }
    /** What the server's environment has in place of this process's ("NAME=value"). */
    [[nodiscard]] virtual std::vector<std::string> environment() const { return {}; }
    /**
     * One attempt to connect a client, which fails soon where the server does not serve yet: then it throws a
     * std::exception that says why. The server serves once a client that it connected has read probedVariable.
     */
    virtual std::unique_ptr<Probe> probe() = 0;

   private:
    friend struct LiveDeployment;

    void start();
    void makeFiles();
    void launch();
    void waitUntilServing();
    /**
     * Stops the server and removes what it leaves; returns what went wrong, or an empty string. Without `closeBoard`
     * the board stays open (for other threads until the process ends) and its shared memory is removed by name.
     */
    std::string cleanUp(bool closeBoard);

    DeploymentOptions _options;
    std::string _program;
    std::string _serverName; ///< for messages
    std::string _directory;
    pid_t _server{-1};
    std::chrono::steady_clock::time_point _started;
    Startup _startup;
    std::chrono::steady_clock::duration _stopping{};
    std::string _shmTag;
    std::optional<ChimeraTK::Device> _board;
  };

} // namespace bench
