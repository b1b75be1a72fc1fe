// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "OpcUaDeployment.h"

#include "ControlSystems.h"
#include "OpcUaClient.h"
#include "Processes.h"
#include "TextEdits.h"

#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>

namespace bench {

  namespace {

    /** A self-signed certificate (DER) and its key (DER) for OPC UA, RSA 2048 and SHA-256 as the example's. */
    void makeCertificate(const ServerDeployment& deployment, const std::string& subject, const std::string& altNames,
                         const std::string& extendedKeyUsage, const std::string& certificate, const std::string& key)
    {
      const std::string log = deployment.file("openssl.log");
      const std::string pem = deployment.file("key.pem");
      run({"openssl",
           "req",
           "-x509",
           "-newkey",
           "rsa:2048",
           "-sha256",
           "-days",
           "30",
           "-nodes",
           "-subj",
           subject,
           "-addext",
           "subjectAltName=" + altNames,
           "-addext",
           "keyUsage=digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign",
           "-addext",
           "extendedKeyUsage=" + extendedKeyUsage,
           "-outform",
           "DER",
           "-out",
           certificate,
           "-keyout",
           pem},
          log);
      run({"openssl", "pkey", "-in", pem, "-outform", "DER", "-out", key}, log);
      std::filesystem::remove(pem);
    }

    std::string randomPassword()
    {
      static constexpr char letters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
      std::random_device device;
      std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
      std::string password;
      for(int i = 0; i < 24; ++i) {
        password += letters[pick(device)];
      }
      return password;
    }

    /** A session of open62541's client that reads the probed table. */
    class SessionProbe : public ServerDeployment::Probe {
     public:
      explicit SessionProbe(const OpcUaDeployment& deployment)
          : _client(deployment), _length(deployment.options().tableLength)
      {
      }

      float readFirst() override { return _client.readFirst(_node, _length); }

     private:
      opcUa::Client _client;
      std::string _node{opcUa::nodePath(ServerDeployment::probedVariable)};
      unsigned int _length;
    };

    const ControlSystemRegistrar registrar({.name = "opcua",
                                            .deploy = ServerDeployment::make<OpcUaDeployment>,
                                            .openSession = opcUa::openSession,
                                            .fleet = true});

  } // namespace

  OpcUaDeployment::OpcUaDeployment(const DeploymentOptions& options)
      : ServerDeployment(options, TESSAVO_SERVER_OPCUA_PROGRAM)
  {
  }

  const OpcUaDeployment& OpcUaDeployment::of(const ServerDeployment& deployment)
  {
    return dynamic_cast<const OpcUaDeployment&>(deployment);
  }

  std::string OpcUaDeployment::url() const
  {
    return "opc.tcp://127.0.0.1:" + std::to_string(_port);
  }

  const char* OpcUaDeployment::clientApplicationUri()
  {
    return "urn:tessavo:benchServer:client";
  }

  void OpcUaDeployment::prepare(std::string& config)
  {
    const bool encrypted = options().encrypted;
    if(!encrypted) {
      config = withoutModule(config, "Login", file(configFile));
    }
    _port = freePort();
    const std::string templateName = file("tessavoServer-opcua.xml");
    std::string mapping =
        replaceOnce(readFile(templateName), "port=\"16664\"", "port=\"" + std::to_string(_port) + "\"", templateName);
    if(!encrypted) {
      mapping = replaceOnce(mapping, "unsecure=\"false\"", "unsecure=\"true\"", templateName);
    }
    replaceFile(templateName, mapping);

    for(const char* directory : {"pki/trusted", "pki/blocked", "pki/issuers"}) {
      std::filesystem::create_directories(file(directory));
    }
    const std::string host = hostName();
    makeCertificate(*this, "/CN=tessavoServer@" + host,
                    "URI:urn:" + host + ":ChimeraTK:tessavoServer,DNS:" + host + ",DNS:localhost,IP:127.0.0.1",
                    "serverAuth,clientAuth", file("pki/server_cert.der"), file("pki/server_key.der"));
    makeCertificate(*this, "/CN=tessavo benchServer client",
                    std::string("URI:") + clientApplicationUri() + ",DNS:localhost", "clientAuth,serverAuth",
                    file("client_cert.der"), file("client_key.der"));
    std::filesystem::copy_file(file("client_cert.der"), file("pki/trusted/client_cert.der"));

    if(encrypted) {
      _password = randomPassword();
      writeFile(file("tessavoServer.credentials"), _username + "\n" + _password + "\n", 0600);
    }
  }

  std::unique_ptr<ServerDeployment::Probe> OpcUaDeployment::probe()
  {
    // open62541's client notices a refused connection only after a second.
    if(!acceptsConnections(_port)) {
      throw std::runtime_error("no connection to " + url());
    }
    return std::make_unique<SessionProbe>(*this);
  }

} // namespace bench
