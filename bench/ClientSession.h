// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <string>
#include <vector>

namespace bench {

  /**
   * A user's session with a deployment's server through its control system's own client, which names the variables
   * by their paths in the application ("/cavity1/scale", "/Configuration/CommonCalibration/angle"). It is used on the
   * thread that made it. Its errors are std::exceptions that say what failed.
   */
  class ClientSession {
   public:
    virtual ~ClientSession() = default;
    /** Writes a scalar input and returns once the server has confirmed it. */
    virtual void write(const std::string& path, double value) = 0;
    /**
     * Reads the whole tables of the deployment's length, as a panel reads a page of them (in one request where the
     * client has one), and returns their first elements; NaN for a table whose read failed because the server was
     * replacing it, which failedReads() counts.
     */
    virtual std::vector<float> readFirsts(const std::vector<std::string>& paths) = 0;
    [[nodiscard]] virtual unsigned int failedReads() const { return 0; }
  };

} // namespace bench
