// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ChimeraTK/detail/Variable.h"

#include "ChimeraTK/ApplicationCore/Module.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <iostream>

namespace ChimeraTK::detail {

  // Implements the reads of application variables and the bookkeeping that lets module threads be
  // paused and resumed. A read takes a queued value under the engine mutex, then runs afterRead()
  // unlocked, which passes the value's version to the module for its next writes. A module thread
  // with nothing to read sleeps in block() and leaves the running count. wakeIfReady() puts it
  // back, unless the engine is paused; then resume() does so later.
  void Engine::wakeIfReady(WaitState& waiter)
  {
    if(!waiter.blocked || paused)
      return;
    if(std::ranges::none_of(waiter.waitingOn, [](auto* element) { return element->hasPending(); }))
      return;
    waiter.blocked = false;
    // Counted by the waker rather than the woken thread, so running cannot drop to 0 between the
    // notification and that thread's start.
    ++running;
    // Each module thread sleeps on its own condition variable, so a write wakes only the threads it feeds.
    waiter.wakeUp.notify_one();
  }

  void Engine::resume()
  {
    // Must be cleared first, since wakeIfReady() returns at once while it is set.
    paused = false;
    for(auto* waiter : waiters)
      wakeIfReady(*waiter);
  }

  void Engine::reset()
  {
    boost::lock_guard<boost::mutex> lock(mutex);
    started = false;
    paused = false;
    running = 0;
    waiters.clear();
    testableModeLeftAt.clear();
  }

  Engine& engine()
  {
    static Engine theEngine;
    return theEngine;
  }

  void checkVariableName(const std::string& name)
  {
    if(name.ends_with('/'))
      throw logic_error(name + ": variable names cannot end with /");
    if(name.find("//") != std::string::npos)
      throw logic_error(name + " variable names cannot contain consecutive slashes");
    // The parameter is unsigned char because std::isalnum is undefined for negative values.
    // "/shared/value" passes, "bad-name" does not.
    const bool legal = std::all_of(name.begin(), name.end(),
                                   [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '/' || c == '.'; });
    if(!legal)
      throw logic_error("Variable name '" + name + "' contains illegal characters.");
  }

  AccessorImplBase::AccessorImplBase(Module* owner_, std::string name_, std::string unit_, std::string description_,
                                     std::size_t nElements_, std::type_index valueType_, Role role_)
      : owner(owner_), name(std::move(name_)), unit(std::move(unit_)), description(std::move(description_)),
        nElements(nElements_), valueType(valueType_), role(role_), id(TransferElementID::makeUnique()),
        readable(role != Role::output), writeable(role == Role::output || role == Role::pushInputWB)
  {
    // Control-system ends skip the name check and the registration, so owner is not dereferenced
    // here; the destructor makes the same exception.
    if(role == Role::controlSystem)
      return;
    checkVariableName(name);
    owner->_accessors.push_back(this);
  }

  AccessorImplBase::~AccessorImplBase()
  {
    if(waiter && waiter->threadRunning) {
      std::cerr << "Accessor '" << name << "' destroyed while its module thread runs: the application's destructor "
                << "must call shutdown()." << std::endl;
      std::terminate();
    }
    if(role == Role::controlSystem)
      return;
    std::erase(owner->_accessors, this);
  }

  void AccessorImplBase::afterRead()
  {
    if(module)
      module->setCurrentVersionNumber(version);
    if(observer)
      observer->afterRead(id);
  }

  bool AccessorImplBase::writeFromApplication()
  {
    // Outputs carry the version of the module's last read, as set by afterRead(); without a
    // module, each write gets a fresh version.
    return send(module ? module->getCurrentVersionNumber() : VersionNumber{});
  }

  namespace {
    /** Drops the stale values at the front of element's queue; notes when that leaves testable mode. */
    void dropStale(Engine& e, AccessorImplBase& element)
    {
      // Keeps the name of the first control-system element that dropped a value while paused;
      // later drops do not overwrite it.
      if(element.dropStale() && element.role == Role::controlSystem && e.paused && e.testableModeLeftAt.empty())
        e.testableModeLeftAt = element.name;
    }

    /** Blocks a module thread until a sender makes it runnable; restores the count if the wait is interrupted. */
    void block(Engine& e, WaitState& waiter, std::span<AccessorImplBase* const> elements,
               boost::unique_lock<boost::mutex>& lock)
    {
      waiter.waitingOn = elements;
      waiter.blocked = true;
      if(--e.running == 0)
        e.quiescent.notify_all();
      try {
        // An interruption point: shutdown ends the wait with boost::thread_interrupted.
        while(waiter.blocked)
          waiter.wakeUp.wait(lock);
      } catch(boost::thread_interrupted&) {
        waiter.blocked = false;
        ++e.running;
        throw;
      }
    }
  } // namespace

  AccessorImplBase& readAny(std::span<AccessorImplBase* const> elements)
  {
    auto& e = engine();
    boost::unique_lock<boost::mutex> lock(e.mutex);
    // The list must not be empty, and its first element decides how the whole call waits.
    WaitState* waiter = elements.front()->waiter;
    auto oldest = [&]() -> AccessorImplBase* {
      // While paused, a module thread sees nothing to read even if values are queued; readers
      // without a waiter carry on.
      if(waiter && e.paused)
        return nullptr;
      AccessorImplBase* found = nullptr;
      for(auto* element : elements) {
        dropStale(e, *element);
        // Picks the oldest value across all queues: with front sequences 7 and 4, the element
        // holding 4 is read first.
        if(element->hasPending() && (!found || element->oldestSequence() < found->oldestSequence()))
          found = element;
      }
      return found;
    };
    AccessorImplBase* next = oldest();
    while(!next) {
      if(waiter) {
        block(e, *waiter, elements, lock);
      } else {
        e.dataArrived.wait(lock);
      }
      next = oldest();
    }
    next->takeOver();
    lock.unlock();
    next->afterRead();
    return *next;
  }

  bool readNonBlocking(AccessorImplBase& element)
  {
    {
      auto& e = engine();
      boost::lock_guard<boost::mutex> lock(e.mutex);
      dropStale(e, element);
      if(!element.hasPending())
        return false;
      element.takeOver();
    }
    element.afterRead();
    return true;
  }

  bool readLatest(AccessorImplBase& element)
  {
    {
      auto& e = engine();
      boost::lock_guard<boost::mutex> lock(e.mutex);
      dropStale(e, element);
      if(!element.hasPending())
        return false;
      // Takes every queued value but leaves afterRead() until after the loop, so the module and
      // observer see only the last one.
      while(element.hasPending()) {
        element.takeOver();
        dropStale(e, element);
      }
    }
    element.afterRead();
    return true;
  }

} // namespace ChimeraTK::detail
