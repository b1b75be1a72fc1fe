// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "DeploymentClaim.h"

#include "llrf/Exception.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

namespace tessavo {

  namespace {

    /**
     * The process that holds a lock of the directory with this device and inode, as /proc/locks lists it ("1: FLOCK
     * ADVISORY WRITE 1234 08:01:131074 0 EOF"); nothing where it lists none, or only this process's.
     */
    std::optional<pid_t> lockHolder(const struct stat& directory)
    {
      std::ifstream locks("/proc/locks");
      std::ostringstream wanted;
      wanted << std::hex;
      wanted.fill('0');
      wanted.width(2);
      wanted << major(directory.st_dev) << ':';
      wanted.width(2);
      wanted << minor(directory.st_dev) << ':' << std::dec << directory.st_ino;
      for(std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, file;
        fields >> number >> kind;
        if(kind == "->") { // a waiter, listed below the lock it waits for
          fields >> kind;
        }
        fields >> mode >> access >> pid >> file;
        if(kind == "FLOCK" && file == wanted.str()) {
          const pid_t holder = std::stoi(pid);
          if(holder != ::getpid()) {
            return holder;
          }
        }
      }
      return std::nullopt;
    }

    /** The program of a process, as it was started, and its number: "tessavo-server-epics (process 1234)". */
    std::string describeProcess(pid_t pid)
    {
      std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
      std::string program;
      std::getline(cmdline, program, '\0');
      const std::string name =
          program.empty() ? std::string("a server") : std::filesystem::path(program).filename().string();
      return name + " (process " + std::to_string(pid) + ")";
    }

  } // namespace

  DeploymentClaim::DeploymentClaim() : _lock(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
  {
    std::error_code ignored;
    const std::string directory = std::filesystem::current_path(ignored).string();
    if(_lock < 0) {
      throw llrf::runtime_error(directory + ": cannot be opened: " + std::strerror(errno));
    }
    if(::flock(_lock, LOCK_EX | LOCK_NB) == 0) {
      return;
    }
    const int error = errno;
    struct stat status {};
    std::optional<pid_t> holder;
    if(error == EWOULDBLOCK && ::fstat(_lock, &status) == 0) {
      holder = lockHolder(status);
    }
    ::close(_lock);
    if(error != EWOULDBLOCK) {
      throw llrf::runtime_error(directory + ": cannot be locked: " + std::strerror(error));
    }
    throw llrf::runtime_error(directory + ": " + (holder ? describeProcess(*holder) : std::string("another server")) +
                              " serves this deployment already; a second server would write over its settings");
  }

  DeploymentClaim::DeploymentClaim(DeploymentClaim&& other) noexcept : _lock(std::exchange(other._lock, -1)) {}

  DeploymentClaim::~DeploymentClaim()
  {
    if(_lock >= 0) {
      ::close(_lock);
    }
  }

} // namespace tessavo
