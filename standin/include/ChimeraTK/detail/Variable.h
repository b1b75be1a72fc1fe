// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

// Internal transfer layer of the stand-in: one implementation object per accessor end, bounded receive queues, and
// the application-wide lock that makes testable mode deterministic. Not part of the framework's interface.

#include "../Exception.h"
#include "../TransferElementID.h"
#include "../VersionNumber.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <typeindex>
#include <vector>

namespace ChimeraTK {
  class Module;
  class ApplicationModule;
} // namespace ChimeraTK

namespace ChimeraTK::detail {

  class AccessorImplBase;

  /**
   * Where one module thread waits. The thread is runnable unless blocked; a sender makes it runnable again when it
   * sends to an input the thread waits on, so a value for any other input does not keep the application busy.
   */
  struct WaitState {
    std::span<AccessorImplBase* const> waitingOn;
    boost::condition_variable wakeUp; ///< notified only by the sender that makes this thread runnable
    bool blocked{false};
    bool threadRunning{false};   ///< between the start of the thread and the end of shutdown()
    bool mainLoopEntered{false}; ///< every initial value was read: the thread has reached testable mode
  };

  /**
   * Application-wide transfer state. The one mutex guards every receive queue, every WaitState and the counters
   * below. The module threads are quiescent when none of them is runnable.
   */
  struct Engine {
    boost::mutex mutex;
    boost::condition_variable dataArrived; ///< control-system ends waiting in read() sleep here
    boost::condition_variable quiescent;   ///< the test thread waits here for every module thread to block
    bool started{false};                   ///< runApplication() has begun
    bool paused{false};                    ///< testable mode between steps: module threads hold still
    std::size_t running{0};                ///< module threads that are runnable
    std::uint64_t sequence{0};             ///< stamps queued values, so that readAny() takes the oldest
    std::vector<WaitState*> waiters;       ///< one per module thread
    /**
     * The control-system end whose read between two steps dropped a stale value. ApplicationCore 04.08 releases the
     * test's testable-mode lock at that point and the application runs on unpaused, so the stand-in refuses further
     * steps.
     */
    std::string testableModeLeftAt;

    [[nodiscard]] bool isQuiescent() const { return running == 0; }
    /** Makes a blocked thread runnable if one of the inputs it waits on has a value (and not paused). */
    void wakeIfReady(WaitState& waiter);
    /** Ends a pause: every blocked thread with a value to take becomes runnable. */
    void resume();
    /** Back to the state before any application ran. */
    void reset();
  };

  /** The one engine of the process (there is at most one application at a time). */
  Engine& engine();

  /** How an accessor end takes part in its variable. */
  enum class Role { output, pushInput, pushInputWB, controlSystem };

  /** Told about the transfers of an input; a FanIn observes its inputs this way. */
  struct InputObserver {
    virtual ~InputObserver() = default;
    /** A new value has been taken over into the input's buffer. */
    virtual void afterRead(const TransferElementID& id) = 0;
    /** A validator now guards the input. */
    virtual void guarded() = 0;
    /** The validator has accepted the input's value, or rejected it and restored the input. */
    virtual void afterVerdict(const TransferElementID& id, bool rejected) = 0;
  };

  /** Throws logic_error for names ending in "/", containing "//" or components with illegal characters. */
  void checkVariableName(const std::string& name);

  /**
   * Type-independent part of one end of a variable: an application accessor or the control-system end. It registers
   * with its owner on construction and withdraws on destruction. Members marked "(lock)" are touched only under the
   * engine mutex once threads run; everything else belongs to the thread that uses the accessor.
   */
  class AccessorImplBase {
   public:
    AccessorImplBase(Module* owner, std::string name, std::string unit, std::string description, std::size_t nElements,
                     std::type_index valueType, Role role);
    AccessorImplBase(const AccessorImplBase&) = delete;
    AccessorImplBase& operator=(const AccessorImplBase&) = delete;
    virtual ~AccessorImplBase();

    /** A control-system end of the same value type and length, not yet connected. */
    [[nodiscard]] virtual std::shared_ptr<AccessorImplBase> makeControlSystemEnd() const = 0;
    /** Allocates the receive queue (if readable) and sends to the other readable ends of the network. */
    virtual void connect(const std::vector<AccessorImplBase*>& network) = 0;
    /** Publishes the buffer with the given version; true when a receiver had to drop an unread value. */
    virtual bool send(const VersionNumber& version) = 0;

