// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <string>

namespace tessavo {

  /**
   * Checks the OPC UA server's certificate and private key before the adapter loads them, which it does without a
   * check of its own: it crashes on a missing file, ends with an unexplained exception on a key it cannot read, and
   * serves with a key that is not the certificate's, whereupon every client's secure channel fails. Both files must be
   * readable, in DER or PEM form as the OPC UA stack reads them, the key without a passphrase, and the key must be the
   * certificate's.
   *
   * \throws llrf::runtime_error naming the file and what is wrong with it
   */
  void checkServerCertificate(const std::string& certificateFile, const std::string& privateKeyFile);

} // namespace tessavo
