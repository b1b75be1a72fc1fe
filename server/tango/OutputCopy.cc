// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "OutputCopy.h"

#include "AttributeName.h"

#include <ChimeraTK/ApplicationCore/ArrayAccessor.h>
#include <ChimeraTK/ApplicationCore/VoidAccessor.h>
#include <ChimeraTK/SupportedUserTypes.h>

#include <sys/time.h>

#include <cstdint>
#include <type_traits>
#include <vector>

namespace tessavo {

  namespace {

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
    class CopyServedAs : public OutputCopy {
      using TangoType = typename TangoTypeOf<T>::type;
      static constexpr bool isVoid = std::is_same_v<T, ChimeraTK::Void>;
      static constexpr bool isText = std::is_same_v<T, std::string>;

     public:
      using OutputCopy::OutputCopy;

      void push(Tango::DeviceImpl& device, Tango::AttrQuality quality) override
      {
        timeval time = holder().time();
        pushValue([&](auto* data, long elements) {
          device.push_change_event(attribute, data, time, quality, elements, 0, true);
        });
        pushValue([&](auto* data, long elements) {
          device.push_archive_event(attribute, data, time, quality, elements, 0, true);
        });
      }

      void pushArchive(Tango::DeviceImpl& device, Tango::AttrQuality quality, timeval time) override
      {
        pushValue([&](auto* data, long elements) {
          device.push_archive_event(attribute, data, time, quality, elements, 0, true);
        });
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

      // Tango owns what it is handed (release = true) and frees it once it has sent it: it keeps the last value of an
      // attribute, which must not point into this copy. So each event gets a copy of its own.
      template <typename Push>
      void pushValue(Push&& push) const
      {
        if constexpr(isText) {
          push(new Tango::DevString(Tango::string_dup(holder().element(0).c_str())), 1);
        } else if(tango->get_data_format() == Tango::SCALAR) {
          push(new TangoType(tangoValue(0)), 1);
        } else {
          push(tangoValues().release(), holder().elements());
        }
      }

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

    /** A copy of a constant of the configuration (see copyConstant()). */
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

  } // namespace

  OutputCopy::OutputCopy(const std::string& variablePath)
      : path(variablePath), attribute(tangoAttributeName(variablePath))
  {
  }

  std::unique_ptr<OutputCopy> followOutput(ChimeraTK::ApplicationModule* owner, const std::string& path,
                                           const std::type_info& type, std::size_t length)
  {
    std::unique_ptr<OutputCopy> copy;
    ChimeraTK::callForType(type, [&](auto t) {
      using T = decltype(t);
      if constexpr(std::is_same_v<T, std::string>) {
        if(length != 1) {
          throw ChimeraTK::logic_error("OutputCopies: an array of texts (" + path +
                                       ") is no Tango attribute of the server");
        }
      }
      copy = std::make_unique<CopyOf<T>>(owner, path, length);
    });
    return copy;
  }

  std::unique_ptr<OutputCopy> copyConstant(const ChimeraTK::ConfigReader& reader, const std::string& path,
                                           const std::type_info& type, std::size_t length)
  {
    std::unique_ptr<OutputCopy> copy;
    ChimeraTK::callForType(type, [&](auto t) {
      using T = decltype(t);
      if constexpr(std::is_same_v<T, ChimeraTK::Void>) {
        throw ChimeraTK::logic_error("OutputCopies: a configuration entry without a value (" + path + ")");
      } else {
        copy = std::make_unique<ConstantCopy<T>>(reader, path, length);
      }
    });
    return copy;
  }

} // namespace tessavo
