# SPDX-FileCopyrightText: the Tessavo authors
# SPDX-License-Identifier: LGPL-3.0-or-later
# tessavo-server-opcua needs ChimeraTK's OPC UA adapter, which provides its main(), its OPC UA stack open62541, libxml2
# for its files and OpenSSL's libcrypto for the check of its certificate.
# Its module of the configuration file, which every server and the tool check.
set(serverConfigurationSource OpcUaConfiguration.cc)
set(serverProgram tessavo-server-opcua)
set(serverTitle "the OPC UA server")
set(serverNeeds "it needs ChimeraTK's OPC UA adapter 05.01 (ChimeraTK-ControlSystemAdapter-OPCUAAdapter) with its \
open62541, libxml2 (Debian: libxml2-dev) and OpenSSL (Debian: libssl-dev)")
if(serverLook)
  find_package(LibXml2 QUIET)
  find_package(OpenSSL QUIET COMPONENTS Crypto)
  find_package(ChimeraTK-ControlSystemAdapter-OPCUAAdapter 05.01 QUIET)
  find_package(open62541 QUIET)
  if(LibXml2_FOUND AND OpenSSL_FOUND AND ChimeraTK-ControlSystemAdapter-OPCUAAdapter_FOUND AND open62541_FOUND)
    set(serverFound ON)
  endif()
endif()
