// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "Endpoints.h"

#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/types.h>

#include <cstdarg>
#include <cstring>
#include <optional>
#include <string>

namespace tessavo {

  namespace {

    // Asks the OPC UA server on a loopback port for its endpoint descriptions, through a
    // short-lived client, and condenses them into sets of names and flags. The client opens a
    // secure channel without a session, fetches the descriptions and is deleted before they are
    // evaluated. A failure on the way gives no result, which differs from an empty one. The silent
    // logger is handed over by pointer, so it must outlive the clients that use it.
    extern "C" void discard(void* /*context*/, UA_LogLevel /*level*/, UA_LogCategory /*category*/,
                            const char* /*message*/, va_list /*arguments*/)
    {
    }

    /** The client's own log would interleave with the server's. */
    UA_Logger silent{discard, nullptr, nullptr};

    // A UA_String carries its length and need not end with a null character, so the length must be
    // passed.
    std::string text(const UA_String& string)
    {
      return {reinterpret_cast<const char*>(string.data), string.length};
    }

  } // namespace

  std::optional<OfferedEndpoints> offeredEndpoints(unsigned int port)
  {
    UA_ClientConfig config;
    std::memset(&config, 0, sizeof config);
    config.logging = &silent;
    if(UA_ClientConfig_setDefault(&config) != UA_STATUSCODE_GOOD) {
      UA_ClientConfig_clear(&config);
      return std::nullopt;
    }
    config.timeout = 2000;
    // The discovery channel, without encryption and without a session, set directly: chosen from the server's own
    // endpoints, none of which takes an anonymous session, the connection would fail.
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
    config.noSession = true;
    // Allocated copies, because clearing the configuration or deleting the client frees these
    // strings.
    config.endpoint.endpointUrl = UA_STRING_ALLOC(url.c_str());
    config.endpoint.securityMode = UA_MESSAGESECURITYMODE_NONE;
    config.endpoint.securityPolicyUri = UA_STRING_ALLOC("http://opcfoundation.org/UA/SecurityPolicy#None");
    UA_Client* client = UA_Client_newWithConfig(&config);
    if(client == nullptr) {
      // Without a client, the configuration still belongs to this function; otherwise the client
      // has taken it over and frees it when deleted.
      UA_ClientConfig_clear(&config);
      return std::nullopt;
    }
    size_t count = 0;
    UA_EndpointDescription* endpoints = nullptr;
    UA_StatusCode status = UA_Client_connectSecureChannel(client, url.c_str());
    if(status == UA_STATUSCODE_GOOD) {
      status = UA_Client_getEndpoints(client, url.c_str(), &count, &endpoints);
      UA_Client_disconnect(client);
    }
    // The descriptions belong to the caller, not to the client, so they remain usable after this.
    UA_Client_delete(client);
    if(status != UA_STATUSCODE_GOOD) {
      return std::nullopt;
    }

    OfferedEndpoints offered;
    for(size_t i = 0; i < count; ++i) {
      const std::string uri = text(endpoints[i].securityPolicyUri);
      // Keeps what follows the '#', so a URI ending in "#None" gives "None". Without a '#', npos +
      // 1 wraps to 0 and the whole URI is kept.
      offered.policies.insert(uri.substr(uri.find('#') + 1));
      switch(endpoints[i].securityMode) {
      case UA_MESSAGESECURITYMODE_NONE:
        offered.modes.insert("None");
        break;
      case UA_MESSAGESECURITYMODE_SIGN:
        offered.modes.insert("Sign");
        break;
      case UA_MESSAGESECURITYMODE_SIGNANDENCRYPT:
        offered.modes.insert("SignAndEncrypt");
        break;
      default:
        break;
      }
      // The flags add up over all endpoints: one endpoint that takes a kind of token is enough to
      // set its flag.
      for(size_t t = 0; t < endpoints[i].userIdentityTokensSize; ++t) {
        switch(endpoints[i].userIdentityTokens[t].tokenType) {
        case UA_USERTOKENTYPE_ANONYMOUS:
          offered.anonymous = true;
          break;
        case UA_USERTOKENTYPE_USERNAME:
          offered.userName = true;
          break;
        case UA_USERTOKENTYPE_CERTIFICATE:
          offered.certificate = true;
          break;
        case UA_USERTOKENTYPE_ISSUEDTOKEN:
          offered.issuedToken = true;
          break;
        default:
          break;
        }
      }
    }
    UA_Array_delete(endpoints, count, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
    return offered;
  }

} // namespace tessavo
