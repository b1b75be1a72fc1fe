// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <string>
#include <vector>

namespace tessavo {

  /**
   * Checks the OPC UA server's certificate and private key before the adapter loads them, which it does without a
   * check of its own: it crashes on a missing file, ends with an unexplained exception on a key it cannot read, and
   * serves with a key that is not the certificate's, or with a certificate out of its period of validity, whereupon
   * every client's secure channel fails. Both files must be readable, in DER or PEM form as the OPC UA stack reads
   * them, the key without a passphrase, the key must be the certificate's, and the certificate valid now.
   *
   * \throws llrf::runtime_error naming the file and what is wrong with it; for the period of validity, its dates and
   * the time now
   */
  void checkServerCertificate(const std::string& certificateFile, const std::string& privateKeyFile);

  /**
   * What the server should say about the certificates in its trust list directory, one message for each that has
   * expired or is not valid yet, naming the file and its dates: a client that presents it cannot connect. Files that
   * hold no certificate are not looked at; none without a directory, or with one that cannot be read.
   */
  std::vector<std::string> trustListProblems(const std::string& trustListDirectory);

} // namespace tessavo
