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
   * an empty line. The file holds a secret, so it must be a regular file that neither its group nor others may read
   * or write (chmod 600).
   *
   * \throws llrf::runtime_error naming the file and what is wrong with it
   */
  Credentials readCredentials(const std::string& fileName);

  /**
   * Writes the OPC UA adapter's mapping file from the deployment's template and the login, if any.
   *
   * The template is a complete mapping file of the adapter without a <login>. With credentials, the mapping gets one
   * (the adapter then refuses anonymous sessions), and the template must configure encrypted endpoints only: a
   * <security> element without unsecure="true", since the adapter offers the password's encryption of its first
   * security policy, which would otherwise be the unencrypted one. The mapping file is created anew, readable by its
   * owner only; an existing one is refused, not overwritten.
   *
   * \throws llrf::runtime_error naming the file and the problem; nothing is written then
   */
  void writeAdapterMapping(const std::string& templateFile, const std::string& mappingFile,
                           const std::optional<Credentials>& login);

} // namespace tessavo
