// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

// What the server benchmarks ask of the operating system: files, programs and process groups, ports of 127.0.0.1, and
// the figures of a process in /proc. Errors are std::runtime_error naming what failed.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace bench {

  /** Throws std::runtime_error: `what` and the message of errno. */
  [[noreturn]] void failWithErrno(const std::string& what);

  std::string readFile(const std::string& name);
  /** Creates the file anew (never through an existing one) with the given permissions. */
  void writeFile(const std::string& name, const std::string& text, mode_t mode = 0644);
  /** Replaces the file by a new one with the text and the usual permissions. */
  void replaceFile(const std::string& name, const std::string& text);
  /** The last `count` lines of the file; none where it cannot be read. */
  std::string lastLines(const std::string& name, std::size_t count);

  /** Runs a program (no shell) with its output appended to `logFile`; throws unless it exits with 0. */
  void run(const std::vector<std::string>& command, const std::string& logFile);

  /** What the leader of a new process group runs. */
  struct GroupStart {
    std::string program;
    std::vector<std::string> arguments;   ///< argv, from argv[0] on
    std::vector<std::string> environment; ///< "NAME=value", in place of this process's values of those names
    std::string directory;                ///< where it runs
    std::string log;                      ///< its standard output and error, made anew
  };

  /**
   * Starts the program as the leader of a process group of its own. The kernel sends it SIGTERM should the thread
   * that started it end.
   */
  pid_t startProcessGroup(const GroupStart& start);
  /**
   * If the leader of a process group, a child of this process, has exited: kills what is left of its group, reaps it
   * and says how it ended ("status 1", "signal 6").
   */
  std::optional<std::string> reapIfEnded(pid_t leader);

  /** How a process group was stopped. */
  struct GroupStop {
    std::chrono::steady_clock::duration exited{}; ///< from SIGTERM until its leader had exited (or was killed)
    std::string problems;                         ///< what went wrong, each part ending in "; "; empty if nothing
  };

  /**
   * Sends the group of `leader` (a child of this process, named `name` in messages) SIGTERM, waits until the leader has
   * exited with status 0, killing the group after `timeout`, and then kills whatever of the group is left.
   */
  GroupStop stopProcessGroup(pid_t leader, const std::string& name, std::chrono::seconds timeout);

  /**
   * A port nobody uses right now for TCP or UDP on 127.0.0.1 (servers that take both of one number need both), as the
   * kernel hands out for port 0, and not handed out before by this process: deployments started side by side must not
   * share one, which SO_REUSEPORT would let them do.
   */
  unsigned short freePort();

  /** Whether something accepts TCP connections on the port of 127.0.0.1. */
  bool acceptsConnections(unsigned short port);

  std::string hostName();
  /** The name of the user that runs this process. */
  std::string userName();

  /** The load average of the last minute. */
  double loadAverage();
  /** The path of the first file the process has mapped whose path contains `part`; empty if none. */
  std::string mappedFile(pid_t pid, const std::string& part);

  /**
   * What a process holds: resident and proportional memory in MiB (the proportional set counts a library shared with
   * other processes in part), and threads.
   */
  struct ProcessFigures {
    double rssMiB{};
    double pssMiB{};
    double threads{};
  };
  ProcessFigures figuresOf(pid_t pid);

  /**
   * The CPU time of the threads of a process whose names begin with `threadPrefix` (all for an empty one), from their
   * scheduler statistics (nanoseconds, not clock ticks).
   */
  double cpuSeconds(pid_t pid, const std::string& threadPrefix = "");
  /** The user and system time of a process, of all its threads (clock ticks). */
  double userAndSystemSeconds(pid_t pid);
  /** The user and system time of the threads of a process whose names begin with `threadPrefix`. */
  double threadSeconds(pid_t pid, const std::string& threadPrefix);

} // namespace bench
