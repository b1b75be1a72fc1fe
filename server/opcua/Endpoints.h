// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <optional>
#include <set>
#include <string>

namespace tessavo {

  /** What an OPC UA server's endpoints offer its clients. */
  struct OfferedEndpoints {
    std::set<std::string> policies; ///< by name: "Basic256Sha256"
    std::set<std::string> modes;    ///< "None", "Sign", "SignAndEncrypt"
    bool anonymous{}, userName{}, certificate{}, issuedToken{};
  };

  /**
   * What the OPC UA server on the port of the loopback address offers, as its discovery endpoint tells every client;
   * nothing when it does not answer within 2 s.
   */
  std::optional<OfferedEndpoints> offeredEndpoints(unsigned int port);

} // namespace tessavo
