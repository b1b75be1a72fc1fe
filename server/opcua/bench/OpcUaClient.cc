// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "OpcUaClient.h"

#include "Processes.h"

#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/log_stdout.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace bench::opcUa {

  namespace {

    UA_ByteString bytes(std::string& data)
    {
      return {data.size(), reinterpret_cast<UA_Byte*>(data.data())};
    }

    /** The application's variables are below the root object "tessavoServer". */
    class OpcUaSession : public ClientSession {
     public:
      explicit OpcUaSession(const OpcUaDeployment& deployment)
          : _client(deployment), _length(deployment.options().tableLength)
      {
      }

      void write(const std::string& path, double value) override { _client.write(nodePath(path), value); }

      std::vector<float> readFirsts(const std::vector<std::string>& paths) override
      {
        std::vector<std::string> nodes;
        for(const auto& path : paths) {
          nodes.push_back(nodePath(path));
        }
        return _client.readFirsts(nodes, _length);
      }

     private:
      Client _client;
      unsigned int _length;
    };

  } // namespace

  void fail(const std::string& what, UA_StatusCode status)
  {
    throw std::runtime_error(what + ": " + UA_StatusCode_name(status));
  }

  std::string nodePath(const std::string& path)
  {
    return "tessavoServer" + path;
  }

  UA_NodeId node(const std::string& path)
  {
    return UA_NODEID_STRING(1, const_cast<char*>(path.c_str()));
  }

  Client::Client(const OpcUaDeployment& deployment)
  {
    UA_ClientConfig config;
    std::memset(&config, 0, sizeof config);
    config.logging = UA_Log_Stdout_new(UA_LOGLEVEL_ERROR);
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    if(deployment.options().encrypted) {
      std::string certificate = readFile(deployment.file("client_cert.der"));
      std::string key = readFile(deployment.file("client_key.der"));
      // The client trusts exactly the certificate made for this server.
      std::string server = readFile(deployment.file("pki/server_cert.der"));
      const UA_ByteString trusted = bytes(server);
      status = UA_ClientConfig_setDefaultEncryption(&config, bytes(certificate), bytes(key), &trusted, 1, nullptr, 0);
      config.securityMode = UA_MESSAGESECURITYMODE_SIGNANDENCRYPT;
      config.securityPolicyUri = UA_STRING_ALLOC("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
      UA_String_clear(&config.clientDescription.applicationUri);
      config.clientDescription.applicationUri = UA_STRING_ALLOC(OpcUaDeployment::clientApplicationUri());
    } else {
      status = UA_ClientConfig_setDefault(&config);
      config.securityMode = UA_MESSAGESECURITYMODE_NONE;
      config.securityPolicyUri = UA_STRING_ALLOC("http://opcfoundation.org/UA/SecurityPolicy#None");
    }
    if(status != UA_STATUSCODE_GOOD || (_client = UA_Client_newWithConfig(&config)) == nullptr) {
      UA_ClientConfig_clear(&config);
      fail("cannot configure the OPC UA client", status);
    }
    const std::string url = deployment.url();
    status = deployment.options().encrypted
                 ? UA_Client_connectUsername(_client, url.c_str(), deployment.username().c_str(),
                                             deployment.password().c_str())
                 : UA_Client_connect(_client, url.c_str());
    if(status != UA_STATUSCODE_GOOD) {
      UA_Client_delete(_client);
      fail("cannot connect to " + url, status);
    }
  }

  Client::~Client()
  {
    // A synchronous disconnect waits a tenth of a second for its own close of the connection; this one waits for the
    // server's answers alone.
    UA_Client_disconnectAsync(_client);
    UA_SecureChannelState channel = UA_SECURECHANNELSTATE_OPEN;
    for(int turn = 0; turn < 1000 && channel != UA_SECURECHANNELSTATE_CLOSED; ++turn) {
      UA_Client_run_iterate(_client, 1);
      UA_Client_getState(_client, &channel, nullptr, nullptr);
    }
    UA_Client_delete(_client);
  }

  void Client::write(const std::string& path, double value)
  {
    UA_Variant variant;
    UA_Variant_setScalar(&variant, &value, &UA_TYPES[UA_TYPES_DOUBLE]);
    if(const UA_StatusCode status = UA_Client_writeValueAttribute(_client, node(path), &variant);
       status != UA_STATUSCODE_GOOD) {
      fail("write of " + path, status);
    }
  }

  float Client::readFirst(const std::string& path, unsigned int length)
  {
    UA_Variant variant;
    UA_Variant_init(&variant);
    const UA_StatusCode status = UA_Client_readValueAttribute(_client, node(path), &variant);
    const bool table = UA_Variant_hasArrayType(&variant, &UA_TYPES[UA_TYPES_FLOAT]) && variant.arrayLength == length;
    const float first = table ? static_cast<const float*>(variant.data)[0] : 0.0f;
    UA_Variant_clear(&variant);
    if(status != UA_STATUSCODE_GOOD) {
      fail("read of " + path, status);
    }
    if(!table) {
      throw std::runtime_error("read of " + path + ": not a Float array of " + std::to_string(length));
    }
    return first;
  }

  std::vector<float> Client::readFirsts(const std::vector<std::string>& paths, unsigned int length)
  {
    std::vector<UA_ReadValueId> items(paths.size());
    for(std::size_t i = 0; i < paths.size(); ++i) {
      UA_ReadValueId_init(&items[i]);
      items[i].nodeId = node(paths[i]);
      items[i].attributeId = UA_ATTRIBUTEID_VALUE;
    }
    UA_ReadRequest request;
    UA_ReadRequest_init(&request);
    request.nodesToRead = items.data();
    request.nodesToReadSize = items.size();
    UA_ReadResponse response = UA_Client_Service_read(_client, request);
    std::string problem;
    std::vector<float> firsts;
    if(response.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
      problem = std::string("read: ") + UA_StatusCode_name(response.responseHeader.serviceResult);
    } else if(response.resultsSize != paths.size()) {
      problem = "read: " + std::to_string(response.resultsSize) + " results for " + std::to_string(paths.size());
    }
    for(std::size_t i = 0; problem.empty() && i < paths.size(); ++i) {
      const UA_DataValue& result = response.results[i];
      if(!result.hasValue || !UA_Variant_hasArrayType(&result.value, &UA_TYPES[UA_TYPES_FLOAT]) ||
         result.value.arrayLength != length) {
        problem = "read of " + paths[i] + ": not a Float array of " + std::to_string(length);
      } else {
        firsts.push_back(static_cast<const float*>(result.value.data)[0]);
      }
    }
    UA_ReadResponse_clear(&response);
    if(!problem.empty()) {
      throw std::runtime_error(problem);
    }
    return firsts;
  }

  std::unique_ptr<ClientSession> openSession(const ServerDeployment& deployment)
  {
    return std::make_unique<OpcUaSession>(OpcUaDeployment::of(deployment));
  }

} // namespace bench::opcUa
