// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ChimeraTK/ApplicationCore/Application.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <iostream>

namespace ChimeraTK {

  namespace {
    // Non-null exactly while an Application is alive, which is what getInstance() and the
    // one-at-a-time check in the constructor test.
    Application* instance = nullptr;

    /** Applies a module or variable name to a path: a leading "/" starts at the root, "." stays, ".." goes up. */
    std::vector<std::string> resolve(std::vector<std::string> path, const std::string& name)
    {
      if(name.starts_with('/'))
        path.clear();
      // Splits the name at each slash and applies the components one by one to the copy of the
      // path. For example, path {"A","B"} with name "../c" drops "B", then appends "c", giving
      // {"A","c"}.
      std::string::size_type start = 0;
      while(start <= name.size()) {
        // For the last component find() returns npos, so the end is clamped to the name's size;
        // start then becomes size + 1 and the loop ends.
        auto end = std::min(name.find('/', start), name.size());
        const auto component = name.substr(start, end - start);
        if(component == "..") {
          if(path.empty())
            throw logic_error("'" + name + "' leads above the root of the process variable tree.");
          path.pop_back();
        } else if(!component.empty() && component != ".") {
          path.push_back(component);
        }
        start = end + 1;
      }
      return path;
    }

    std::string toString(const std::vector<std::string>& path)
    {
      std::string result;
      for(const auto& component : path)
        result += "/" + component;
      // The empty path is the root and prints as "/", while {"A","x"} prints as "/A/x". These
      // strings are the keys by which accessors are joined into networks.
      return result.empty() ? "/" : result;
    }

    /** "<outer> - <inner>", each part only when non-empty. */
    std::string completeDescription(const std::string& outer, const std::string& inner)
    {
      if(outer.empty())
        return inner;
      if(inner.empty())
        return outer;
      return outer + " - " + inner;
    }
  } // namespace

