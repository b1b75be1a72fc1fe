// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "Processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bench {

  namespace {

    using Clock = std::chrono::steady_clock;

    // To be called in the child between fork and exec, which both keep the signal mask.
    // handleStopSignals() blocks SIGTERM in this process; a server that started with that mask
    // would leave the SIGTERM of stopProcessGroup() pending rather than end at it.
    void unblockAllSignals()
    {
      sigset_t none;
      sigemptyset(&none);
      pthread_sigmask(SIG_SETMASK, &none, nullptr);
    }

    /** argv or envp for exec: pointers into the strings, which must outlive it. */
    std::vector<char*> pointersTo(const std::vector<std::string>& strings)
    {
      std::vector<char*> pointers;
      for(const auto& s : strings) {
        pointers.push_back(const_cast<char*>(s.c_str()));
      }
      // exec finds the end of the list by this null pointer.
      pointers.push_back(nullptr);
      return pointers;
    }

    /** This process's environment with `settings` ("NAME=value") in place of its own values of those names. */
    std::vector<std::string> environmentWith(const std::vector<std::string>& settings)
    {
      std::vector<std::string> environment;
      for(char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        // The name keeps its "=", so a setting "PATH=x" replaces PATH but leaves PATH_EXTRA alone.
        const std::string name = variable.substr(0, variable.find('=') + 1);
        if(std::none_of(settings.begin(), settings.end(), [&](const std::string& s) { return s.starts_with(name); })) {
          environment.push_back(variable);
        }
      }
      environment.insert(environment.end(), settings.begin(), settings.end());
      return environment;
    }

    /** How a process ended, from its wait status. */
    std::string endOf(int status)
    {
      return WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                               : "signal " + std::to_string(WTERMSIG(status));
    }

    /** Whether the child has exited, without reaping it: while it is a zombie its group's number stays its own. */
    bool exitedUnreaped(pid_t pid)
    {
      // Zeroed because waitid() with WNOHANG also returns 0 while the child still runs; si_pid
      // then stays 0 and does not match.
      siginfo_t info{};
      return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
    }

    /** Kills what is left of the group of the exited `leader` and reaps it; its wait status. */
    int reapGroup(pid_t leader)
    {
      ::kill(-leader, SIGKILL);
      // The leader is reaped only after the kill above, since once reaped its number could go to
      // another group. A leader that still runs dies by that kill, so the wait ends.
      int status = 0;
      while(::waitpid(leader, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }

    /**
     * The port of 127.0.0.1 that a socket of this type (SOCK_STREAM, SOCK_DGRAM) is bound to when it asks for `port`
     * (0: any free one), or 0 where that port is taken.
     */
    unsigned short bindable(int type, unsigned short port)
    {
      const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
      if(fd < 0) {
        failWithErrno("socket");
      }
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port);
      socklen_t length = sizeof address;
      // getsockname() overwrites the port asked for with the one bound, which for port 0 is the
      // kernel's choice.
      const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                         ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
      // close() may change errno, which freePort() reports when this returns 0.
      const int error = errno;
      ::close(fd);
      errno = error;
      return bound ? ntohs(address.sin_port) : 0;
    }

    /** The number in a line "Key: value ..." of a /proc file, or -1. */
    double procField(const std::string& file, const std::string& key)
    {
      std::ifstream in(file);
      for(std::string line; std::getline(in, line);) {
        // The colon keeps "Pss" from matching "Pss_Anon:". stod() skips the blanks before the
        // number and stops at the unit, so "VmRSS:   2048 kB" gives 2048.
        if(line.starts_with(key + ":")) {
          return std::stod(line.substr(key.size() + 1));
        }
      }
      return -1;
    }

    /** Whether a thread's name (/proc/.../comm) begins with `prefix`. */
    bool named(const std::filesystem::path& task, const std::string& prefix)
    {
      std::ifstream comm(task / "comm");
      std::string name;
      // An empty prefix matches any name that can be read; a thread that has ended meanwhile does
      // not match. The kernel keeps 15 characters of a thread's name, so a longer prefix finds
      // none.
      return std::getline(comm, name) && name.starts_with(prefix);
    }

    /** The user and system time in a /proc/.../stat file (clock ticks), in seconds. */
    double userAndSystemSeconds(const std::filesystem::path& statFile)
    {
      std::ifstream in(statFile);
      std::string stat;
      std::getline(in, stat);
      // The fields after the program's name, which may hold spaces, from the third on: utime and stime are 14 and 15.
      std::istringstream fields(stat.substr(stat.rfind(')') + 2));
      std::string field;
      double ticks = 0;
      // The first field read here is the state, number 3. At 100 ticks a second, a utime of 150
      // and a stime of 50 add up to 2 s.
      for(int n = 3; n <= 15 && fields >> field; ++n) {
        if(n >= 14) {
          ticks += std::stod(field);
        }
      }
      return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    std::string tasksOf(pid_t pid)
    {
      return "/proc/" + std::to_string(pid) + "/task";
    }

  } // namespace

  void failWithErrno(const std::string& what)
  {
    // errno is read only here, so nothing that may change it can come between the failed call and
    // this function.
    throw std::runtime_error(what + ": " + std::strerror(errno));
  }

  std::string readFile(const std::string& name)
  {
    std::ifstream in(name, std::ios::binary);
    if(!in) {
      throw std::runtime_error("cannot read " + name);
    }
    std::ostringstream text;
    // An empty file inserts nothing and sets the failbit of `text`, but str() still returns the
    // empty string.
    text << in.rdbuf();
    return text.str();
  }

  void writeFile(const std::string& name, const std::string& text, mode_t mode)
  {
    // O_EXCL makes this fail if the name exists, even as a symbolic link. The process's umask may
    // take permissions away from `mode`.
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if(fd < 0) {
      failWithErrno("cannot create " + name);
    }
    // A short write counts as a failure. close() comes first in the condition below, so the
    // descriptor is released even then.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if(::close(fd) != 0 || !written) {
      failWithErrno("cannot write " + name);
    }
  }

  void replaceFile(const std::string& name, const std::string& text)
  {
    // Without this the O_EXCL in writeFile() would refuse the name. A file that does not exist is
    // no error here.
    std::filesystem::remove(name);
    writeFile(name, text);
  }

  std::string lastLines(const std::string& name, std::size_t count)
  {
    std::ifstream in(name);
    std::deque<std::string> lines;
    for(std::string line; std::getline(in, line);) {
      lines.push_back(line);
      // Keeps no more than `count` lines in memory however long the file is: of a, b, c with a
      // count of 2, b and c remain.
      if(lines.size() > count) {
        lines.pop_front();
      }
    }
    std::string text;
    for(const auto& line : lines) {
      text += line + "\n";
    }
    return text;
  }

  void run(const std::vector<std::string>& command, const std::string& logFile)
  {
    // Made before the fork: in the child of a process with threads, the allocator's lock may be
    // held by a thread that does not exist there.
    std::vector<char*> argv = pointersTo(command);
    const pid_t pid = ::fork();
    if(pid < 0) {
      failWithErrno("fork");
    }
    if(pid == 0) {
      unblockAllSignals();
      // Appends, so several commands can share one log. If it cannot be opened, the program runs
      // with this process's own output.
      const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if(log >= 0) {
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
      }
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    int status = 0;
    // A signal handled during the wait interrupts it without the child having ended, so it is
    // taken up again.
    while(::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program that could not be executed ends up here too, with the 127 of the child's _exit().
    if(!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error(command[0] + " failed; see its output:\n" + readFile(logFile));
    }
  }

  pid_t startProcessGroup(const GroupStart& start)
  {
    // Made here: the child only execs.
    const std::vector<char*> argv = pointersTo(start.arguments);
    const std::vector<std::string> environment = environmentWith(start.environment);
    const std::vector<char*> envp = pointersTo(environment);
    // Taken before the fork, for the child to compare with.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if(pid < 0) {
      failWithErrno("fork");
    }
    if(pid == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // If the parent ended before prctl() took effect, its death signal will never come. The
      // child then has another parent and gives up rather than run on unattended.
      if(::getppid() != parent) {
        ::_exit(127);
      }
      unblockAllSignals();
      // Opened before chdir(), so a relative log name counts from this process's directory and not
      // from start.directory.
      const int out = ::open(start.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if(out < 0 || ::chdir(start.directory.c_str()) != 0) {
        ::_exit(127);
      }
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execve(start.program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    // Also here, so that the group exists before anything signals it.
    ::setpgid(pid, pid);
    // The child's pid is also the number of its group, which is why the functions below signal
    // -leader.
    return pid;
  }

  std::optional<std::string> reapIfEnded(pid_t leader)
  {
    // Returns at once while the leader runs, so it can be polled. After it has returned a value
    // the pid is reaped and must not be used again.
    if(!exitedUnreaped(leader)) {
      return std::nullopt;
    }
    return endOf(reapGroup(leader));
  }

  GroupStop stopProcessGroup(pid_t leader, const std::string& name, std::chrono::seconds timeout)
  {
    GroupStop stop;
    const auto signalled = Clock::now();
    ::kill(-leader, SIGTERM);
    const auto deadline = signalled + timeout;
    bool exited = false;
    // The leader is only looked at, not reaped, so that its group's number is still its own when
    // reapGroup() kills the rest. It is looked at once even with a timeout of 0.
    while(!(exited = exitedUnreaped(leader)) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Taken before the rest of the group is killed and reaped, so it is the leader's own time, to
    // about the 1 ms of the polling.
    stop.exited = Clock::now() - signalled;
    const int status = reapGroup(leader);
    // Asked first, because the status of a leader killed here only tells of that SIGKILL. One that
    // dies of SIGTERM itself, without handling it, is reported as "signal 15".
    if(!exited) {
      stop.problems = name + " did not stop within " + std::to_string(timeout.count()) + " s of SIGTERM, killed; ";
    } else if(!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      stop.problems = name + " ended with " + endOf(status) + " at SIGTERM; ";
    }
    return stop;
  }

  unsigned short freePort()
  {
    // Shared by all calls, so that deployments started from several threads get different ports.
    static std::mutex mutex;
    static std::set<unsigned short> handedOut;
    const std::lock_guard lock(mutex);
    for(;;) {
      const unsigned short port = bindable(SOCK_STREAM, 0);
      if(port == 0) {
        failWithErrno("cannot find a free port");
      }
      // The TCP port is tried for UDP as well and only then entered in the set. If UDP has it
      // taken, or insert() finds it handed out before, the loop asks the kernel for another.
      if(bindable(SOCK_DGRAM, port) == port && handedOut.insert(port).second) {
        return port;
      }
    }
  }

  bool acceptsConnections(unsigned short port)
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) {
      failWithErrno("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // Any failure to connect counts as no, not just a refusal. On success the server sees a
    // connection that closes without having sent anything.
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }

  std::string hostName()
  {
    char name[256] = {};
    // The last byte is left out and stays 0, since a name cut to fit may come without its
    // terminator.
    if(::gethostname(name, sizeof name - 1) != 0) {
      failWithErrno("gethostname");
    }
    return name;
  }

  std::string userName()
  {
    // Goes by the real user, not the effective one. The entry is in static storage that a later
    // call may overwrite; the return copies the name out of it.
    const passwd* user = ::getpwuid(::getuid());
    if(user == nullptr) {
      throw std::runtime_error("this process's user has no name");
    }
    return user->pw_name;
  }

  double loadAverage()
  {
    std::ifstream in("/proc/loadavg");
    // Stays -1 where the file cannot be opened.
    double load = -1;
    in >> load;
    return load;
  }

  std::string mappedFile(pid_t pid, const std::string& part)
  {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    for(std::string line; std::getline(in, line);) {
      // The columns before the path hold no slash, so the first one begins the path. Anonymous
      // memory and entries such as [heap] have none and are passed over.
      if(const auto at = line.find('/'); at != std::string::npos && line.find(part) != std::string::npos) {
        return line.substr(at);
      }
    }
    return "";
  }

  ProcessFigures figuresOf(pid_t pid)
  {
    const std::string proc = "/proc/" + std::to_string(pid);
    // /proc gives both sizes in kB, so 2048 becomes 2 MiB. A figure that cannot be read comes out
    // below zero.
    return {procField(proc + "/status", "VmRSS") / 1024, procField(proc + "/smaps_rollup", "Pss") / 1024,
            procField(proc + "/status", "Threads")};
  }

  double cpuSeconds(pid_t pid, const std::string& threadPrefix)
  {
    double total = 0;
    std::error_code error;
    // With the error code, a process that is gone gives an empty loop and a total of 0 instead of
    // an exception.
    for(const auto& task : std::filesystem::directory_iterator(tasksOf(pid), error)) {
      std::ifstream in(task.path() / "schedstat");
      double ns = 0;
      // The first number in schedstat is the time spent on a CPU, in nanoseconds; the others are
      // not read.
      if(named(task.path(), threadPrefix) && in >> ns) {
        total += ns;
      }
    }
    return total / 1e9;
  }

  double userAndSystemSeconds(pid_t pid)
  {
    // The path selects the overload that parses a stat file; a pid would call this function again.
    // The process's own file also includes threads that have ended, which threadSeconds() cannot
    // see.
    return userAndSystemSeconds(std::filesystem::path("/proc/" + std::to_string(pid) + "/stat"));
  }

  double threadSeconds(pid_t pid, const std::string& threadPrefix)
  {
    double total = 0;
    std::error_code error;
    for(const auto& task : std::filesystem::directory_iterator(tasksOf(pid), error)) {
      if(named(task.path(), threadPrefix)) {
        // Each thread's time comes in whole ticks, so threads that ran for less than one may add
        // nothing.
        total += userAndSystemSeconds(task.path() / "stat");
      }
    }
    return total;
  }

} // namespace bench
