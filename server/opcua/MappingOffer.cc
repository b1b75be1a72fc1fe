// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "MappingOffer.h"

#include "llrf/Exception.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

namespace tessavo {

  namespace {

    [[noreturn]] void fail(const std::string& fileName, const std::string& problem)
    {
      throw llrf::runtime_error(fileName + ": " + problem);
    }

  } // namespace

  struct MappingOffer::State {
    std::string file;
    std::string text;
    std::atomic<bool> named{true};
    std::thread writer;

    void unname() noexcept
    {
      if(named.exchange(false)) {
        ::unlink(file.c_str());
      }
    }
  };

  MappingOffer::MappingOffer(std::string mappingFile, std::string text) : _state(std::make_shared<State>())
  {
    _state->file = std::move(mappingFile);
    _state->text = std::move(text);
    const char* file = _state->file.c_str();
    // Owner-only whatever the umask; mkfifo() refuses an existing name, a link included.
    if(::mkfifo(file, S_IRUSR | S_IWUSR) != 0) {
      _state->named = false;
      fail(_state->file,
           errno == EEXIST ? std::string("exists already") : std::string("cannot be made: ") + std::strerror(errno));
    }
    if(::chmod(file, S_IRUSR | S_IWUSR) != 0) {
      const int error = errno;
      _state->unname();
      fail(_state->file, std::string("cannot be made owner-only: ") + std::strerror(error));
    }
    _state->writer = std::thread([state = _state] {
      // A reader that goes away early gives EPIPE, not the signal that would end the process.
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      int fd = -1;
      while((fd = ::open(state->file.c_str(), O_WRONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
      }
      // Opened when the reader has opened its end: the name is not needed any more.
      state->unname();
      if(fd < 0) {
        return;
      }
      for(std::size_t written = 0; written < state->text.size();) {
        const ssize_t n = ::write(fd, state->text.data() + written, state->text.size() - written);
        if(n < 0 && errno == EINTR) {
          continue;
        }
        if(n <= 0) {
          break;
        }
        written += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }

  MappingOffer::~MappingOffer()
  {
    if(_state->named) {
      // Nobody took it: a reader of our own releases the writer, which finds the pipe closed at its first write.
      const int fd = ::open(_state->file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      _state->unname();
      if(fd >= 0) {
        ::close(fd);
      }
    }
    if(_state->writer.joinable()) {
      _state->writer.join();
    }
  }

  void MappingOffer::removeName() noexcept
  {
    _state->unname();
  }

  bool removeLeftoverMapping(const std::string& mappingFile, const std::string& templateFile)
  {
    struct stat status {};
    if(::lstat(mappingFile.c_str(), &status) != 0) {
      return false;
    }
    // What a start that died leaves: its pipe, which never held anything on disk.
    if(S_ISFIFO(status.st_mode) && status.st_uid == ::geteuid()) {
      if(::unlink(mappingFile.c_str()) != 0 && errno != ENOENT) {
        fail(mappingFile, std::string("is left from an earlier start but cannot be removed: ") + std::strerror(errno));
      }
      return true;
    }
    fail(mappingFile, "exists already; the server hands the adapter its mapping at every start from " + templateFile +
                          ", so move its settings there and remove it");
  }

} // namespace tessavo
