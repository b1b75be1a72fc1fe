// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <string>

namespace tessavo {

  /**
   * The working directory, claimed for one server, whatever its control system: two servers in one deployment would
   * write one settings file over the other's. A lock on the directory itself, which the kernel releases when this is
   * destroyed or the process ends, however it ends; it needs no file, so a directory that cannot be written is
   * claimed too (and refused by the checks that follow, with their reason).
   */
  class DeploymentClaim {
   public:
    /**
     * Claims the working directory.
     *
     * \throws llrf::runtime_error naming the directory and, where it can be found, the program and process of the
     *   server that holds it
     */
    DeploymentClaim();
    DeploymentClaim(DeploymentClaim&& other) noexcept;
    DeploymentClaim& operator=(DeploymentClaim&& other) = delete;
    DeploymentClaim(const DeploymentClaim&) = delete;
    DeploymentClaim& operator=(const DeploymentClaim&) = delete;
    ~DeploymentClaim();

   private:
    int _lock;
  };

} // namespace tessavo
