// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#pragma once

#include <ChimeraTK/ControlSystemAdapter/ControlSystemPVManager.h>

#include <boost/shared_ptr.hpp>

namespace tessavo {

  /**
   * The control system's PV manager that ChimeraTK's Tango adapter created for its application: the adapter has no
   * installed header to ask it, so this program keeps the pair of managers that ChimeraTK::createPVManager() makes for
   * the adapter (this program's definition of that function hands the framework's result on unchanged).
   *
   * \throws ChimeraTK::logic_error before the adapter created its managers
   */
  boost::shared_ptr<ChimeraTK::ControlSystemPVManager> adapterControlSystemPVManager();

} // namespace tessavo