    [[nodiscard]] virtual bool hasPending() const = 0;              ///< (lock)
    [[nodiscard]] virtual std::uint64_t oldestSequence() const = 0; ///< (lock) requires hasPending()
    virtual void takeOver() = 0;                                    ///< (lock) oldest queued value into the buffer
    /**
     * (lock) On an end of a bidirectional variable, drops the queued values at the front that are older than the
     * version this end holds (equal is taken), as if they had never arrived. Called right before a take-over; true if
     * it dropped any.
     */
    virtual bool dropStale() = 0;

    /** Post-read processing, outside the lock: raises the module's version, tells the observer. */
    void afterRead();
    /** write() of an application accessor: stamped with the owning module's current version. */
    bool writeFromApplication();
    [[nodiscard]] bool isPushInput() const { return role == Role::pushInput || role == Role::pushInputWB; }

    Module* const owner;
    std::string name; ///< as given; the full path once connected
    std::string unit;
    std::string description; ///< as given; completed with the owners' descriptions once connected
    const std::size_t nElements;
    const std::type_index valueType;
    const Role role;
    const TransferElementID id;
    bool readable;
    bool writeable;
    bool dropsStale{false}; ///< an end of a bidirectional variable: the control system's or a write-back input
    VersionNumber version{nullptr};
    ApplicationModule* module{nullptr}; ///< the module whose thread uses this end; null for control-system ends
    WaitState* waiter{nullptr};         ///< where that module thread waits
    InputObserver* observer{nullptr};
  };

  /** Waits (as the calling module thread, if any) until an element has a value, takes over the oldest one. */
  AccessorImplBase& readAny(std::span<AccessorImplBase* const> elements);
  /** Takes over one queued value if there is one. */
  bool readNonBlocking(AccessorImplBase& element);
  /** Takes over every queued value, keeping the newest. */
  bool readLatest(AccessorImplBase& element);

  /**
   * Fixed-capacity receive queue with preallocated slots. When full, a new value replaces the newest pending one, so
   * the most recent write is never lost. Values are copied in and swapped out: no allocation per transfer.
   */
  template <typename T>
  class Queue {
   public:
    static constexpr std::size_t capacity = 3;

    void allocate(std::size_t nElements)
    {
      for(auto& slot : _slots)
        slot.value.assign(nElements, T{});
    }

    /** Returns true when the queue was full and its newest value was replaced. */
    bool push(const std::vector<T>& value, const VersionNumber& version, std::uint64_t sequence)
    {
      const bool full = _size == capacity;
      auto& slot = _slots[(_front + (full ? _size - 1 : _size)) % capacity];
      std::copy(value.begin(), value.end(), slot.value.begin());
      slot.version = version;
      slot.sequence = sequence;
      if(!full)
        ++_size;
      return full;
    }

    /** Removes the oldest value. */
    void discard()
    {
      _front = (_front + 1) % capacity;
      --_size;
    }

    /** Swaps the oldest value into buffer (which must have the queue's length). */
    void pop(std::vector<T>& buffer, VersionNumber& version)
    {
      auto& slot = _slots[_front];
      buffer.swap(slot.value);
      version = slot.version;
      discard();
    }

    [[nodiscard]] bool empty() const { return _size == 0; }
    [[nodiscard]] std::uint64_t oldestSequence() const { return _slots[_front].sequence; }
    [[nodiscard]] const VersionNumber& oldestVersion() const { return _slots[_front].version; }

   private:
    struct Slot {
      std::vector<T> value;
      VersionNumber version{nullptr};
      std::uint64_t sequence{0};
    };
    std::array<Slot, capacity> _slots;
    std::size_t _front{0};
    std::size_t _size{0};
  };

  /** One end of a variable holding values of type T: its buffer and, if readable, its receive queue. */
  template <typename T>
  class AccessorImpl final : public AccessorImplBase {
   public:
    AccessorImpl(Module* owner_, std::string name_, std::string unit_, std::string description_, std::size_t nElements_,
                 Role role_)
        : AccessorImplBase(owner_, std::move(name_), std::move(unit_), std::move(description_), nElements_, typeid(T),
                           role_),
          buffer(nElements_)
    {
    }

