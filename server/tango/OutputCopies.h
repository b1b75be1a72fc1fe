// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <ChimeraTK/ApplicationCore/Application.h>
#include <ChimeraTK/ApplicationCore/ApplicationModule.h>
#include <ChimeraTK/ControlSystemAdapter/ControlSystemPVManager.h>

#include <tango/tango.h>

#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace tessavo {

  class ChangeEvents;

  /**
   * A copy of each output of the application, from which the Tango device answers the reads of its outputs and pushes
   * their change events, with the value's time and its validity as quality.
   *
   * The adapter's own attributes copy their process variable while the adapter's updater thread swaps its buffers
   * without a lock, which hands clients torn values and crashes the server under many readers. Here each output is
   * followed by an input of this module, a consumer of its own beside the adapter's, and a new value replaces the copy
   * under a lock that the reads take too. Which outputs the device serves is the control system's PV manager's to
   * say (serve()); every one of them must have its copy.
   */
  class OutputCopies : public ChimeraTK::ApplicationModule {
   public:
    /**
     * Follows every output of the modules that `application` holds so far; pushes the change events of the served ones
     * with `changeEvents`, from this module's thread.
     */
    OutputCopies(ChimeraTK::Application* application, ChangeEvents& changeEvents);
    ~OutputCopies() override;

    /** The copy of one output. */
    class Copy;

    /**
     * Serves the outputs of the control system's PV manager, every variable it holds that is not writeable, from their
     * copies: to be called once the application is initialised, before it runs.
     *
     * \throws ChimeraTK::logic_error for an output of the PV manager that has no copy
     */
    void serve(const ChimeraTK::ControlSystemPVManager& manager);

    /**
     * Has Tango read the served outputs' attributes of `device` from the copies: replaces the adapter's attributes of
     * its class by attributes of the same name, type, format, length and write type. To be called before the device
     * serves.
     *
     * \throws Tango::DevFailed if the device lacks one of the served outputs' attributes
     */
    void serveReads(Tango::DeviceImpl& device);

    /** Waits until the outputs have their first values, which the application computes once it runs. */
    void waitForFirstValues();

    void mainLoop() override;

   private:
    std::vector<std::unique_ptr<Copy>> _copies;
    std::vector<Copy*> _served;
    ChangeEvents& _changeEvents;
    /** Taken while a copy changes or is read; after the device's monitor where both are taken. */
    std::mutex _values;
    /** The adapter's attributes that serveReads() replaced in the device's class, kept as the class held them. */
    std::vector<std::unique_ptr<Tango::Attr>> _adapterAttributes;
    std::promise<void> _firstValues;
    std::future<void> _firstValuesReceived{_firstValues.get_future()};
  };

} // namespace tessavo
