# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# tessavo-server-tango needs ChimeraTK's Tango adapter, which provides the device server, cppTango itself, which the
# server uses beside the adapter, and libxml2 for its files.
# Its module of the configuration file, which every server and the tool check.
set(serverConfigurationSource TangoConfiguration.cc)
set(serverProgram tessavo-server-tango)
set(serverTitle "the Tango device server")
set(serverNeeds "it needs ChimeraTK's Tango adapter 02.00 (ChimeraTK-ControlSystemAdapter-TangoAdapter), cppTango 9.3 \
(Debian: libtango-dev) and libxml2 (Debian: libxml2-dev)")
if(serverLook)
  find_package(LibXml2 QUIET)
  find_package(ChimeraTK-ControlSystemAdapter-TangoAdapter 02.00 QUIET)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(Tango QUIET IMPORTED_TARGET tango>=9.3)
  endif()
  if(LibXml2_FOUND AND ChimeraTK-ControlSystemAdapter-TangoAdapter_FOUND AND Tango_FOUND)
    set(serverFound ON)
  endif()
endif()
