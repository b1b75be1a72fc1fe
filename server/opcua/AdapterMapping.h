// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "Credentials.h"

#include <optional>
#include <string>
#include <vector>

namespace tessavo {

  /**
   * The OPC UA adapter's mapping as the server hands it over, the port that the adapter will serve on, the server's
   * certificate and private key that it will load, the directory of the client certificates that it trusts (empty
   * without a <security>) and the first part of every node id.
   */
  struct AdapterMapping {
    std::string text;
    unsigned int port{};
    std::string certificateFile, privateKeyFile;
    std::string trustListDirectory;
    std::string rootFolder; ///< "tessavoServer" of the node id "ns=1;s=tessavoServer/cavity1/scale"
    /** The template asks for a history in a circular buffer, which the mapping leaves out (see below). */
    bool historyLeftOut{};
  };

  /** The name of the template's history setup that the server historizes the tables and totals with. */
  inline const std::string historySetup = "rotations";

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
   * The root folder is that of <config rootFolder="...">, else the <server applicationName="...">, else the
   * application's name, as the adapter takes it.
   *
   * Where the template's <config> has a <historizing> with a <setup name="rotations">, the mapping gives each of the
   * variables in \p historized (paths such as "/cavity1/cosineTable") that history: the adapter keeps the last
   * buffer_length values that it samples every interval ms, and answers a history read with at most
   * entries_per_response of them (or it keeps them in InfluxDB, with useInfluxBackend="true"). Each must be a whole
   * number from 1 up: the adapter would take anything else as some other number, or as its default. Where the OPC UA
   * stack's circular buffer cannot answer a history read as asked (\p circularHistoryAnswers false), the mapping has
   * no circular history and says so (historyLeftOut).
   *
   * \throws llrf::runtime_error naming the template and the problem
   */
  AdapterMapping composeAdapterMapping(const std::string& templateFile, const std::optional<Credentials>& login,
                                       const std::vector<std::string>& historized = {},
                                       bool circularHistoryAnswers = true);

} // namespace tessavo
