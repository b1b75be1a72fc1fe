// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "AdapterPVManager.h"

#include <ChimeraTK/ControlSystemAdapter/PVManager.h>
#include <ChimeraTK/Exception.h>

#include <dlfcn.h>

#include <cstdlib>
#include <iostream>

namespace {

  boost::shared_ptr<ChimeraTK::ControlSystemPVManager> adapterManager;

} // namespace

namespace ChimeraTK {

  // Defined in the executable, this takes the place of the framework's function for the adapter's library, which calls
  // it once to make its managers, and calls the framework's.
  std::pair<boost::shared_ptr<ControlSystemPVManager>, boost::shared_ptr<DevicePVManager>> createPVManager()
  {
    using Create = std::pair<boost::shared_ptr<ControlSystemPVManager>, boost::shared_ptr<DevicePVManager>> (*)();
    static const auto framework = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "_ZN9ChimeraTK15createPVManagerEv"));
    if(framework == nullptr) {
      std::cerr << "tessavo-server-tango: the framework's ChimeraTK::createPVManager() is not loaded" << std::endl;
      std::abort();
    }
    auto managers = framework();
    adapterManager = managers.first;
    return managers;
  }

} // namespace ChimeraTK

namespace tessavo {

  boost::shared_ptr<ChimeraTK::ControlSystemPVManager> adapterControlSystemPVManager()
  {
    if(!adapterManager) {
      throw ChimeraTK::logic_error("the Tango adapter has not created its PV managers (yet)");
    }
    return adapterManager;
  }

} // namespace tessavo
