// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <ChimeraTK/ApplicationCore/ApplicationModule.h>
#include <ChimeraTK/ApplicationCore/ConfigReader.h>
#include <ChimeraTK/TransferElementID.h>

#include <tango/tango.h>

#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

namespace tessavo {

  /**
   * The copy of one output of the application, from which the Tango device answers the reads of its attribute and
   * pushes its change and archive events, its values converted as ChimeraTK's Tango adapter serves them (an int8 as a
   * DevShort, a Boolean or an event without a value as a DevBoolean, a text as a DevString, every other type as its
   * own).
   */
  class OutputCopy {
   public:
    explicit OutputCopy(const std::string& variablePath);
    virtual ~OutputCopy() = default;
    OutputCopy(const OutputCopy&) = delete;
    OutputCopy& operator=(const OutputCopy&) = delete;

    [[nodiscard]] virtual ChimeraTK::TransferElementID id() const = 0;
    /**
     * Pushes the change and the archive event of the value last read, with this quality and the time it arrived; with
     * the device's monitor and the values' lock taken.
     */
    virtual void push(Tango::DeviceImpl& device, Tango::AttrQuality quality) = 0;
    /** Pushes the archive event of the value last read with this quality and time; with the same locks taken. */
    virtual void pushArchive(Tango::DeviceImpl& device, Tango::AttrQuality quality, timeval time) = 0;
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
    /** The same, once its events are pushed: the pushes and the values' alarms need it. */
    Tango::Attribute* tango{nullptr};
    /** Whether its quality follows the board's status: the tables and totals. */
    bool followsBoard{false};
    bool inAlarm{false};
  };

  /**
   * The copy that follows an output of this type and length (1: a scalar) at `path` as an input of `owner`, which
   * reads its new values.
   */
  std::unique_ptr<OutputCopy> followOutput(ChimeraTK::ApplicationModule* owner, const std::string& path,
                                           const std::type_info& type, std::size_t length);

  /**
   * The copy of a constant of the configuration, which the framework publishes once at the start: the value that its
   * reader of the configuration file holds. A constant needs no input of a module, whose connection the framework
   * would check against every output of its reader.
   */
  std::unique_ptr<OutputCopy> copyConstant(const ChimeraTK::ConfigReader& reader, const std::string& path,
                                           const std::type_info& type, std::size_t length);

} // namespace tessavo
