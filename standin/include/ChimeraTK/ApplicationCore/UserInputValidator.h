// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ApplicationCore.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ChimeraTK {

  /**
   * Checks operator input. A rejected value is replaced by the input's last accepted value (or its fallback), a FanIn
   * input then recomputes and publishes, and a write-back input sends the restored value back to its feeder.
   */
  struct UserInputValidator {
    /**
     * Adds a check with its message, triggered by changes of the given push-type inputs. Evaluates nothing. Throws
     * logic_error "UserInputValidator can only be used with push-type inputs." for other accessors.
     */
    template <typename... ACCESSORTYPES>
    void add(const std::string& errorMessage, const std::function<bool(void)>& isValidFunction,
             ACCESSORTYPES&... accessors)
    {
      static_assert(sizeof...(ACCESSORTYPES) > 0, "UserInputValidator::add() needs at least one accessor");
      const std::size_t check = _checks.size();
      _checks.push_back({errorMessage, isValidFunction});
      (guard(detail::implOf(accessors)).checks.push_back(check), ...);
    }

    /** The value restored when accessor is rejected before any of its values was accepted; T{} by default. */
    template <typename UserType, template <typename> typename Accessor>
    void setFallback(Accessor<UserType>& accessor, UserType value)
    {
      static_cast<Guarded<UserType>&>(guard(detail::implOf(accessor))).fallback[0] = std::move(value);
    }

    /** Replaces the default reporting (a warning on stderr); called in validate()'s thread, only on rejection. */
    void setErrorFunction(const std::function<void(const std::string&)>& errorFunction);

    /**
     * Runs the checks covering change, in the order added. At the first failing one: the error function, the
     * restore, the FanIn's publication, the write-back; returns true. An invalid ID validates everything
     * (validateAll()); a valid ID before that throws logic_error "Initial values were not validated".
     */
    bool validate(const ChimeraTK::TransferElementID& change);

    /** Validates every guarded input in ID order; true if any was rejected. */
    bool validateAll();

   private:
    struct Check {
      std::string message;
      std::function<bool(void)> isValid;
    };

    /** An input under guard: its checks and its last accepted value. */
    struct GuardedBase {
      explicit GuardedBase(detail::AccessorImplBase& impl_) : impl(impl_) {}
      GuardedBase(const GuardedBase&) = delete;
      GuardedBase& operator=(const GuardedBase&) = delete;
      virtual ~GuardedBase() = default;
      virtual void accept() = 0;
      virtual void restore() = 0;

      detail::AccessorImplBase& impl;
      std::vector<std::size_t> checks;
    };

    template <typename T>
    struct Guarded final : GuardedBase {
      explicit Guarded(detail::AccessorImpl<T>& impl_)
          : GuardedBase(impl_), typedImpl(impl_), accepted(impl_.nElements), fallback(impl_.nElements)
      {
      }
      void accept() override
      {
        std::copy(typedImpl.buffer.begin(), typedImpl.buffer.end(), accepted.begin());
        hasAccepted = true;
      }
      void restore() override
      {
        const auto& value = hasAccepted ? accepted : fallback;
        std::copy(value.begin(), value.end(), typedImpl.buffer.begin());
      }

      detail::AccessorImpl<T>& typedImpl;
      std::vector<T> accepted;
      std::vector<T> fallback;
      bool hasAccepted{false};
    };

    /** The record of an input, created (and the input registered) on first mention. */
    template <typename T>
    GuardedBase& guard(const std::shared_ptr<detail::AccessorImpl<T>>& impl)
    {
      if(auto it = _guarded.find(impl->id); it != _guarded.end())
        return *it->second;
      checkPushInput(*impl);
      auto& entry = *_guarded.emplace(impl->id, std::make_unique<Guarded<T>>(*impl)).first->second;
      if(impl->observer)
        impl->observer->guarded();
      return entry;
    }

    static void checkPushInput(const detail::AccessorImplBase& impl);
    /** Runs the checks of one input; true if rejected. */
    bool validate(GuardedBase& input);

    std::vector<Check> _checks;
    std::map<TransferElementID, std::unique_ptr<GuardedBase>> _guarded;
    std::function<void(const std::string&)> _errorFunction;
    bool _initialValuesValidated{false};
  };

} // namespace ChimeraTK
