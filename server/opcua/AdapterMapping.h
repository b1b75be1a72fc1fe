// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tessavo {

  /** An OPC UA user name and password, as the operator wrote them. */
  struct Credentials {
    std::string username;
    std::string password;
  };

  /**
   * Reads the credentials file: the user name on the first line, the password on the second, nothing after them but
   * an empty line; lines end with LF or CR LF. The file holds a secret, so it must be a regular file that neither its
   * group nor others may read or write (chmod 600).
   *
   * \throws llrf::runtime_error naming the file and what is wrong with it; the message holds no part of the secret
   */
  Credentials readCredentials(const std::string& fileName);

  /**
   * The OPC UA adapter's mapping as the server hands it over, the port that the adapter will serve on, the server's
   * certificate and private key that it will load and the directory of the client certificates that it trusts (empty
   * without a <security>).
   */
  struct AdapterMapping {
    std::string text;
    unsigned int port{};
    std::string certificateFile, privateKeyFile;
    std::string trustListDirectory;
  };

  /**
   * The adapter's mapping from the deployment's template and the login, if any.
   *
   * The template is a complete mapping file of the adapter without a <login>. With credentials, the mapping gets one
   * (the adapter then refuses anonymous sessions), and the template must configure encrypted endpoints only: a
   * <security> element without unsecure="true", since the adapter offers the password's encryption of its first
   * security policy, which would otherwise be the unencrypted one. Its trust list must hold a certificate: with none,
   * the OPC UA stack accepts every client certificate, also as a user's identity token, which would let any client in
   * without the password. A <security> must name the certificate and the private key. The port is that of
   * <server port="..."> in <config>, 16664 without one, as the adapter reads it. The mapping states the adapter's
   * default variable hierarchy where the template leaves it out, which the adapter would warn about at every start.
   *
   * \throws llrf::runtime_error naming the template and the problem
   */
  AdapterMapping composeAdapterMapping(const std::string& templateFile, const std::optional<Credentials>& login);

  /**
   * Hands the mapping to the one process that opens `mappingFile` next, through a named pipe of that name (owner-only):
   * the adapter reads its mapping once, from a file of a fixed name, and this way the password never reaches the disk.
   * The name is removed as soon as the reader has opened the pipe; the text follows, from a thread of its own, and the
   * reader sees its end when all is written.
   */
  class MappingOffer {
   public:
    /** \throws llrf::runtime_error naming the file when the pipe cannot be made (also when the name exists) */
    MappingOffer(std::string mappingFile, std::string text);

    /** Withdraws the offer where nobody took it, removing the pipe, and waits for the writing thread. */
    ~MappingOffer();

    MappingOffer(const MappingOffer&) = delete;
    MappingOffer& operator=(const MappingOffer&) = delete;

    /** Removes the pipe's name if it is still there; for a process that ends without unwinding. */
    void removeName() noexcept;

   private:
    struct State;
    std::shared_ptr<State> _state;
  };

  /**
   * The working directory, claimed for one server of this kind: a lock that is released when this is destroyed or the
   * process ends, however it ends.
   */
  class DeploymentClaim {
   public:
    DeploymentClaim(DeploymentClaim&& other) noexcept;
    DeploymentClaim& operator=(DeploymentClaim&& other) = delete;
    ~DeploymentClaim();

    /** Whether the claim removed a named pipe of the mapping's name that a start which died had left behind. */
    [[nodiscard]] bool removedLeftover() const { return _removedLeftover; }

   private:
    friend DeploymentClaim claimDeploymentDirectory(const std::string&, const std::string&);
    DeploymentClaim(int lock, bool removedLeftover) : _lock(lock), _removedLeftover(removedLeftover) {}

    int _lock;
    bool _removedLeftover;
  };

  /**
   * Prepares the working directory for a start: makes sure that no other server of this kind runs in it, and removes a
   * named pipe of the mapping's name that a start which died left behind (it never held anything on disk). Anything
   * else of that name is the operator's and is refused.
   *
   * \throws llrf::runtime_error when another server holds the directory or `mappingFile` is not a leftover pipe
   */
  DeploymentClaim claimDeploymentDirectory(const std::string& mappingFile, const std::string& templateFile);

  /**
   * Refuses a TCP port that another process listens on. The OPC UA stack binds its port so that a second server can
   * bind it too (SO_REUSEPORT), and the kernel then hands each new connection to one of them at random; this binds
   * every address of the port without that option, and releases it at once.
   *
   * \throws llrf::runtime_error naming the port when it is taken
   */
  void checkPortIsFree(unsigned int port);

} // namespace tessavo
