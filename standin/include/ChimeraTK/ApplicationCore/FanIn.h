// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ApplicationCore.h"
#include "UserInputValidator.h"

#include <concepts>
#include <functional>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <ranges>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace ChimeraTK {

  /** The accessor types a FanIn can be made of. */
  template <typename AccessorType>
  concept push_input = std::same_as<AccessorType, ScalarPushInput<typename AccessorType::value_type>> ||
      std::same_as<AccessorType, ScalarPushInputWB<typename AccessorType::value_type>>;

  /**
   * An output whose value combines several inputs through an aggregator function. The inputs are created during the
   * application's initialisation, one per additional name, relative to the owner like any accessor.
   *
   * Publication: nothing is computed before every input has its first value. Without a validator on its inputs the
   * FanIn recomputes and publishes on every update. Once a validator guards an input, an update only recomputes; the
   * FanIn publishes at the validator's verdict (after a rejection from the restored value), and at start only once
   * every input was validated.
   */
  template <push_input AccessorType>
  class FanIn : public ScalarOutput<typename AccessorType::value_type> {
   public:
    using value_type = typename AccessorType::value_type;
    using AbstractorType = ScalarRegisterAccessor<value_type>;
    using AggregatorType =
        std::function<value_type(TransferElementID, const std::map<TransferElementID, AbstractorType>&)>;

    /** A FanIn without named inputs. Throws logic_error for an illegal name. */
    FanIn(VariableGroup* owner, std::string name, std::string unit, const std::string& description,
          AggregatorType aggregator, const std::unordered_set<std::string>& tags = {})
        : FanIn(owner, std::move(name), {}, std::move(unit), description, std::move(aggregator), tags)
    {
    }

    /** Throws logic_error for an illegal output name; input names are checked when the inputs are created. */
    FanIn(VariableGroup* owner, std::string name, std::initializer_list<std::string> additionalNames, std::string unit,
          const std::string& description, AggregatorType aggregator, const std::unordered_set<std::string>& tags = {})
        : ScalarOutput<value_type>(owner, name, std::move(unit), description, tags),
          _inputs(std::make_unique<Inputs>(owner, additionalNames, std::move(aggregator), this->_impl.get()))
    {
    }

    /** An unusable placeholder. */
    FanIn() = default;
    FanIn(FanIn&& other) noexcept = default;
    FanIn& operator=(FanIn&& other) noexcept = default;
    FanIn(const FanIn&) = delete;
    FanIn& operator=(const FanIn&) = delete;

    /** The inputs as AccessorType&, in ID order; usable from prepare() on. */
    auto inputs()
    {
      return _inputs->byId() | std::views::values |
             std::views::transform([](AccessorType* input) -> AccessorType& { return *input; });
    }

   protected:
    using ScalarOutput<value_type>::write;
    using ScalarOutput<value_type>::setAndWrite;
    using ScalarOutput<value_type>::read;
    using ScalarOutput<value_type>::readNonBlocking;
    using ScalarOutput<value_type>::readLatest;

   private:
    /** The inputs and the recomputation; on the heap, so that moving the FanIn keeps the registrations valid. */
    class Inputs final : public detail::InitialisationHook, public detail::InputObserver {
     public:
      Inputs(VariableGroup* owner, std::initializer_list<std::string> names, AggregatorType aggregator,
             detail::AccessorImpl<value_type>* output)
          : detail::InitialisationHook(owner), _names(names), _aggregator(std::move(aggregator)), _output(output)
      {
      }

      std::map<TransferElementID, AccessorType*>& byId() { return _byId; }

     private:
      void initialise() override
      {
        for(const auto& name : _names) {
          auto& input = _store.emplace_back(_owner, name, "", "");
          const auto& impl = detail::implOf(input);
          impl->observer = this;
          _byId.emplace(impl->id, &input);
          _abstractors.emplace(impl->id, AbstractorType(impl));
        }
      }

      void afterRead(const TransferElementID& id) override
      {
        if(!hasPublished()) {
          for(const auto& [inputId, input] : _abstractors) {
            if(input.getVersionNumber() == VersionNumber{nullptr})
              return;
          }
        }
        recompute(id);
        if(!_guarded)
          _output->writeFromApplication();
      }

      void guarded() override { _guarded = true; }

      void afterVerdict(const TransferElementID& id, bool rejected) override
      {
        if(rejected)
          recompute(id);
        if(!hasPublished()) {
          _validatedOnce.insert(id);
          if(_validatedOnce.size() < _byId.size())
            return;
        }
        _output->writeFromApplication();
      }

      void recompute(const TransferElementID& id) { _output->buffer[0] = _aggregator(id, _abstractors); }
      [[nodiscard]] bool hasPublished() const { return _output->version != VersionNumber{nullptr}; }

      std::vector<std::string> _names;
      AggregatorType _aggregator;
      detail::AccessorImpl<value_type>* _output;
      std::list<AccessorType> _store; // stable addresses for the views handed out
      std::map<TransferElementID, AccessorType*> _byId;
      std::map<TransferElementID, AbstractorType> _abstractors;
      bool _guarded{false};
      std::set<TransferElementID> _validatedOnce;
    };

    std::unique_ptr<Inputs> _inputs;
  };

  template <class T>
  using ScalarFanIn = FanIn<ScalarPushInput<T>>;
  template <class T>
  using ScalarFanInWB = FanIn<ScalarPushInputWB<T>>;

} // namespace ChimeraTK
