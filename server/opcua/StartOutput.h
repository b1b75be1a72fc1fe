// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tessavo {

  /**
   * While this exists, the process's standard output passes through a filter that holds back the lines of the
   * adapter's start that read as the opposite of what is so: the OPC UA stack's "Unconfigured AccessControl. Users
   * have all permissions.", logged before the adapter configures the login, and "Could not add SecurityPolicy#Ecc...
   * with error code BadCertificateInvalid" for the elliptic-curve policies, which reads as a fault of the certificate
   * where it is only not of their kind.
   * Everything else passes unchanged. To be made and ended while no other thread of the process writes to standard
   * output: the adapter's start, before the application's threads run.
   */
  class StartOutputFilter {
   public:
    StartOutputFilter();
    ~StartOutputFilter();
    StartOutputFilter(const StartOutputFilter&) = delete;
    StartOutputFilter& operator=(const StartOutputFilter&) = delete;

    /**
     * Ends the filter: what was written so far has passed it, and standard output is the one from before.
     * \returns the security policies whose lines were held back, by name ("EccNistP256_AesGcm")
     */
    std::vector<std::string> finish();

    /** Whether the filter holds a line back; \p policy gets the policy of a "Could not add" line. */
    static bool holdsBack(const std::string& line, std::string& policy);

   private:
    struct State;
    std::unique_ptr<State> _state;
  };

} // namespace tessavo
