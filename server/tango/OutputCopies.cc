// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "OutputCopies.h"

#include "ArchivePeriods.h"
#include "DeviceEvents.h"

#include <ChimeraTK/ApplicationCore/ApplicationModule.h>
#include <ChimeraTK/ApplicationCore/ConfigReader.h>
#include <ChimeraTK/RegisterPath.h>

namespace tessavo {

  namespace {

    /**
     * Copies per module: few enough that the framework's work per connection stays small (see OutputCopies.h), enough
     * that a thousand rotations need some fifty threads.
     */
    constexpr std::size_t copiesPerModule = 256;

  } // namespace

  class OutputCopies::Module : public ChimeraTK::ApplicationModule {
   public:
    Module(ChimeraTK::Application* application, const std::string& name, OutputCopies& copies, bool waitedFor)
        : ApplicationModule(application, name, "Copies of the outputs that the Tango device serves"), _owner(copies),
          _waitedFor(waitedFor)
    {
    }

    /** Follows the output of this type and length at the path, as a copy of `owner`'s. */
    OutputCopy& follow(const std::string& path, const std::type_info& type, std::size_t length)
    {
      _owner._copies.push_back(followOutput(this, path, type, length));
      _followed.push_back(_owner._copies.back().get());
      return *_followed.back();
    }

    void mainLoop() override
    {
      // The framework reads every input's first value before it calls mainLoop().
      if(_waitedFor) {
        std::lock_guard lock(_owner._startMutex);
        _owner._copiesWithValues += _followed.size();
      }
      // Tango's monitors need the calling thread to be known to omniORB's threads.
      omni_thread::ensure_self tangoThread;
      // The inputs have their ids once they are connected.
      for(auto* copy : _followed) {
        _byId[copy->id()] = copy;
      }
      auto group = readAnyGroup();
      std::vector<OutputCopy*> push;
      while(true) {
        auto notification = group.waitAny();
        auto* copy = _byId.at(notification.getId());
        {
          // The reads of the attributes copy the values under the same lock.
          std::lock_guard lock(_owner._values);
          notification.accept();
        }
        if(copy == _owner._state->boardStatus()) {
          std::lock_guard lock(_owner._startMutex);
          ++_owner._boardStatusUpdates;
        }
        bool stateChanged = false;
        _owner._events.push(
            copy->attribute,
            [&](Tango::DeviceImpl& device) {
              push.assign(1, copy);
              stateChanged = _owner.changed(*copy, push);
              for(auto* changed : push) {
                changed->push(device, _owner.quality(*changed));
              }
            },
            &_owner._values);
        if(stateChanged) {
          _owner._events.push(
              "State", [&](Tango::DeviceImpl& device) { _owner.pushState(device); }, nullptr);
        }
      }
    }

   private:
    OutputCopies& _owner;
    const bool _waitedFor;
    std::vector<OutputCopy*> _followed;
    std::unordered_map<ChimeraTK::TransferElementID, OutputCopy*> _byId;
  };

  OutputCopies::OutputCopies(ChimeraTK::Application* application, DeviceEvents& events, ArchivePeriods& periods,
                             const std::map<std::string, VariableMetadata>& metadata,
                             std::optional<std::string> boardAlias)
      : _events(events), _periods(periods)
  {
    struct Output {
      std::string path;
      const std::type_info* type;
      std::size_t length;
    };
    std::vector<Output> outputs;
    const auto& reader = application->getConfigReader();
    for(const auto& node : application->getAccessorListRecursive()) {
      if(node.getType() != ChimeraTK::NodeType::Application ||
         node.getDirection().dir != ChimeraTK::VariableDirection::feeding) {
        continue;
      }
      const std::string path = node.getModel().getFullyQualifiedPath();
      auto* owner = dynamic_cast<ChimeraTK::Module*>(node.getOwningModule());
      if(owner != nullptr && owner->findApplicationModule() == &reader) {
        _copies.push_back(copyConstant(reader, path, node.getValueType(), node.getNumberOfElements()));
        _byPath[ChimeraTK::RegisterPath(path)] = _copies.back().get();
      } else {
        outputs.push_back({path, &node.getValueType(), node.getNumberOfElements()});
      }
    }
    Module* module = nullptr;
    std::size_t inModule = 0;
    for(const auto& output : outputs) {
      // An event without a value arrives only when it happens (the board's "deviceBecameFunctional" once the board
      // works): a module of its own, whose first value nothing waits for.
      const bool event = *output.type == typeid(ChimeraTK::Void);
      if(event || module == nullptr || inModule == copiesPerModule) {
        _modules.push_back(std::make_unique<Module>(application, "TangoOutputCopies" + std::to_string(_modules.size()),
                                                    *this, !event));
        inModule = 0;
      }
      _copiesWaitedFor += event ? 0 : 1;
      auto& copy = _modules.back()->follow(output.path, *output.type, output.length);
      _byPath[ChimeraTK::RegisterPath(output.path)] = &copy;
      module = event ? nullptr : _modules.back().get();
      ++inModule;
    }
    _state = std::make_unique<DeviceState>(metadata, _byPath, std::move(boardAlias));
  }

