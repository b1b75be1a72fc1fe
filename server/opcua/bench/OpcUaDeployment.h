// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ServerDeployment.h"

#include <memory>
#include <string>

namespace bench {

  /**
   * tessavo-server-opcua in a deployment, on a free port of 127.0.0.1: encrypted, the example's endpoints
   * (Basic256Sha256 and others, SignAndEncrypt) with a login of a fresh random password; otherwise only the endpoint
   * without security, with anonymous sessions. A server and a client certificate are made for each run, the client's
   * the only one in the server's trust list. The server serves once a session has read a node.
   */
  class OpcUaDeployment : public ServerDeployment {
   public:
    explicit OpcUaDeployment(const DeploymentOptions& options);

    /** The deployment as an OpcUaDeployment, which it must be. */
    static const OpcUaDeployment& of(const ServerDeployment& deployment);

    /** The server's endpoint on the loopback address (the server announces its host name, which clients do not use). */
    [[nodiscard]] std::string url() const;
    [[nodiscard]] const std::string& username() const { return _username; }
    [[nodiscard]] const std::string& password() const { return _password; }
    /** The URI in the client certificate's subjectAltName, which a client must give as its applicationUri. */
    [[nodiscard]] static const char* clientApplicationUri();

   protected:
    void prepare(std::string& config) override;
    std::unique_ptr<Probe> probe() override;

   private:
    unsigned short _port{};
    std::string _username{"bench"};
    std::string _password;
  };

} // namespace bench
