// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "OutputCopies.h"

#include "AttributeName.h"
#include "ChangeEvents.h"

#include <ChimeraTK/ApplicationCore/ApplicationModule.h>
#include <ChimeraTK/ApplicationCore/ArrayAccessor.h>
#include <ChimeraTK/ApplicationCore/ConfigReader.h>
#include <ChimeraTK/ApplicationCore/VoidAccessor.h>
#include <ChimeraTK/RegisterPath.h>
#include <ChimeraTK/SupportedUserTypes.h>

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <type_traits>

namespace tessavo {

  namespace {

    /**
     * Copies per module: few enough that the framework's work per connection stays small (see OutputCopies.h), enough
     * that a thousand rotations need some fifty threads.
     */
    constexpr std::size_t copiesPerModule = 256;

    /** The Tango type that ChimeraTK's Tango adapter serves a value type as. */
    template <typename T>
    struct TangoTypeOf {
      using type = T;
    };
    template <>
    struct TangoTypeOf<std::int8_t> {
      using type = Tango::DevShort;
    };
    template <>
    struct TangoTypeOf<ChimeraTK::Boolean> {
      using type = Tango::DevBoolean;
    };
    template <>
    struct TangoTypeOf<ChimeraTK::Void> {
      using type = Tango::DevBoolean;
    };
    template <>
    struct TangoTypeOf<std::string> {
      using type = Tango::DevString;
    };

  } // namespace

  class OutputCopies::Copy {
   public:
    explicit Copy(const std::string& variablePath) : path(variablePath), attribute(tangoAttributeName(variablePath)) {}
    virtual ~Copy() = default;
    Copy(const Copy&) = delete;
    Copy& operator=(const Copy&) = delete;

    [[nodiscard]] virtual ChimeraTK::TransferElementID id() const = 0;
    /** Pushes the value last read with this quality; with the device's monitor and the values' lock taken. */
    virtual void push(Tango::DeviceImpl& device, Tango::AttrQuality quality) = 0;
    /** Hands Tango a copy of the value last read and this quality; with the values' lock taken. */
    virtual void read(Tango::Attribute& reading, Tango::AttrQuality quality) = 0;
    /** The first element as a number, where it is one. */
    [[nodiscard]] virtual std::optional<double> number() const = 0;
    /** The value as text, where it is one. */
    [[nodiscard]] virtual std::string text() const = 0;
    /** Whether the framework marks the value valid. */
    [[nodiscard]] virtual bool valid() const = 0;

    const std::string path;
    const std::string attribute;
    /** The device's attribute that serves the copy, once it does. */
    Tango::Attribute* servedAs{nullptr};
    /** The same, once its change events are pushed: the pushes and the values' alarms need it. */
    Tango::Attribute* tango{nullptr};
    /** Whether its quality follows the board's status: the tables and totals. */
    bool followsBoard{false};
    bool inAlarm{false};
  };

  namespace {

    /**
     * Hands Tango a number to own (release = true) as an attribute's value. Tango frees it with delete where it answers
     * a client's read, but as an array (delete[]) where its State command reads the attribute to check its alarms.
     */
    template <typename V>
    void setScalar(Tango::Attribute& reading, V value)
    {
      if(reading.get_wanted_date()) {
        reading.set_value(std::make_unique<V>(value).release(), 1, 0, true);
      } else {
        auto one = std::make_unique<V[]>(1);
        one[0] = value;
        reading.set_value(one.release(), 1, 0, true);
      }
    }

    /**
     * What every copy of T hands Tango, whatever holds its value: Holder (the class derived from this one) gives
     * element(i), elements() and the time() the value is pushed with, without a virtual call per element.
     */
    template <typename T, typename Holder>
    class CopyServedAs : public OutputCopies::Copy {
      using TangoType = typename TangoTypeOf<T>::type;
      static constexpr bool isVoid = std::is_same_v<T, ChimeraTK::Void>;
      static constexpr bool isText = std::is_same_v<T, std::string>;

     public:
      using Copy::Copy;

      // Tango owns what it is handed (release = true) and frees it once it has sent it: it keeps the last value of an
      // attribute, which must not point into this copy.
      void push(Tango::DeviceImpl& device, Tango::AttrQuality quality) override
      {
        timeval time = holder().time();
        if constexpr(isText) {
          device.push_change_event(attribute, new Tango::DevString(Tango::string_dup(holder().element(0).c_str())),
                                   time, quality, 1, 0, true);
        } else if(tango->get_data_format() == Tango::SCALAR) {
          device.push_change_event(attribute, new TangoType(tangoValue(0)), time, quality, 1, 0, true);
        } else {
          device.push_change_event(attribute, tangoValues().release(), time, quality, holder().elements(), 0, true);
        }
      }

