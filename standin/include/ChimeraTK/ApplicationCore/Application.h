// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "Module.h"

#include <boost/thread/thread.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ChimeraTK {

  class TestFacility;

  /** What every application offers to the framework. */
  class ApplicationBase {
   public:
    virtual ~ApplicationBase() = default;
    /** Stops every module thread; a derived application must call it in its destructor. */
    virtual void shutdown() = 0;
  };

  /**
   * Root of the module tree; its name is not part of any path. At most one exists at a time. Initialisation and the
   * run are driven by TestFacility.
   */
  class Application : public ApplicationBase, public ModuleGroup {
   public:
    /**
     * Throws logic_error for an empty name, other characters than letters, digits and "_", or a second instance. Says
     * on standard output that it loads no configuration "<name>-config.xml"; throws logic_error if that file exists
     * in the working directory, as the stand-in cannot read it.
     */
    explicit Application(const std::string& name);
    /** Ends the process if the application was started and shutdown() was not called. */
    ~Application() override;

    /** Interrupts every module thread and joins it. Idempotent. */
    void shutdown() override;

    /** The application that exists; logic_error if there is none. */
    static Application& getInstance();

   private:
    friend class TestFacility;

    /** Creates FanIn inputs, checks and connects every variable network, creates the control-system ends. */
    void initialise(bool testableMode);
    /**
     * Sends the initial values, runs prepare() and starts the module threads. In testable mode it then waits until
     * every module has its initial values and all are blocked (logic_error if a module can never get them), and reads
     * each readable control-system end once.
     */
    void run();
    /** Lets the module threads run until all are blocked with nothing pending. */
    void waitUntilQuiescent();
    /** Whether a value waits in any module's input. */
    [[nodiscard]] bool hasPendingInput() const;
    /** The control-system end of a path, or null. */
    [[nodiscard]] std::shared_ptr<detail::AccessorImplBase> controlSystemEnd(const std::string& path) const;

    using Networks = std::map<std::string, std::vector<detail::AccessorImplBase*>>;
    void runInitialisationHooks(Module& module);
    /** Gathers the accessors below module by full path; path and description are the module's own, completed. */
    void collect(Module& module, const std::vector<std::string>& path, const std::string& description,
                 ApplicationModule* applicationModule, Networks& networks);
    void connect(const std::string& path, const std::vector<detail::AccessorImplBase*>& accessors);

    bool _testableMode{true};
    bool _started{false};
    std::vector<ApplicationModule*> _modules;
    std::map<std::string, std::shared_ptr<detail::AccessorImplBase>> _controlSystem;
    std::vector<boost::thread> _threads;
  };

} // namespace ChimeraTK
