// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <ChimeraTK/Device.h>

#include <sys/types.h>

#include <optional>
#include <string>

namespace bench {

  /** What a temporary deployment of tessavo-server runs. */
  struct DeploymentOptions {
    unsigned int tableLength{};
    unsigned int instances{}; ///< rotations "cavity1" … "cavity<instances>", each with its two board registers
    /** The example's endpoints (Basic256Sha256 and others, SignAndEncrypt, with login); otherwise the unencrypted
     * endpoint with anonymous sessions. */
    bool encrypted{true};
    bool board{true}; ///< the example's board: a sharedMemoryDummy behind the logical name map

    bool operator==(const DeploymentOptions&) const = default;
  };

  /**
   * tessavo-server in a temporary copy of the example deployment: tables of the given length, a free port, a server
   * and a client certificate made for this run (the client's is the only one in the server's trust list), a fresh
   * random password. The server runs as a process group of its own and is stopped by the destructor, or by the
   * process-wide handler of SIGINT, SIGTERM and SIGHUP; should this process die otherwise, the kernel sends the server
   * SIGTERM. The shared memory of the board and the directory are removed with it.
   */
  class ServerDeployment {
   public:
    /**
     * Makes the deployment, starts the server and waits until it serves (and, with the board, until its device is
     * open).
     *
     * \throws std::runtime_error naming what failed, with the end of the server's output where it has any
     */
    explicit ServerDeployment(const DeploymentOptions& options);
    ~ServerDeployment();
    ServerDeployment(const ServerDeployment&) = delete;
    ServerDeployment& operator=(const ServerDeployment&) = delete;

    [[nodiscard]] const DeploymentOptions& options() const { return _options; }
    /** The endpoint on the loopback address; the server announces its host name, which clients do not use. */
    [[nodiscard]] std::string url() const;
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

    /** The last 40 lines of the server's output. */
    [[nodiscard]] std::string serverOutput() const;

    /** Installs the handler of SIGINT, SIGTERM and SIGHUP; to be called before any other thread is started. */
    static void handleStopSignals();

   private:
    friend struct LiveDeployment;

    void makeFiles();
    void start();
    void waitUntilServing();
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
    pid_t _server{-1};
    std::string _shmTag;
    std::optional<ChimeraTK::Device> _board;
  };

} // namespace bench