  Application::Application(const std::string& name)
  {
    // The lambda takes an unsigned char because isalnum() is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    const bool legal = !name.empty() && std::all_of(name.begin(), name.end(),
                                                    [](unsigned char c) { return std::isalnum(c) || c == '_'; });
    if(!legal)
      throw logic_error("Application name '" + name + "' must consist of letters, digits and underscores.");
    if(instance)
      throw logic_error("Another Application already exists; only one may exist at a time.");
    // ApplicationCore reads "<name>-config.xml" from the working directory at this point and says so on standard
    // output when there is none. The stand-in reads no configuration, so a file that would change the application is
    // refused rather than ignored.
    const std::string configFile = name + "-config.xml";
    if(std::filesystem::exists(configFile)) {
      throw logic_error("The stand-in framework reads no configuration files, but '" + configFile +
                        "' exists in the working directory.");
    }
    std::cout << "Could not load configuration " << configFile << ", assuming no configuration wanted." << std::endl;
    _name = name;
    // Registered only after every check has passed: a constructor that throws runs no destructor,
    // so an earlier assignment would leave a dangling pointer behind.
    instance = this;
    // The engine belongs to the process and outlives each application, so the state of a previous
    // one must be cleared here.
    detail::engine().reset();
  }

  Application::~Application()
  {
    if(!_threads.empty()) {
      // The modules and their accessors are already gone while their threads may still use them.
      std::cerr << "Application '" << _name << "' destroyed without shutdown(): call it in the derived destructor."
                << std::endl;
      std::terminate();
    }
    instance = nullptr;
  }

  Application& Application::getInstance()
  {
    if(!instance)
      throw logic_error("Application::getInstance() called while no Application exists.");
    return *instance;
  }

  void Application::shutdown()
  {
    // All threads are interrupted before the first join, so they wind down side by side. An
    // interruption takes effect at an interruption point such as a condition wait, so join() lasts
    // until each thread reaches one or returns by itself. A second call finds no threads to stop.
    for(auto& thread : _threads)
      thread.interrupt();
    for(auto& thread : _threads)
      thread.join();
    _threads.clear();
    for(auto* module : _modules)
      module->_waiter.threadRunning = false;
  }

  void Application::initialise(bool testableMode)
  {
    _testableMode = testableMode;
    // Hooks run before the tree is walked, so that accessors they register or rename still end up
    // in the right network.
    runInitialisationHooks(*this);
    Networks networks;
    collect(*this, {}, "", nullptr, networks);
    for(const auto& [path, accessors] : networks)
      connect(path, accessors);
    // Steps start from a paused engine; run() lifts the pause through waitUntilQuiescent().
    detail::engine().paused = _testableMode;
  }

  void Application::runInitialisationHooks(Module& module)
  {
    for(auto* hook : module._hooks)
      hook->initialise();
    for(auto* submodule : module._submodules)
      runInitialisationHooks(*submodule);
  }

  // Walks the tree depth first and files each accessor under its resolved path; equal paths form
  // one network. In a module at "/A", an accessor named "../B/x" therefore meets an accessor "x"
  // of module "/B". The enclosing ApplicationModule is handed down, so accessors in nested groups
  // share its thread's WaitState, while accessors outside such a module keep a null waiter.
  void Application::collect(Module& module, const std::vector<std::string>& path, const std::string& description,
                            ApplicationModule* applicationModule, Networks& networks)
  {
    if(auto* m = dynamic_cast<ApplicationModule*>(&module)) {
      applicationModule = m;
      _modules.push_back(m);
    }
    for(auto* accessor : module._accessors) {
      // This prefixes the description in place, so walking the same tree twice would repeat the
      // owners' part.
      accessor->description = completeDescription(description, accessor->description);
      accessor->module = applicationModule;
      if(applicationModule)
        accessor->waiter = &applicationModule->_waiter;
      networks[toString(resolve(path, accessor->name))].push_back(accessor);
    }
    for(auto* submodule : module._submodules) {
      collect(*submodule, resolve(path, submodule->_name), completeDescription(description, submodule->_description),
              applicationModule, networks);
    }
  }

  void Application::connect(const std::string& path, const std::vector<detail::AccessorImplBase*>& accessors)
  {
    using detail::Role;
    // The list has at least one element, because collect() creates a network entry only to append
    // an accessor to it.
    auto* first = accessors.front();
    std::vector<detail::AccessorImplBase*> feeders;
    bool writeBack = false;
    for(auto* accessor : accessors) {
      if(accessor->valueType != first->valueType) {
        throw logic_error("Variable network " + path + " connects accessors of different value types.");
      }
      if(accessor->nElements != first->nElements) {
        throw logic_error("Variable network " + path + " connects accessors of different lengths.");
      }
      if(accessor->role == Role::output)
        feeders.push_back(accessor);
      writeBack |= accessor->role == Role::pushInputWB;
    }
    if(feeders.size() > 1) {
      std::string names;
      for(auto* feeder : feeders)
        names += (names.empty() ? "" : ", ") + feeder->owner->getName();
      throw logic_error("Variable network " + path + " has more than one feeder: " + names);
    }
    // Checking the first accessor is enough, since all lengths were found equal above.
    if(first->nElements == 0)
      throw logic_error("Cannot determine length of network " + path);
    if(!feeders.empty()) {
      for(auto* accessor : accessors) {
        // The null test matters: accessors outside an ApplicationModule have no module, and two
        // nulls must not count as the same one.
        if(accessor != feeders.front() && accessor->module && accessor->module == feeders.front()->module) {
          throw logic_error("Variable network " + path + " feeds an input of module '" + accessor->module->getName() +
                            "' from an output of the same module.");
        }
      }
    }

    // The control system feeds what the application does not, and receives everything the application writes.
    auto controlSystem = first->makeControlSystemEnd();
    controlSystem->name = path;
    auto firstNonEmpty = [&](std::string detail::AccessorImplBase::*field) {
      for(auto* accessor : accessors) {
        if(!(accessor->*field).empty())
          return accessor->*field;
      }
      return std::string{};
    };
    controlSystem->unit = firstNonEmpty(&detail::AccessorImplBase::unit);
    controlSystem->description = firstNonEmpty(&detail::AccessorImplBase::description);
    // With an output as feeder, the control system can only read. With plain inputs alone it can
    // only write. With a write-back input and no feeder it does both.
    controlSystem->readable = !feeders.empty() || writeBack;
    controlSystem->writeable = feeders.empty();

    auto network = accessors;
    network.push_back(controlSystem.get());
    for(auto* accessor : accessors)
      accessor->name = path;
    // Both directions carry values on a bidirectional variable, so its ends take only values at least as new as the
    // one they hold: a write-back of a value that was already superseded is dropped where it arrives.
    for(auto* end : network)
      end->dropsStale = writeBack && (end->role == Role::controlSystem || end->role == Role::pushInputWB);
    // Runs after the flags of every end are final, because connect() looks at the readable flag of
    // the other ends to choose its receivers.
    for(auto* end : network)
      end->connect(network);
    // The map keeps the control-system end alive; application accessors that send to it hold only
    // a raw pointer.
    _controlSystem[path] = std::move(controlSystem);
  }

  void Application::run()
  {
    auto& e = detail::engine();
    e.started = true;
    // One version is shared by all initial values. The modules get it before prepare(), so that
    // what they write there is stamped with it too.
    VersionNumber start;
    for(auto* module : _modules)
      module->setCurrentVersionNumber(start);
    for(auto& [path, end] : _controlSystem) {
      // Sends whatever the buffer holds, either a default set beforehand or value-initialised
      // elements, so inputs fed by the control system have an initial value before any thread
      // starts.
      if(end->writeable)
        end->send(start);
    }
    for(auto* module : _modules)
      module->prepare();

    {
      boost::lock_guard<boost::mutex> lock(e.mutex);
      // Every thread counts as runnable before the first is launched; otherwise early threads that
      // block could bring the count to zero while others have not started.
      e.running = _modules.size();
      for(auto* module : _modules) {
        module->_waiter.threadRunning = true;
        e.waiters.push_back(&module->_waiter);
      }
    }
    for(auto* module : _modules) {
      _threads.emplace_back([module, &e]() noexcept {
        // Any other exception than the interruption ends the process, through noexcept.
        try {
          // Initial values are read one input at a time, so a thread stuck here waits on exactly
          // one element. The check for missing initial values further down relies on this to name
          // it.
          std::vector<detail::AccessorImplBase*> inputs;
          module->collectPushInputs(inputs);
          for(auto* input : inputs)
            detail::readAny({&input, 1});
          {
            boost::lock_guard<boost::mutex> lock(e.mutex);
            module->_waiter.mainLoopEntered = true;
          }
          module->mainLoop();
        } catch(boost::thread_interrupted&) {
        }
        boost::lock_guard<boost::mutex> lock(e.mutex);
        // A finished thread must leave the count, or waitUntilQuiescent() would never return.
        --e.running;
        if(e.isQuiescent())
          e.quiescent.notify_all();
      });
    }
    _started = true;
    if(!_testableMode)
      return;
    waitUntilQuiescent();
    // A module reaches testable mode once it has every initial value. ApplicationCore waits for that without end; the
    // stand-in knows when it can no longer happen and says which value is missing.
    {
      boost::lock_guard<boost::mutex> lock(e.mutex);
      for(auto* module : _modules) {
        // All threads are at rest now, so a module that has not entered its main loop can get no
        // further value from another module.
        if(!module->_waiter.mainLoopEntered) {
          throw logic_error("Module '" + module->getName() + "' never receives the initial value of '" +
                            module->_waiter.waitingOn.front()->name +
                            "', so the application never reaches testable mode.");
        }
      }
    }
    // Takes one queued value per readable end, so that a test sees initial outputs without reading
    // them first.
    for(auto& [path, end] : _controlSystem) {
      if(end->readable)
        detail::readNonBlocking(*end);
    }
  }

  // Looks only at the push inputs of application modules; unread values at control-system ends do
  // not count.
  bool Application::hasPendingInput() const
  {
    boost::lock_guard<boost::mutex> lock(detail::engine().mutex);
    std::vector<detail::AccessorImplBase*> inputs;
    for(auto* module : _modules)
      module->collectPushInputs(inputs);
    return std::ranges::any_of(inputs, [](auto* input) { return input->hasPending(); });
  }

  void Application::waitUntilQuiescent()
  {
    auto& e = detail::engine();
    boost::unique_lock<boost::mutex> lock(e.mutex);
    // Resuming and waiting happen under one lock, so threads made runnable are counted before the
    // first test of the loop. The loop also absorbs spurious wake-ups, and the pause is restored
    // before the lock is released.
    e.resume();
    while(!e.isQuiescent())
      e.quiescent.wait(lock);
    e.paused = _testableMode;
  }

  std::shared_ptr<detail::AccessorImplBase> Application::controlSystemEnd(const std::string& path) const
  {
    // Expects the full path as built by toString(), with the leading slash; an unknown path gives
    // null.
    auto it = _controlSystem.find(path);
    return it == _controlSystem.end() ? nullptr : it->second;
  }

} // namespace ChimeraTK