  OutputCopies::~OutputCopies() = default;

  void OutputCopies::serve(const ChimeraTK::ControlSystemPVManager& manager)
  {
    for(const auto& variable : manager.getAllProcessVariables()) {
      if(variable->isWriteable()) {
        continue;
      }
      const auto copy = _byPath.find(ChimeraTK::RegisterPath(variable->getName()));
      if(copy == _byPath.end()) {
        throw ChimeraTK::logic_error("OutputCopies: the output " + variable->getName() +
                                     " has no copy for the Tango device");
      }
      _served.push_back(copy->second);
    }
  }

  void OutputCopies::serveReads(Tango::DeviceImpl& device)
  {
    for(auto* copy : _served) {
      copy->servedAs = &_servedAttributes.serve(device, copy->attribute, [this, copy](Tango::Attribute& reading) {
        std::lock_guard lock(_values);
        const auto now = quality(*copy);
        if(now == Tango::ATTR_INVALID) {
          // Tango sends no value of an invalid attribute, and would not free one it was given.
          reading.set_quality(now);
          return;
        }
        copy->read(reading, now);
      });
    }
    // The rotations' tables and totals: those outputs below a rotation's name that the board receives or that make it.
    for(auto* copy : _served) {
      for(const char* leaf : {"/cosineTable", "/sineTable", "/scale/total", "/angle/total"}) {
        if(copy->path.ends_with(leaf) && copy->path.find('/', 1) == copy->path.size() - std::string(leaf).size()) {
          copy->followsBoard = true;
          _followBoard.push_back(copy);
        }
      }
    }
  }

  FirstValues OutputCopies::firstValues()
  {
    std::lock_guard lock(_startMutex);
    // The framework's first status of a board is that it is being opened; the next says how the first attempt went.
    bool boardSettled = true;
    if(const auto* boardStatus = _state->boardStatus()) {
      std::lock_guard values(_values);
      boardSettled = _boardStatusUpdates > 0 || boardStatus->number() == 0.0;
    }
    return {_copiesWithValues, _copiesWaitedFor, boardSettled};
  }

  void OutputCopies::startEvents(Tango::DeviceImpl& device)
  {
    DeviceState::describe(device);
    {
      std::lock_guard lock(_values);
      // The values that arrived so far were not followed: their alarms and the board's state from scratch.
      for(auto* copy : _served) {
        copy->tango = copy->servedAs;
        copy->tango->set_change_event(true, false);
        // Tango sends those that its archive criteria (the attribute's properties) pass.
        copy->tango->set_archive_event(true, true);
        _periods.follow(
            *copy->tango,
            [this, copy](Tango::DeviceImpl& pushing, timeval time) {
              copy->pushArchive(pushing, quality(*copy), time);
            },
            &_values);
      }
      _state->reset(_served);
      const auto [state, status] = _state->state(_served);
      device.set_state(state);
      device.set_status(status);
    }
    for(const char* attribute : {"State", "Status"}) {
      device.set_change_event(attribute, true, false);
      device.set_archive_event(attribute, true, false);
    }
  }

  Tango::AttrQuality OutputCopies::quality(const OutputCopy& copy) const
  {
    if(!copy.valid() || (copy.followsBoard && !_state->boardFunctional())) {
      return Tango::ATTR_INVALID;
    }
    return copy.inAlarm ? Tango::ATTR_ALARM : Tango::ATTR_VALID;
  }

  bool OutputCopies::changed(OutputCopy& copy, std::vector<OutputCopy*>& alsoPush)
  {
    bool boardChanged = false;
    const bool stateChanged = _state->changed(copy, boardChanged);
    if(boardChanged) {
      for(auto* follower : _followBoard) {
        if(follower != &copy) {
          alsoPush.push_back(follower);
        }
      }
    }
    return stateChanged;
  }

  void OutputCopies::pushState(Tango::DeviceImpl& device)
  {
    std::pair<Tango::DevState, std::string> stateAndStatus;
    {
      std::lock_guard lock(_values);
      stateAndStatus = _state->state(_served);
    }
    device.set_state(stateAndStatus.first);
    device.set_status(stateAndStatus.second);
    for(const char* attribute : {"State", "Status"}) {
      device.push_change_event(attribute);
      device.push_archive_event(attribute);
    }
  }

} // namespace tessavo
