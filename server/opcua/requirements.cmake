# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# tessavo-server-opcua needs ChimeraTK's OPC UA adapter, which provides its main(), and libxml2 for its files.
set(serverProgram tessavo-server-opcua)
set(serverTitle "the OPC UA server")
set(serverNeeds "it needs ChimeraTK's OPC UA adapter 05.01 (ChimeraTK-ControlSystemAdapter-OPCUAAdapter) and libxml2 \
(Debian: libxml2-dev)")
if(serverLook)
  find_package(LibXml2 QUIET)
  find_package(ChimeraTK-ControlSystemAdapter-OPCUAAdapter 05.01 QUIET)
  if(LibXml2_FOUND AND ChimeraTK-ControlSystemAdapter-OPCUAAdapter_FOUND)
    set(serverFound ON)
  endif()
endif()
