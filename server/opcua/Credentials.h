// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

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

} // namespace tessavo