      void read(Tango::Attribute& reading, Tango::AttrQuality quality) override
      {
        if constexpr(isText) {
          reading.set_value(
              std::make_unique<Tango::DevString>(Tango::string_dup(holder().element(0).c_str())).release(), 1, 0, true);
        } else if(reading.get_data_format() == Tango::SCALAR) {
          setScalar<TangoType>(reading, tangoValue(0));
        } else {
          reading.set_value(tangoValues().release(), holder().elements(), 0, true);
        }
        reading.set_quality(quality);
      }

      [[nodiscard]] std::optional<double> number() const override
      {
        if constexpr(std::is_arithmetic_v<T>) {
          return static_cast<double>(holder().element(0));
        } else {
          return std::nullopt;
        }
      }

      [[nodiscard]] std::string text() const override
      {
        if constexpr(isText) {
          return holder().element(0);
        } else {
          return {};
        }
      }

     private:
      [[nodiscard]] const Holder& holder() const { return static_cast<const Holder&>(*this); }

      /** The element as Tango holds it; an event without a value, as the adapter serves one, is false. */
      [[nodiscard]] TangoType tangoValue(std::size_t i) const
      {
        if constexpr(isVoid) {
          return false;
        } else if constexpr(std::is_same_v<T, ChimeraTK::Boolean>) {
          return static_cast<bool>(holder().element(i));
        } else {
          return static_cast<TangoType>(holder().element(i));
        }
      }

      /** The elements in an array that Tango frees with delete[], as a CORBA sequence that owns its buffer does. */
      [[nodiscard]] std::unique_ptr<TangoType[]> tangoValues() const
      {
        const auto length = static_cast<std::size_t>(holder().elements());
        auto values = std::make_unique<TangoType[]>(length);
        for(std::size_t i = 0; i < length; ++i) {
          values[i] = tangoValue(i);
        }
        return values;
      }
    };

    /** A copy of an output of T: `length` elements, or a scalar. */
    template <typename T>
    class CopyOf : public CopyServedAs<T, CopyOf<T>> {
      static constexpr bool isVoid = std::is_same_v<T, ChimeraTK::Void>;
      using Input = std::conditional_t<isVoid, ChimeraTK::VoidInput, ChimeraTK::ArrayPushInput<T>>;

     public:
      CopyOf(ChimeraTK::ApplicationModule* owner, const std::string& variablePath, std::size_t length)
          : CopyServedAs<T, CopyOf<T>>(variablePath)
      {
        const std::string description = "Followed for the Tango attribute " + this->attribute;
        if constexpr(isVoid) {
          _input = Input(owner, variablePath, description);
        } else {
          _input = Input(owner, variablePath, "", length, description);
        }
      }

      [[nodiscard]] ChimeraTK::TransferElementID id() const override { return _input.getId(); }

      [[nodiscard]] bool valid() const override { return _input.dataValidity() == ChimeraTK::DataValidity::ok; }

      [[nodiscard]] const T& element(std::size_t i) const { return _input[i]; }

      [[nodiscard]] long elements() const
      {
        if constexpr(isVoid) {
          return 1;
        } else {
          return static_cast<long>(_input.getNElements());
        }
      }

      [[nodiscard]] static timeval time()
      {
        timeval now{};
        gettimeofday(&now, nullptr);
        return now;
      }

     private:
      // The framework's accessors read their buffers through functions that are not const.
      mutable Input _input;
    };

    /**
     * A copy of a constant of the configuration, which the framework publishes once at the start: the value that its
     * reader of the configuration file holds. A constant needs no input of a module, whose connection the framework
     * would check against every output of its reader.
     */
    template <typename T>
    class ConstantCopy : public CopyServedAs<T, ConstantCopy<T>> {
     public:
      ConstantCopy(const ChimeraTK::ConfigReader& reader, const std::string& variablePath, std::size_t length)
          : CopyServedAs<T, ConstantCopy<T>>(variablePath)
      {
        const std::string entry = variablePath.substr(1);
        if(length == 1) {
          _values.push_back(reader.get<T>(entry));
        } else {
          _values = reader.get<std::vector<T>>(entry);
        }
        gettimeofday(&_time, nullptr);
      }

      [[nodiscard]] ChimeraTK::TransferElementID id() const override { return {}; }

      [[nodiscard]] bool valid() const override { return true; }

      [[nodiscard]] const T& element(std::size_t i) const { return _values[i]; }

