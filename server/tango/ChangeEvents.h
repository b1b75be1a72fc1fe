// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ServerConfiguration.h"

#include <ChimeraTK/ApplicationCore/ApplicationModule.h>

#include <tango/tango.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessavo {

  /**
   * The Tango attribute of a variable path, named as ChimeraTK's Tango adapter names it: the path's first element,
   * then the rest joined by "." and put after an "_" ("/cavity1/scale" is "cavity1_scale", "/cavity1/scale/total"
   * "cavity1_scale.total", a top-level "/x" is "x").
   */
  std::string tangoAttributeName(const std::string& variablePath);

  /**
   * Serves the application's outputs to Tango clients: each rotation's "cosineTable", "sineTable", "scale/total",
   * "angle/total" and "errorMessage", and the board's "status" and "status_message". It follows them as a consumer of
   * its own, answers every read of their attributes from its copies, and pushes a Tango change event whenever one gets
   * a new value, with its time and its validity as quality.
   *
   * The adapter's own attributes copy their process variable while the adapter's updater thread swaps its buffers
   * without a lock, which hands clients torn values and crashes the server; here a new value replaces the copy under a
   * lock that the reads take too. The adapter pushes no events itself, and Tango's own change detection needs polling,
   * which needs a database; these events need none.
   *
   * Its loop runs once the adapter has created the device (before the server serves) and marks those attributes as
   * having their change events pushed by the server.
   */
  class ChangeEvents : public ChimeraTK::ApplicationModule {
   public:
    /** The outputs of `configuration`, whose events the Tango device `deviceName` pushes. */
    ChangeEvents(ChimeraTK::ModuleGroup* owner, const ServerConfiguration& configuration, std::string deviceName);
    ~ChangeEvents() override;

    void mainLoop() override;

    /**
     * Pushes no more events: to be called before Tango deletes the device, at the stop. Waits for a push under way.
     */
    void stopPushing();

    /** Waits until the outputs have their first values, which the application computes once it runs. */
    void waitForFirstValues();

    /**
     * Has Tango read the outputs' attributes of `device` from here: replaces the adapter's attributes of its class by
     * attributes of the same name, type, format, length and write type. To be called before the server serves.
     *
     * \throws Tango::DevFailed if the device lacks one of the outputs' attributes
     */
    void serveReads(Tango::DeviceImpl& device);

    /** One output, followed by an input of the same path, and its attribute. */
    class Output;

   private:
    std::vector<std::unique_ptr<Output>> _outputs;
    std::string _deviceName;
    /** Taken while a value of the outputs changes or is copied; after the device's monitor where both are taken. */
    std::mutex _values;
    /** The adapter's attributes that serveReads() replaced in the device's class, kept as the class held them. */
    std::vector<std::unique_ptr<Tango::Attr>> _adapterAttributes;
    std::mutex _pushing;
    bool _stopped{false};
    std::promise<void> _firstValues;
    std::future<void> _firstValuesReceived{_firstValues.get_future()};
  };

} // namespace tessavo