    [[nodiscard]] std::shared_ptr<AccessorImplBase> makeControlSystemEnd() const override
    {
      return std::make_shared<AccessorImpl<T>>(nullptr, name, unit, description, nElements, Role::controlSystem);
    }

    void connect(const std::vector<AccessorImplBase*>& network) override
    {
      if(readable)
        _queue.allocate(nElements);
      if(!writeable)
        return;
      for(auto* other : network) {
        if(other != this && other->readable)
          _receivers.push_back(static_cast<AccessorImpl<T>*>(other));
      }
    }

    bool send(const VersionNumber& newVersion) override
    {
      if(!writeable)
        throw logic_error("Send operation is only allowed for a sender process variable.");
      auto& e = engine();
      boost::lock_guard<boost::mutex> lock(e.mutex);
      bool dataLost = false;
      for(auto* receiver : _receivers) {
        dataLost |= receiver->_queue.push(buffer, newVersion, ++e.sequence);
        if(receiver->waiter)
          e.wakeIfReady(*receiver->waiter);
      }
      version = newVersion;
      e.dataArrived.notify_all(); // for control-system ends waiting in read()
      return dataLost;
    }

    [[nodiscard]] bool hasPending() const override { return !_queue.empty(); }
    [[nodiscard]] std::uint64_t oldestSequence() const override { return _queue.oldestSequence(); }

    void takeOver() override { _queue.pop(buffer, version); }

    bool dropStale() override
    {
      bool dropped = false;
      while(dropsStale && !_queue.empty() && _queue.oldestVersion() < version) {
        _queue.discard();
        dropped = true;
      }
      return dropped;
    }

    std::vector<T> buffer;

   private:
    Queue<T> _queue;
    std::vector<AccessorImpl<T>*> _receivers;
  };

  template <typename T>
  class AccessorHandle;

  /** The implementation behind a handle, for the framework's own classes. */
  template <typename T>
  const std::shared_ptr<AccessorImpl<T>>& implOf(const AccessorHandle<T>& handle);

  /**
   * Common part of the accessor handles: transfers and metadata. Copies share the implementation, and so the buffer
   * and the receive queue.
   */
  template <typename T>
  class AccessorHandle {
   public:
    using value_type = T;

    /** Publishes the buffer; true when a receiver dropped an unread value. Throws logic_error if not writeable. */
    bool write(VersionNumber versionNumber = {})
    {
      if(_impl->role == Role::controlSystem && !engine().started) {
        throw logic_error("The variable '" + _impl->name +
                          "' has been written before TestFacility::runApplication() was called. Instead use "
                          "TestFacility::setScalarDefault() resp. setArrayDefault() to set initial values.");
      }
      return _impl->send(versionNumber);
    }
    /** Blocks until a value arrives and takes it over. Throws logic_error if not readable. */
    void read()
    {
      AccessorImplBase* self = readableImpl();
      detail::readAny({&self, 1});
    }
    /** Takes over one queued value; false if there was none. */
    bool readNonBlocking() { return detail::readNonBlocking(*readableImpl()); }
    /** Takes over all queued values, keeping the newest; false if there was none. */
    bool readLatest() { return detail::readLatest(*readableImpl()); }

    [[nodiscard]] TransferElementID getId() const { return _impl->id; }
    [[nodiscard]] VersionNumber getVersionNumber() const { return _impl->version; }
    [[nodiscard]] const std::string& getName() const { return _impl->name; }
    [[nodiscard]] const std::string& getUnit() const { return _impl->unit; }
    [[nodiscard]] const std::string& getDescription() const { return _impl->description; }

   protected:
    AccessorHandle() = default;
    explicit AccessorHandle(std::shared_ptr<AccessorImpl<T>> impl) : _impl(std::move(impl)) {}

    AccessorImplBase* readableImpl() const
    {
      if(!_impl->readable)
        throw logic_error("Receive operation is only allowed for a receiver process variable.");
      return _impl.get();
    }

    std::shared_ptr<AccessorImpl<T>> _impl;

    friend const std::shared_ptr<AccessorImpl<T>>& implOf<T>(const AccessorHandle<T>& handle);
  };

  template <typename T>
  const std::shared_ptr<AccessorImpl<T>>& implOf(const AccessorHandle<T>& handle)
  {
    return handle._impl;
  }

} // namespace ChimeraTK::detail
