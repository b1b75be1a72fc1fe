// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "StartOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace tessavo {

  namespace {

    // write() may take only part of the text, so the loop goes on from what is written. An error
    // ends it early, and the caller is not told.
    void writeAll(int fd, const std::string& text)
    {
      for(std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if(n < 0 && errno == EINTR) {
          continue;
        }
        if(n <= 0) {
          return;
        }
        written += static_cast<std::size_t>(n);
      }
    }

  } // namespace

  struct StartOutputFilter::State {
    int original = -1;
    // At least 0 only while the filter is in place; finish() goes by this.
    int readEnd = -1;
    std::thread forwarder;
    // Filled by the forwarder thread and read by finish() after the join, so it needs no lock.
    std::vector<std::string> heldBackPolicies;
  };

  bool StartOutputFilter::holdsBack(const std::string& line, std::string& policy)
  {
    if(line.find("AccessControl: Unconfigured AccessControl. Users have all permissions.") != std::string::npos) {
      return true;
    }
    const std::string added = "Could not add SecurityPolicy#";
    const auto at = line.find(added);
    if(at == std::string::npos || line.find("BadCertificateInvalid") == std::string::npos) {
      return false;
    }
    // "SecurityPolicy#EccNistP256_AesGcm with error code" gives "EccNistP256_AesGcm". Without a
    // space after the name, the count is huge and substr stops at the line's end.
    const auto begin = at + added.size();
    policy = line.substr(begin, line.find(' ', begin) - begin);
    return policy.starts_with("Ecc");
  }

  StartOutputFilter::StartOutputFilter() : _state(std::make_unique<State>())
  {
    int ends[2];
    // What is still buffered was written before the filter and must reach the original output, not
    // the pipe.
    std::cout.flush();
    std::fflush(stdout);
    _state->original = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if(_state->original < 0 || ::pipe2(ends, O_CLOEXEC) != 0) {
      return; // the output stays as it is
    }
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    _state->readEnd = ends[0];
    // The thread uses the State through a plain pointer; finish(), which the destructor calls too,
    // joins it before the State goes.
    _state->forwarder = std::thread([state = _state.get()] {
      std::string pending;
      char buffer[4096];
      auto pass = [&](const std::string& line) {
        std::string policy;
        if(holdsBack(line, policy)) {
          if(!policy.empty()) {
            state->heldBackPolicies.push_back(policy);
          }
          return;
        }
        writeAll(state->original, line);
      };
      // A read can end in the middle of a line or bring several lines, so only whole ones are
      // judged and the rest waits in pending.
      for(;;) {
        const ssize_t n = ::read(state->readEnd, buffer, sizeof buffer);
        if(n < 0 && errno == EINTR) {
          continue;
        }
        if(n <= 0) {
          break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for(std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
          pass(pending.substr(0, end + 1));
          pending.erase(0, end + 1);
        }
      }
      if(!pending.empty()) {
        pass(pending);
      }
    });
  }

  std::vector<std::string> StartOutputFilter::finish()
  {
    if(_state->readEnd >= 0) {
      // Text still in the buffers was written under the filter, so it goes into the pipe before
      // standard output is switched back.
      std::cout.flush();
      std::fflush(stdout);
      // The pipe's last write end goes: the forwarder passes what is left and ends.
      ::dup2(_state->original, STDOUT_FILENO);
      _state->forwarder.join();
      ::close(_state->readEnd);
      _state->readEnd = -1;
    }
    if(_state->original >= 0) {
      ::close(_state->original);
      _state->original = -1;
    }
    // A second call, as from the destructor after an explicit one, finds both descriptors at -1
    // and returns the same list.
    return _state->heldBackPolicies;
  }

  StartOutputFilter::~StartOutputFilter()
  {
    finish();
  }

} // namespace tessavo
