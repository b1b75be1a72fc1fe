// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include "ServerConfiguration.h"

#include <ChimeraTK/ApplicationCore/ApplicationModule.h>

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
   * Pushes a Tango change event of the device's attribute whenever one of the application's outputs gets a new value:
   * each rotation's "cosineTable", "sineTable", "scale/total", "angle/total" and "errorMessage", and the board's
   * "status" and "status_message". The Tango adapter pushes no events itself, and Tango's own change detection needs
   * polling, which needs a database; these events need none, and carry every value the application publishes, with
   * its time and its validity as quality.
   *
   * It follows the outputs as a consumer of its own, so that the adapter's reading of them is left as it is. Its loop
   * runs once the adapter has created the device (before the server serves) and marks those attributes as having
   * their change events pushed by the server.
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

    /** One output, followed by an input of the same path, and its attribute. */
    class Output;

   private:
    std::vector<std::unique_ptr<Output>> _outputs;
    std::string _deviceName;
    std::mutex _pushing;
    bool _stopped{false};
    std::promise<void> _firstValues;
    std::future<void> _firstValuesReceived{_firstValues.get_future()};
  };

} // namespace tessavo
