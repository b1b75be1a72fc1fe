// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ChimeraTK/ApplicationCore/TestFacility.h"

namespace ChimeraTK {

  TestFacility::TestFacility(Application& app, bool enableTestableMode) : _app(app)
  {
    // Networks are built here, so all modules and accessors must exist by now.
    _app.initialise(enableTestableMode);
  }

  void TestFacility::runApplication() const
  {
    _app.run();
  }

  void TestFacility::stepApplication(bool /*waitForDeviceInitialisation*/) const
  {
    if(!_app._started)
      throw logic_error("TestFacility::stepApplication() called before runApplication().");
    if(const auto path = detail::engine().testableModeLeftAt; !path.empty()) {
      throw logic_error("Testable mode was left when the control-system end of '" + path +
                        "' dropped a superseded write-back on a read; ApplicationCore releases the test's lock there "
                        "and the application runs on unpaused, so stepApplication() cannot be used any more.");
    }
    // Without a pending input, resuming would wake no module thread and the step would do nothing,
    // so it is reported as an error.
    if(!_app.hasPendingInput()) {
      throw logic_error("Application::stepApplication() called despite no input was provided to the application to "
                        "process!");
    }
    // Returns once every module thread blocks again, so a value passed from one module to the next
    // is processed within the same step.
    _app.waitUntilQuiescent();
  }

} // namespace ChimeraTK
