// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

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

  /** The OPC UA adapter's mapping file as the server writes it, and the port that the adapter will serve on. */
  struct AdapterMapping {
    std::string text;
    unsigned int port{};
  };

  /**
   * The adapter's mapping from the deployment's template and the login, if any.
   *
   * The template is a complete mapping file of the adapter without a <login>. With credentials, the mapping gets one
   * (the adapter then refuses anonymous sessions), and the template must configure encrypted endpoints only: a
   * <security> element without unsecure="true", since the adapter offers the password's encryption of its first
   * security policy, which would otherwise be the unencrypted one. Its trust list must hold a certificate: with none,
   * the OPC UA stack accepts every client certificate, also as a user's identity token, which would let any client in
   * without the password. The port is that of <server port="..."> in <config>, 16664 without one, as the adapter reads
   * it.
   *
   * \throws llrf::runtime_error naming the template and the problem
   */
  AdapterMapping composeAdapterMapping(const std::string& templateFile, const std::optional<Credentials>& login);

  /**
   * Writes the mapping file anew, readable by its owner only; an existing one is refused, not overwritten.
   *
   * \throws llrf::runtime_error naming the file and the problem; nothing is written then
   */
  void writeAdapterMapping(const std::string& mappingFile, const std::string& text);

  /**
   * Refuses a TCP port that another process listens on. The OPC UA stack binds its port so that a second server can
   * bind it too (SO_REUSEPORT), and the kernel then hands each new connection to one of them at random; this binds
   * every address of the port without that option, and releases it at once.
   *
   * \throws llrf::runtime_error naming the port when it is taken
   */
  void checkPortIsFree(unsigned int port);

} // namespace tessavo