      [[nodiscard]] long elements() const { return static_cast<long>(_values.size()); }

      [[nodiscard]] timeval time() const { return _time; }

     private:
      std::vector<T> _values;
      timeval _time{};
    };

    /**
     * A class attribute of Tango (Base: Tango::Attr for a scalar, Tango::SpectrumAttr for a spectrum) whose reads Tango
     * answers with the output's copy, a copy of the adapter's in all else.
     */
    template <typename Base>
    class ServedAttribute : public Base {
     public:
      ServedAttribute(Base& adapters, std::function<void(Tango::Attribute&)> read)
          : Base(adapters), _read(std::move(read))
      {
        Base::set_cl_name(adapters.get_cl_name());
      }

      void read(Tango::DeviceImpl* /*device*/, Tango::Attribute& attribute) override { _read(attribute); }

     private:
      std::function<void(Tango::Attribute&)> _read;
    };

  } // namespace

  class OutputCopies::Module : public ChimeraTK::ApplicationModule {
   public:
    Module(ChimeraTK::Application* application, const std::string& name, OutputCopies& copies, bool waitedFor)
        : ApplicationModule(application, name, "Copies of the outputs that the Tango device serves"), _owner(copies),
          _waitedFor(waitedFor)
    {
    }

    /** Follows the output of this type and length at the path, as a copy of `owner`'s. */
    OutputCopies::Copy& follow(const std::string& path, const std::type_info& type, std::size_t length)
    {
      ChimeraTK::callForType(type, [&](auto t) {
        using T = decltype(t);
        if constexpr(std::is_same_v<T, std::string>) {
          if(length != 1) {
            throw ChimeraTK::logic_error("OutputCopies: an array of texts (" + path +
                                         ") is no Tango attribute of the server");
          }
        }
        _owner._copies.push_back(std::make_unique<CopyOf<T>>(this, path, length));
      });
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
      std::vector<Copy*> push;
      while(true) {
        auto notification = group.waitAny();
        auto* copy = _byId.at(notification.getId());
        {
          // The reads of the attributes copy the values under the same lock.
          std::lock_guard lock(_owner._values);
          notification.accept();
        }
        if(copy == _owner._boardStatus) {
          std::lock_guard lock(_owner._startMutex);
          ++_owner._boardStatusUpdates;
        }
        bool stateChanged = false;
        _owner._changeEvents.push(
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
          _owner._changeEvents.push(
              "State", [&](Tango::DeviceImpl& device) { _owner.pushState(device); }, nullptr);
        }
      }
    }

   private:
    OutputCopies& _owner;
    const bool _waitedFor;
    std::vector<Copy*> _followed;
    std::unordered_map<ChimeraTK::TransferElementID, Copy*> _byId;
  };

  OutputCopies::OutputCopies(ChimeraTK::Application* application, ChangeEvents& changeEvents,
                             std::optional<std::string> boardAlias)
      : _changeEvents(changeEvents), _boardAlias(std::move(boardAlias))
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
        ChimeraTK::callForType(node.getValueType(), [&](auto t) {
          using T = decltype(t);
          if constexpr(std::is_same_v<T, ChimeraTK::Void>) {
            throw ChimeraTK::logic_error("OutputCopies: a configuration entry without a value (" + path + ")");
          } else {
            _copies.push_back(std::make_unique<ConstantCopy<T>>(reader, path, node.getNumberOfElements()));
          }
        });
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
    if(_boardAlias) {
      const std::string board = "/Devices/" + *_boardAlias + "/";
      auto find = [&](const std::string& path) {
        const auto found = _byPath.find(path);
        return found == _byPath.end() ? nullptr : found->second;
      };
      _boardStatus = find(board + "status");
      _boardMessage = find(board + "status_message");
      _boardFunctional = false; // until its status says so
    }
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
    auto& classAttributes = device.get_device_class()->get_class_attr()->get_attr_list();
    for(auto* copy : _served) {
      // Tango reads an attribute of a device through the class's attribute at the index that the attribute holds.
      auto& attribute = device.get_device_attr()->get_attr_by_name(copy->attribute.c_str());
      auto& adapters = *classAttributes.at(attribute.get_attr_idx());
      auto read = [this, copy](Tango::Attribute& reading) {
        std::lock_guard lock(_values);
        const auto now = quality(*copy);
        if(now == Tango::ATTR_INVALID) {
          // Tango sends no value of an invalid attribute, and would not free one it was given.
          reading.set_quality(now);
          return;
        }
        copy->read(reading, now);
      };
      std::unique_ptr<Tango::Attr> served;
      if(adapters.get_format() == Tango::SPECTRUM) {
        served =
            std::make_unique<ServedAttribute<Tango::SpectrumAttr>>(dynamic_cast<Tango::SpectrumAttr&>(adapters), read);
      } else {
        served = std::make_unique<ServedAttribute<Tango::Attr>>(adapters, read);
      }
      _adapterAttributes.emplace_back(&adapters);
      classAttributes[attribute.get_attr_idx()] = served.release();
      copy->servedAs = &attribute;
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
    if(_boardStatus != nullptr) {
      std::lock_guard values(_values);
      boardSettled = _boardStatusUpdates > 0 || _boardStatus->number() == 0.0;
    }
    return {_copiesWithValues, _copiesWaitedFor, boardSettled};
  }

