// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <memory>
#include <string>

namespace tessavo {

  /**
   * Hands the mapping to the one process that opens `mappingFile` next, through a named pipe of that name (owner-only):
   * the adapter reads its mapping once, from a file of a fixed name, and this way the password never reaches the disk.
   * The name is removed as soon as the reader has opened the pipe; the text follows, from a thread of its own, and the
   * reader sees its end when all is written.
   */
  class MappingOffer {
   public:
    /** \throws llrf::runtime_error naming the file when the pipe cannot be made (also when the name exists) */
    MappingOffer(std::string mappingFile, std::string text);

    /** Withdraws the offer where nobody took it, removing the pipe, and waits for the writing thread. */
    ~MappingOffer();

    MappingOffer(const MappingOffer&) = delete;
    MappingOffer& operator=(const MappingOffer&) = delete;

    /** Removes the pipe's name if it is still there; for a process that ends without unwinding. */
    void removeName() noexcept;

   private:
    struct State;
    std::shared_ptr<State> _state;
  };

  /**
   * Removes a named pipe of the mapping's name that a start which died left behind (it never held anything on disk),
   * and says whether there was one. Anything else of that name is the operator's and is refused. To be called with the
   * deployment claimed (DeploymentClaim), so that the pipe is no running server's.
   *
   * \throws llrf::runtime_error when `mappingFile` is not a leftover pipe, or cannot be removed
   */
  bool removeLeftoverMapping(const std::string& mappingFile, const std::string& templateFile);

} // namespace tessavo
