// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ClientSession.h"
#include "OpcUaDeployment.h"

#include <open62541/client.h>

#include <memory>
#include <string>
#include <vector>

namespace bench::opcUa {

  [[noreturn]] void fail(const std::string& what, UA_StatusCode status);

  /** The path of a variable's node below the root, by its path in the application ("tessavoServer/cavity1/angle"). */
  std::string nodePath(const std::string& path);

  /** A node id of the server's tree, by its path below the root ("tessavoServer/cavity1/angle"); it does not own it. */
  UA_NodeId node(const std::string& path);

  /** A session of open62541's client, as the deployment asks: encrypted with the login, or unencrypted. */
  class Client {
   public:
    /** \throws std::runtime_error when the session cannot be opened */
    explicit Client(const OpcUaDeployment& deployment);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void write(const std::string& path, double value);

    /** Reads the whole table, as a user reads it, and returns its first element. */
    float readFirst(const std::string& path, unsigned int length);

    /** Reads the whole tables in one request, as a user's panel reads them, and returns their first elements. */
    std::vector<float> readFirsts(const std::vector<std::string>& paths, unsigned int length);

    UA_Client* get() { return _client; }

   private:
    UA_Client* _client{};
  };

  /** A ClientSession by open62541's client; the deployment must be an OpcUaDeployment. */
  std::unique_ptr<ClientSession> openSession(const ServerDeployment& deployment);

} // namespace bench::opcUa