  void OutputCopies::startEvents(Tango::DeviceImpl& device)
  {
    {
      std::lock_guard lock(_values);
      // The values that arrived so far were not followed: their alarms and the board's state from scratch.
      _inAlarm = 0;
      std::vector<Copy*> unused;
      for(auto* copy : _served) {
        copy->tango = copy->servedAs;
        copy->tango->set_change_event(true, false);
        copy->inAlarm = false;
        changed(*copy, unused);
      }
      _boardFunctional = !_boardAlias || (_boardStatus != nullptr && _boardStatus->number() == 0.0);
      const auto [state, status] = this->state();
      device.set_state(state);
      device.set_status(status);
    }
    for(const char* attribute : {"State", "Status"}) {
      device.set_change_event(attribute, true, false);
    }
    _changeEvents.start(device);
  }

  Tango::AttrQuality OutputCopies::quality(const Copy& copy) const
  {
    if(!copy.valid() || (copy.followsBoard && !_boardFunctional)) {
      return Tango::ATTR_INVALID;
    }
    return copy.inAlarm ? Tango::ATTR_ALARM : Tango::ATTR_VALID;
  }

  bool OutputCopies::changed(Copy& copy, std::vector<Copy*>& alsoPush)
  {
    bool stateChanged = false;
    if(&copy == _boardStatus || &copy == _boardMessage) {
      const bool functional = _boardStatus != nullptr && _boardStatus->number() == 0.0;
      if(functional != _boardFunctional) {
        _boardFunctional = functional;
        for(auto* follower : _followBoard) {
          if(follower != &copy) {
            alsoPush.push_back(follower);
          }
        }
      }
      stateChanged = true;
    }
    if(copy.tango->is_alarmed().test(Tango::Attribute::max_level)) {
      double maximum = 0.0;
      copy.tango->get_max_alarm(maximum);
      const auto value = copy.number();
      const bool inAlarm = value && *value >= maximum;
      if(inAlarm != copy.inAlarm) {
        copy.inAlarm = inAlarm;
        _inAlarm = inAlarm ? _inAlarm + 1 : _inAlarm - 1;
        stateChanged = true;
      }
    }
    return stateChanged;
  }

  std::pair<Tango::DevState, std::string> OutputCopies::state() const
  {
    const std::string board = _boardAlias ? "the board '" + *_boardAlias + "'" : std::string();
    if(_boardAlias && !_boardFunctional) {
      std::string why = _boardMessage != nullptr ? _boardMessage->text() : std::string();
      return {Tango::FAULT, "The tables do not reach " + board + ", which does not work" +
                                (why.empty() ? std::string(".") : ": " + why)};
    }
    std::string status = _boardAlias ? "Serving the rotation tables to " + board + "."
                                     : "Serving the rotation tables; no board is configured.";
    if(_inAlarm == 0) {
      return {Tango::ON, status};
    }
    // The values in alarm, a few of them by name.
    constexpr std::size_t named = 4;
    std::string alarms;
    std::size_t count = 0;
    for(const auto* copy : _served) {
      if(copy->inAlarm && count++ < named) {
        alarms += (alarms.empty() ? "" : ", ") + copy->attribute;
      }
    }
    if(count > named) {
      alarms += " and " + std::to_string(count - named) + " more";
    }
    status.back() = ';';
    return {Tango::ALARM, status + " in alarm: " + alarms + "."};
  }

  void OutputCopies::pushState(Tango::DeviceImpl& device)
  {
    std::pair<Tango::DevState, std::string> stateAndStatus;
    {
      std::lock_guard lock(_values);
      stateAndStatus = state();
    }
    device.set_state(stateAndStatus.first);
    device.set_status(stateAndStatus.second);
    for(const char* attribute : {"State", "Status"}) {
      device.push_change_event(attribute);
    }
  }

} // namespace tessavo
