# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# tessavo-server-epics needs ChimeraTK's EPICS IOC adapter, EPICS base (which ChimeraTK's EPICS package provides: the
# adapter's package leaves it to that one) and libxml2 for its files.
# Its module of the configuration file, which every server and the tool check.
set(serverConfigurationSource EpicsConfiguration.cc)
set(serverProgram tessavo-server-epics)
set(serverTitle "the EPICS IOC")
set(serverNeeds "it needs ChimeraTK's EPICS IOC adapter 02.02 (ChimeraTK-ControlSystemAdapter-EPICS-IOC-Adapter), EPICS \
base 7 (ChimeraTK-EPICS) and libxml2 (Debian: libxml2-dev)")
if(serverLook)
  find_package(LibXml2 QUIET)
  find_package(ChimeraTK-ControlSystemAdapter-EPICS-IOC-Adapter 02.02 QUIET)
  find_package(ChimeraTK-EPICS QUIET)
  if(LibXml2_FOUND AND ChimeraTK-ControlSystemAdapter-EPICS-IOC-Adapter_FOUND AND TARGET ChimeraTK::EPICS)
    set(serverFound ON)
  endif()
endif()
